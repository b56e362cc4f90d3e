/*
 * Tests the import in layers: the parsing of a file stem, the folder walk, the probe of one file
 * and the sorted list, then whole imports and the claim on the job. Small files in scratch folders
 * stand in for a library, with a hand-built WebM head where the frame size must come from the
 * file. Whole imports run on the test's own thread and leave their counters in an EffectsState,
 * read back through copy_effects_job.
 */
#include "server/effects/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "server/state/app_state.hpp"
#include "testing/fixtures.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

using test_support::write_file;

std::string failure_of(const ApiResult<Library>& result) { return result ? "" : result.error().message; }

using test_support::read_file;

// The smallest WebM head that states a frame size: EBML header, then a Segment whose Tracks
// hold one video track of width x height (both below 65,536).
std::string webm_head(unsigned width, unsigned height) {
  // The size is one byte: its top bit says so and the other seven hold the length, so data must
  // stay under 127 bytes. The longest here is the Segment's 17 bytes, and a whole head is 34.
  auto element = [](std::string id, const std::string& data) { return id + static_cast<char>(0x80 | data.size()) + data; };
  // High byte first, as EBML stores integers: 640 becomes 02 80.
  auto two = [](unsigned n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; };
  std::string video = element("\xE0", element("\xB0", two(width)) + element("\xBA", two(height)));
  std::string tracks = element("\x16\x54\xAE\x6B", element("\xAE", video));
  return element("\x1A\x45\xDF\xA3", element("\x42\x82", "webm")) + element("\x18\x53\x80\x67", tracks);
}

TEST(ParseClipName, WordsSizeAndDistance) {
  struct Case {
    const char* stem;
    std::optional<ClipNameParts> parts;
  };
  // A size or distance word leaves the name, and the last of each kind wins, so 10x10 20x30 gives
  // 20x30. Both sides of a size must fit 32 bits: 4294967295x1 is a size, 4294967296x1 stays a
  // word. Lower-casing touches ASCII letters alone, so Ñ and Ä keep their case.
  const Case cases[] = {
      {"Fire_Bolt_01_Regular_Orange_30ft_1600x400",
       ClipNameParts{"jb2a.fire.bolt.01.regular.orange", ClipSize{1600, 400}, 30}},
      {"Explosion 01 Orange 512X512", ClipNameParts{"jb2a.explosion.01.orange", ClipSize{512, 512}, std::nullopt}},
      {"Box-2x", ClipNameParts{"jb2a.box.2x", std::nullopt, std::nullopt}},
      {"x10_ft", ClipNameParts{"jb2a.x10.ft", std::nullopt, std::nullopt}},
      {"Wall.Stone_15FT", ClipNameParts{"jb2a.wall.stone", std::nullopt, 15}},
      {"30ft_1600x400", std::nullopt},
      {"Aura +5ft", ClipNameParts{"jb2a.aura", std::nullopt, 5}},
      {"Beam 4294967296x1", ClipNameParts{"jb2a.beam.4294967296x1", std::nullopt, std::nullopt}},
      {"Beam 4294967295x1", ClipNameParts{"jb2a.beam", ClipSize{4294967295u, 1}, std::nullopt}},
      {"Ray x10", ClipNameParts{"jb2a.ray.x10", std::nullopt, std::nullopt}},
      {"Ray 12x", ClipNameParts{"jb2a.ray.12x", std::nullopt, std::nullopt}},
      {"Ray -5ft", ClipNameParts{"jb2a.ray", std::nullopt, 5}},
      {"ft", ClipNameParts{"jb2a.ft", std::nullopt, std::nullopt}},
      {"Ñandú Äther_FEU", ClipNameParts{"jb2a.Ñandú.Äther.feu", std::nullopt, std::nullopt}},
      {"Two 10x10 20x30 5ft 15ft", ClipNameParts{"jb2a.two", ClipSize{20, 30}, 15}},
      {" _-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_clip_name("jb2a", c.stem), c.parts) << c.stem;
}

TEST(CollectWebmFiles, DepthFirstByteOrderAndOnlyWebm) {
  test_support::ScratchFolder scratch{"effects-collect"};
  const fs::path& root = scratch.path;
  for (const char* name : {"b/z.webm", "b/A.webm", "a.webm", "Clip.WEBM", "clip.webm.bak", ".webm", "c.mp4", "B.webm"})
    write_file(root / name, "x");
  std::vector<fs::path> found;
  collect_webm_files(root, root, found);
  std::vector<std::string> names;
  for (const fs::path& p : found) names.push_back(p.generic_string());
  // Byte order puts capitals before small letters, and folder b is placed among the files by its
  // own name. To std::filesystem a bare .webm is a stem without an extension, so it is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"B.webm", "Clip.WEBM", "a.webm", "b/A.webm", "b/z.webm"}));
}

TEST(CollectWebmFiles, ALinkBackUpEndsTheWalk) {
  test_support::ScratchFolder scratch{"effects-loop"};
  const fs::path& root = scratch.path;
  write_file(root / "a" / "x.webm", "x");
  // The link makes root reachable again as a/up. Without the check on folders already entered,
  // x.webm would turn up again as a/up/a/x.webm.
  fs::create_directory_symlink(root, root / "a" / "up");
  std::vector<fs::path> found;
  collect_webm_files(root, root, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].generic_string(), "a/x.webm");
}

TEST(ProbeEffectFile, SizeFromNameOrFromTheFileHead) {
  test_support::ScratchFolder scratch{"effects-probe"};
  const fs::path& lib = scratch.path;
  write_file(lib / "Fire/Bolt/Fire_Bolt_30ft_1600x400.webm", "not a webm: never read");
  write_file(lib / "Glow.webm", webm_head(640, 360));
  // Twenty bytes hold the 12-byte EBML header, the Segment's id and size, and three of the four
  // bytes of the Tracks id, so no frame size is reached.
  write_file(lib / "Cut.webm", webm_head(640, 360).substr(0, 20));
  write_file(lib / "30ft_10x10.webm", "x");
  // The byte FF cannot occur in UTF-8. The head is complete, so the name alone makes this file
  // unusable.
  write_file(lib / std::string("Bad\xFF.webm"), webm_head(1, 1));

  auto bolt = probe_effect_file(lib, "jb2a", "Fire/Bolt/Fire_Bolt_30ft_1600x400.webm");
  ASSERT_TRUE(bolt);
  EXPECT_EQ(bolt->name, "jb2a.fire.bolt");
  EXPECT_EQ(bolt->file, "Fire/Bolt/Fire_Bolt_30ft_1600x400.webm");
  EXPECT_EQ(bolt->category, "fire/bolt");
  EXPECT_EQ(bolt->width, 1600u);
  EXPECT_EQ(bolt->height, 400u);
  EXPECT_EQ(bolt->ft, 30u);

  auto glow = probe_effect_file(lib, "jb2a", "Glow.webm");
  ASSERT_TRUE(glow);
  EXPECT_EQ(glow->category, "");
  EXPECT_EQ(glow->width, 640u);
  EXPECT_EQ(glow->height, 360u);
  EXPECT_FALSE(glow->ft);

  EXPECT_FALSE(probe_effect_file(lib, "jb2a", "Cut.webm"));
  EXPECT_FALSE(probe_effect_file(lib, "jb2a", "30ft_10x10.webm"));
  EXPECT_FALSE(probe_effect_file(lib, "jb2a", std::string("Bad\xFF.webm")));
  EXPECT_FALSE(probe_effect_file(lib, "jb2a", "Missing.webm"));
}

TEST(BuildClipList, SortedByNameThenDistance) {
  test_support::ScratchFolder scratch{"effects-sort"};
  const fs::path& lib = scratch.path;
  write_file(lib / "Fire_Bolt_60ft_1x1.webm", "x");
  write_file(lib / "Fire_Bolt_30ft_1x1.webm", "x");
  write_file(lib / "Fire_Bolt_1x1.webm", "x");
  write_file(lib / "Aura_1x1.webm", "x");
  std::vector<std::string> order;
  for (const Clip& clip : build_clip_list(lib, "jb2a")) order.push_back(clip.file);
  // The three Fire_Bolt files share the name jb2a.fire.bolt once size and distance are taken out,
  // so the distance alone orders them, the missing one first.
  EXPECT_EQ(order, (std::vector<std::string>{"Aura_1x1.webm", "Fire_Bolt_1x1.webm", "Fire_Bolt_30ft_1x1.webm",
                                             "Fire_Bolt_60ft_1x1.webm"}));
}

// Each test gets its own scratch folder and job state. Imports within one test share them, which
// lets a second import find the first one's copies.
class ImportTest : public ::testing::Test {
 protected:
  test_support::ScratchFolder scratch{"effects-import"};
  fs::path data = scratch.path / "data";
  EffectsState effects;

  fs::path source(std::string_view name) { return scratch.path / "src" / std::string(name); }
  // Calls the import directly, with no claim and no thread, so the result and the job's counters
  // are final on return.
  ApiResult<Library> import(const fs::path& folder) { return import_effect_library(data, folder, effects); }
};

TEST_F(ImportTest, IdTitleAndVersion) {
  struct Case {
    const char* folder;
    std::optional<std::string> manifest;
    std::expected<std::tuple<std::string, std::string, std::string>, std::string> outcome;
  };
  // A string id in module.json replaces the folder name, even an empty one, which is then refused.
  // A number as id, broken JSON or an array falls back to the folder name. Ids are lower-cased,
  // and a missing or non-string title becomes the id.
  const Case cases[] = {
      {"JB2A_DnD5e", std::nullopt, std::tuple{"jb2a_dnd5e", "jb2a_dnd5e", ""}},
      {"My Effects", std::nullopt, std::unexpected("my effects: not a usable library id")},
      {"Named", R"({"id":"","title":"T"})", std::unexpected(": not a usable library id")},
      {"Numbered", R"({"id":7,"title":"Seven","version":"1.2"})", std::tuple{"numbered", "Seven", "1.2"}},
      {"Broken", R"({"id":"other",)", std::tuple{"broken", "broken", ""}},
      {"Listed", R"(["id"])", std::tuple{"listed", "listed", ""}},
      {"Manifested", R"({"id":"Fx-Pack","title":7,"version":"2"})", std::tuple{"fx-pack", "fx-pack", "2"}},
  };
  for (const Case& c : cases) {
    fs::path folder = source(c.folder);
    write_file(folder / "a" / "Glow_2x2.webm", "xx");
    if (c.manifest) write_file(folder / "module.json", *c.manifest);
    auto imported = import(folder);
    if (!c.outcome) {
      EXPECT_EQ(failure_of(imported), c.outcome.error()) << c.folder;
      continue;
    }
    ASSERT_TRUE(imported) << c.folder << ": " << imported.error().message;
    auto [id, title, version] = *c.outcome;
    EXPECT_EQ(imported->id, id);
    EXPECT_EQ(imported->title, title);
    EXPECT_EQ(imported->version, version);
    auto record = read_effect_library(data / "effects" / id);
    ASSERT_TRUE(record) << c.folder;
    // Library has no equality operator, so the record on disk and the returned one are compared as
    // JSON text.
    EXPECT_EQ(write_library_record(*record), write_library_record(*imported));
  }
}

TEST_F(ImportTest, OnlyMp4sIsNoLibrary) {
  fs::path folder = source("Movies");
  write_file(folder / "a.mp4", "x");
  write_file(folder / "b.webm.bak", "x");
  EXPECT_EQ(failure_of(import(folder)), "no WebM files under " + folder.string());
  auto job = copy_effects_job(effects);
  EXPECT_FALSE(job.library);
  EXPECT_EQ(job.total, 0u);
}

TEST_F(ImportTest, SecondImportCopiesOnlyWhatChanged) {
  fs::path folder = source("embers");
  write_file(folder / "Fire" / "Big Flame 1.webm", webm_head(64, 32));
  write_file(folder / "Spark_5ft_8x8.webm", "12345");
  write_file(folder / "notes.txt", "left behind");
  auto first = import(folder);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->clips.size(), 2u);
  EXPECT_EQ(first->bytes, webm_head(64, 32).size() + 5);
  EXPECT_FALSE(fs::exists(data / "effects" / "embers" / "notes.txt"));
  for (const auto& entry : fs::directory_iterator(data / "effects" / "embers"))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  const fs::path spark = data / "effects" / "embers" / "Spark_5ft_8x8.webm";
  // The copy takes over the source's modification time; a later import relies on it to recognise
  // an unchanged file.
  EXPECT_EQ(fs::last_write_time(spark), fs::last_write_time(folder / "Spark_5ft_8x8.webm"));

  // Unchanged: nothing copied (a marker written into the copy survives), every file counted.
  write_file(spark, "MARK!");
  // MARK! is five bytes, like the source's 12345, but writing it moved the time. Setting the time
  // back makes the copy look unchanged, so the import leaves the marker alone.
  fs::last_write_time(spark, fs::last_write_time(folder / "Spark_5ft_8x8.webm"));
  auto second = import(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(spark), "MARK!");
  EXPECT_EQ(second->bytes, first->bytes);
  auto job = copy_effects_job(effects);
  EXPECT_EQ(job.done, 2u);
  EXPECT_EQ(job.total, 2u);

  // Rewritten with the same size but a new time: copied again.
  write_file(folder / "Spark_5ft_8x8.webm", "54321");
  // Set explicitly because two quick writes may get the same time, and with five bytes before and
  // after, only the time shows the change.
  fs::last_write_time(folder / "Spark_5ft_8x8.webm", fs::last_write_time(spark) + std::chrono::seconds(5));
  ASSERT_TRUE(import(folder));
  EXPECT_EQ(read_file(spark), "54321");
}

TEST_F(ImportTest, StopsBetweenFilesAtShutdown) {
  fs::path folder = source("embers");
  write_file(folder / "A_1x1.webm", "x");
  // Set beforehand, so the import meets the flag with files still to do and ends without writing a
  // record.
  effects.stop.store(true);
  EXPECT_EQ(failure_of(import(folder)), "the import stopped: the server is shutting down");
  EXPECT_FALSE(fs::exists(data / "effects" / "embers" / "index.json"));
}

// The source's own problems are refused; a folder the disk won't make is a storage failure,
// its message the system's text as the job shows it, its cause naming the folder for the log.
TEST_F(ImportTest, AFolderTheDiskRefusesIsAStorageFailure) {
  fs::path folder = source("embers");
  write_file(folder / "A_1x1.webm", "x");
  // A plain file where the effects folder belongs makes creating effects/embers fail even for
  // root, whom permission bits would not stop.
  write_file(data / "effects", "not a folder");
  auto imported = import(folder);
  ASSERT_FALSE(imported);
  std::error_code os;
  // Repeats the failing call to get the system's own error, so the expected text need not be
  // spelled out for each platform.
  fs::create_directories(data / "effects" / "embers", os);
  EXPECT_EQ(imported.error().message, io_error(os).message);
  EXPECT_EQ(imported.error().kind, ErrorKind::storage);
  EXPECT_THAT(imported.error().cause, ::testing::HasSubstr("creating " + (data / "effects" / "embers").string()));

  // Nothing was written to this source, so it is missing, which counts as the source's own
  // problem.
  auto refused = import(source("Movies"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refusal);
}

TEST_F(ImportTest, AListingDuringAnImportAlwaysFindsTheLibrary) {
  fs::path folder = source("embers");
  for (int i = 0; i < 40; ++i) write_file(folder / ("Clip_" + std::to_string(i) + "_4x4.webm"), std::string(4000, 'x'));
  // The library has to exist before the reader starts, or its first listings would rightly come
  // back empty.
  ASSERT_TRUE(import(folder));
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // A listing leaves out a record that is missing or half written, so a moment without a whole
  // index.json would show up as a size of 0.
  std::thread reader([&] {
    while (!done.load())
      if (load_effect_libraries(data).size() != 1) misses.fetch_add(1);
  });
  for (int round = 0; round < 20; ++round) {
    // A new time on one clip gives each round a file to copy, where an untouched source would
    // leave nothing to do.
    fs::last_write_time(folder / "Clip_0_4x4.webm", fs::file_time_type::clock::now() + std::chrono::seconds(round));
    ASSERT_TRUE(import(folder));
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(EffectsClaim, OneAtATimeAndGivenBackWithTheFailure) {
  EffectsState effects;
  ASSERT_TRUE(claim_effects_import(effects));
  EXPECT_EQ(claim_effects_import(effects).error().message, "an effects import is already running");
  {
    // Never released, so leaving the block gives the job back with the failure set here.
    EffectsClaim claim(effects);
    claim.failure = "the import could not start (x)";
  }
  auto job = copy_effects_job(effects);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.error, "the import could not start (x)");
  // The job is idle again by now, so the refusal that follows comes from this flag and not from a
  // running import.
  effects.deleting = true;
  auto refused = claim_effects_import(effects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message, "an effect library is being deleted");
}

// Each application state has its own job: one state's shutdown or running import leaves
// another's free.
TEST(EffectsClaim, EachStateHasItsOwnJob) {
  test_support::ScratchFolder scratch{"effects-states"};
  AppStatePtr first = open_app_state(scratch.path / "first", std::nullopt, std::nullopt).value();
  AppStatePtr second = open_app_state(scratch.path / "second", std::nullopt, std::nullopt).value();
  stop_effects_import(effects_state(*first));
  EXPECT_EQ(claim_effects_import(effects_state(*first)).error().status, 503);
  ASSERT_TRUE(claim_effects_import(effects_state(*second)));
  // Opened while second holds its claim, so a job shared between states would refuse the claim
  // below.
  AppStatePtr third = open_app_state(scratch.path / "third", std::nullopt, std::nullopt).value();
  EXPECT_TRUE(claim_effects_import(effects_state(*third)));
}

// Real clips made by ffmpeg: sizes from the name, from the file, and a file cut short.
TEST(ImportWithFfmpeg, RealVp9Clips) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it): real WebM clips not tested";
  test_support::ScratchFolder scratch{"effects-ffmpeg"};
  fs::path folder = scratch.path / "src" / "embers";
  fs::create_directories(folder / "Fire");
  auto make = [&](const fs::path& out, const char* size) {
    std::string command = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=") + size +
                          ":rate=5:duration=1 -c:v libvpx-vp9 -b:v 50k '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
  };
  ASSERT_TRUE(make(folder / "Fire" / "Big Flame 1.webm", "96x64"));
  // The name says 800x200 but the frames are 80x20, so the width of 800 expected below shows that
  // the name wins over the file.
  ASSERT_TRUE(make(folder / "Ray_30ft_800x200.webm", "80x20"));
  ASSERT_TRUE(make(scratch.path / "whole.webm", "96x64"));
  // With no size in its name, Cut.webm depends on its head, and 40 bytes are too few. The import
  // drops it and still succeeds with the other two.
  write_file(folder / "Cut.webm", read_file(scratch.path / "whole.webm").substr(0, 40));
  EffectsState effects;
  auto imported = import_effect_library(scratch.path / "data", folder, effects);
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->clips.size(), 2u);
  EXPECT_EQ(imported->clips[0].name, "jb2a.big.flame.1");
  EXPECT_EQ(imported->clips[0].width, 96u);
  EXPECT_EQ(imported->clips[0].height, 64u);
  EXPECT_EQ(imported->clips[1].name, "jb2a.ray");
  EXPECT_EQ(imported->clips[1].width, 800u);
  EXPECT_EQ(imported->clips[1].ft, 30u);
}

}  // namespace
}  // namespace kestu::server
