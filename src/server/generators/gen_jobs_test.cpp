// The job list: admission, the bound that never drops a running job, ending, and the JSON form.
#include "server/generators/gen_jobs.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// Makes a job with fixed prompt, requester and start time, so the JSON texts below can be compared
// word for word. It is running unless told otherwise, as a job is when admitted.
GenJob job(std::string id, std::string world = "W", std::string_view state = job_running) {
  GenJob j;
  j.id = std::move(id);
  j.world = std::move(world);
  j.state = state;
  j.prompt = "p";
  j.by = "GM";
  j.started = 5;
  return j;
}

TEST(GenJobs, AtMostFourRunAcrossWorlds) {
  GenJobList list;
  // The worlds alternate between B and A, and the fifth job asks for a third one, C, which shows
  // that the limit counts all worlds together.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit_gen_job(list, job("r" + std::to_string(i), i % 2 ? "A" : "B")));
  auto refused = admit_gen_job(list, job("fifth", "C"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, too_many_running_text);
  EXPECT_EQ(refused.error().status, 400);
  // A refusal must leave the list as it was, without a record for the refused job.
  EXPECT_EQ(list.jobs.size(), 4u);
  // A failed run frees its place just as a successful one does, so the next admission succeeds.
  finish_gen_job(list, "r2", std::string("boom"), 9);
  EXPECT_TRUE(admit_gen_job(list, job("fifth", "C")));
  EXPECT_EQ(list.jobs.front().id, "fifth");
}

TEST(GenJobs, TheListKeepsThirtyAndNeverDropsARunningJob) {
  GenJobList list;
  // This job is the oldest and stays running throughout, so it sits at the very end, where
  // dropping starts.
  ASSERT_TRUE(admit_gen_job(list, job("oldest-running")));
  // Each job is finished at once, which keeps at most two running and away from the limit of four.
  // One running job and 29 finished ones fill the list exactly.
  for (int i = 0; i < 29; ++i) {
    ASSERT_TRUE(admit_gen_job(list, job("f" + std::to_string(i))));
    finish_gen_job(list, "f" + std::to_string(i), std::string("x"), 1);
  }
  ASSERT_EQ(list.jobs.size(), 30u);
  // Each of these 11 admissions makes 31 records for a moment and drops the oldest finished one,
  // so f0 to f10 go and f11 is the oldest finished one left.
  for (int i = 29; i < 40; ++i) {
    ASSERT_TRUE(admit_gen_job(list, job("f" + std::to_string(i))));
    finish_gen_job(list, "f" + std::to_string(i), std::string("x"), 1);
    ASSERT_EQ(list.jobs.size(), 30u);
  }
  EXPECT_EQ(list.jobs.back().id, "oldest-running");  // still there for its run to end
  EXPECT_FALSE(find_gen_job(list, "f0"));               // the oldest finished ones went
  EXPECT_FALSE(find_gen_job(list, "f10"));
  EXPECT_TRUE(find_gen_job(list, "f11"));
  EXPECT_EQ(list.jobs.front().id, "f39");
  // The surviving record can still take its result after all those drops.
  finish_gen_job(list, "oldest-running", std::string("late"), 2);
  EXPECT_EQ(find_gen_job(list, "oldest-running")->error, "late");
}

TEST(GenJobs, AFinishedJobNoLongerListedLeavesNoTrace) {
  GenJobList list;
  // Ending an unknown id must neither fail nor add a record, since a run may outlast its entry in
  // the list.
  finish_gen_job(list, "gone", std::string("x"), 1);
  EXPECT_TRUE(list.jobs.empty());
}

TEST(GenJobs, WrittenWithTenMembersInOrder) {
  GenJob running = job("J1");
  EXPECT_EQ(gen_job_text(running),
            R"({"id":"J1","kind":"image","prompt":"p","world":"W","by":"GM","started":5,"finished":null,"state":"running","error":null,"asset":null})");
  GenJobList list;
  ASSERT_TRUE(admit_gen_job(list, job("J2")));
  // The kind is changed on the stored record, as the helper makes only image jobs.
  list.jobs.front().kind = GenKind::model;
  finish_gen_job(list, "J2", std::string("no"), 7);
  EXPECT_EQ(gen_job_text(*find_gen_job(list, "J2")),
            R"({"id":"J2","kind":"model","prompt":"p","world":"W","by":"GM","started":5,"finished":7,"state":"failed","error":"no","asset":null})");
  ASSERT_TRUE(admit_gen_job(list, job("J3")));
  assets::AssetMeta meta;
  meta.mime = assets::MediaType::png;
  meta.size = 3;
  meta.original_name = "a.png";
  finish_gen_job(list, "J3", meta, 8);
  std::string done = gen_job_text(*find_gen_job(list, "J3"));
  // Only the edges of the asset are compared, as its members are written by the assets code. In
  // the second text the first brace closes the asset and the second closes the job.
  EXPECT_NE(done.find(R"("state":"done","error":null,"asset":{"hash":")"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("thumbnail":null,"tiles":null}})"), std::string::npos) << done;
}

TEST(GenJobs, LookupsAnswerCopiesOfEveryWorldOrOneWorld) {
  GenJobList list;
  ASSERT_TRUE(admit_gen_job(list, job("a", "W1")));
  ASSERT_TRUE(admit_gen_job(list, job("b", "W2")));
  ASSERT_TRUE(admit_gen_job(list, job("c", "W1")));
  EXPECT_EQ(find_gen_job(list, "b")->world, "W2");
  EXPECT_FALSE(find_gen_job(list, "zz"));
  // c was admitted after a, so it comes first; b belongs to W2 and is left out.
  auto w1 = gen_jobs_of_world(list, "W1");
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1[0].id, "c");
  EXPECT_EQ(w1[1].id, "a");
}

}  // namespace
}  // namespace kestu::server
