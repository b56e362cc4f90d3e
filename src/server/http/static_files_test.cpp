/*
 * Exercises the folder services by calling them directly as coroutines, with no socket or router
 * between, and checks status, headers and body bytes. The fixture writes a small web root before
 * each test, and its helper turns a path, headers and a method into one request that is run to its
 * end. Files that could be mixed up have different contents, so the body alone tells which one
 * answered. A service keeps its small files between calls, so the tests of held copies repeat
 * requests on one service object. The pool test starts its own runtime threads instead, because it
 * needs two requests in flight at once.
 */
#include "server/http/static_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/core/blocking_pool.hpp"
#include "server/http/file_body_test_support.hpp"

#include "testing/fixtures.hpp"
#include "testing/files.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test_support::run;

using test_support::write_file;

using testing::sent_bytes;

struct StaticFiles : ::testing::Test {
  // The order of these members matters: they are initialized from top to bottom, root from scratch
  // and web from root.
  test_support::ScratchFolder scratch{"static"};
  fs::path root = scratch.path;
  fs::path web = root / "web";

  // secret.txt lies beside the web root, not in it, so a path that climbed out would show up as
  // the body "secret". core.wasm and its twin hold different plain text rather than real gzip
  // data, which is enough to tell which was sent. The ten digits of data.bin.unknownext make each
  // byte equal to its offset, which keeps the range cases easy to read.
  void SetUp() override {
    write_file(web / "index.html", "<p>index</p>");
    write_file(web / "app.js", "plain-js");
    write_file(web / "engine" / "core.wasm", "plain-wasm");
    write_file(web / "engine" / "core.wasm.gz", "gzip-wasm");
    write_file(web / "docs" / "index.html", "<p>docs</p>");
    write_file(web / "data.bin.unknownext", "0123456789");
    write_file(root / "secret.txt", "secret");
  }

  // Runs one request and waits for its answer. The path goes both into the request and to the
  // service as the rest to resolve, as if the service were mounted at the root. It is passed on as
  // written, so a test that wants percent-encoding spells it out itself.
  Response get(const Service& service, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET") {
    Request request;
    request.method = std::move(method);
    request.path = path;
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return run(service(request, path));
  }
};

TEST_F(StaticFiles, ServesFilesIndexPagesAndTheClientFallback) {
  Service service = web_client_service(web);
  struct Case {
    std::string path;
    int status;
    std::string bytes;
    std::string content_type;
  };
  // The two paths to secret.txt expect the index page with 200 rather than an error, because a
  // path that tries to leave the folder counts as missing and the web client answers missing files
  // with its fallback. "%2E%2E" decodes to "..", so the check has to come after decoding.
  const Case cases[] = {
      {"/", 200, "<p>index</p>", "text/html"},
      {"/app.js", 200, "plain-js", "application/javascript"},
      {"/docs/", 200, "<p>docs</p>", "text/html"},
      {"/join/abcdef", 200, "<p>index</p>", "text/html"},  // client-side pages
      {"/api/unknown", 200, "<p>index</p>", "text/html"},
      {"/%2E%2E/secret.txt", 200, "<p>index</p>", "text/html"},  // never outside the folder
      {"/../secret.txt", 200, "<p>index</p>", "text/html"},
      {"/data.bin.unknownext", 200, "0123456789", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Response response = get(service, c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(sent_bytes(response), c.bytes) << c.path;
    EXPECT_EQ(response.headers.get("content-type").value_or(""), c.content_type) << c.path;
    EXPECT_EQ(response.headers.get("cache-control").value_or(""), "no-cache") << c.path;
  }
}

TEST_F(StaticFiles, RedirectsAFolderWithoutItsSlash) {
  // Leading slashes collapse: "//docs/" would send a browser to the host "docs".
  for (const char* path : {"/docs", "//docs", "///docs"}) {
    Response response = get(web_client_service(web), path);
    EXPECT_EQ(response.status, 307) << path;
    EXPECT_EQ(response.headers.get("location").value_or(""), "/docs/") << path;
    EXPECT_EQ(response.headers.get("cache-control").value_or(""), "no-cache") << path;
  }
}

// The twin is sent with the content type of the plain name, application/wasm, and only
// content-encoding tells that it is zipped.
TEST_F(StaticFiles, PrefersTheGzipTwinWhenTheClientTakesGzip) {
  Service service = web_client_service(web);
  Response zipped = get(service, "/engine/core.wasm", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(sent_bytes(zipped), "gzip-wasm");
  EXPECT_EQ(zipped.headers.get("content-encoding").value_or(""), "gzip");
  EXPECT_EQ(zipped.headers.get("content-type").value_or(""), "application/wasm");
  // Three ways of not taking gzip: an empty header, a list without gzip, and gzip named but
  // refused by a quality of zero. The last would be served wrongly by a mere search for the word
  // "gzip".
  for (std::string encoding : {"", "br", "gzip;q=0"}) {
    Response plain = get(service, "/engine/core.wasm", {{"Accept-Encoding", encoding}});
    EXPECT_EQ(sent_bytes(plain), "plain-wasm") << encoding;
    EXPECT_FALSE(plain.headers.has("content-encoding"));
  }
}

TEST_F(StaticFiles, AnswersSingleByteRanges) {
  Service service = web_client_service(web);
  struct Case {
    std::string range;
    int status;
    std::string bytes;
    std::string content_range;
  };
  // The file has 10 bytes, so its last offset is 9. "7-" runs to the end, "-2" means the last two
  // bytes (10 - 2 = 8, so 8-9), and an end of 100 is cut to 9. A start of 10 is already past the
  // end and gives 416, whose content-range carries only the size. Two ranges in one header are
  // refused the same way, while an unknown unit is ignored and the whole file is sent.
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-12", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 416, "", "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response response = get(service, "/data.bin.unknownext", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(sent_bytes(response), c.bytes) << c.range;
    EXPECT_EQ(response.headers.get("content-range").value_or(""), c.content_range) << c.range;
  }
  EXPECT_EQ(get(service, "/app.js").headers.get("accept-ranges").value_or(""), "bytes");
}

TEST_F(StaticFiles, AnswersConditionalRequestsByModificationTime) {
  Service service = web_client_service(web);
  Response first = get(service, "/app.js");
  std::string modified(first.headers.get("last-modified").value_or(""));
  ASSERT_FALSE(modified.empty());
  // value() throws if the service's own header does not parse, so the test fails here instead of
  // going on with a made-up time.
  std::int64_t time = parse_http_date(modified).value();
  // HTTP dates hold whole seconds, and a date equal to the file's own counts as not modified. Ten
  // seconds earlier the file is newer than the date, so If-Modified-Since sends it (200) and
  // If-Unmodified-Since fails (412).
  EXPECT_EQ(get(service, "/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get(service, "/app.js", {{"If-Modified-Since", http_date(time - 10)}}).status, 200);
  EXPECT_EQ(get(service, "/app.js", {{"If-Unmodified-Since", http_date(time - 10)}}).status, 412);
  EXPECT_EQ(get(service, "/app.js", {{"If-Unmodified-Since", modified}}).status, 200);
  EXPECT_EQ(get(service, "/app.js", {{"If-Modified-Since", modified}}).headers.get("cache-control").value_or(""),
            "no-cache");
}

TEST_F(StaticFiles, RefusesOtherMethodsAndLooksThroughFoldersInOrder) {
  write_file(root / "installed" / "both.txt", "installed");
  write_file(root / "built" / "both.txt", "built");
  write_file(root / "built" / "only-built.txt", "built only");
  // The folders are searched from left to right, so "installed" hides the file of the same name in
  // "built". The last two values turn gzip twins off and leave the fallback empty, which is why a
  // missing file gives 404 here and not an index page.
  Service systems = folder_service(FolderServiceOptions{{root / "installed", root / "built"}, false, {}});
  EXPECT_EQ(sent_bytes(get(systems, "/both.txt")), "installed");
  EXPECT_EQ(sent_bytes(get(systems, "/only-built.txt")), "built only");
  Response missing = get(systems, "/nothing.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("cache-control").value_or(""), "no-cache");
  // The path names no file, yet the answer is 405 and not the index page: the method is refused
  // before the fallback can answer.
  Response posted = get(web_client_service(web), "/anything", {}, "POST");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.headers.get("allow").value_or(""), "GET,HEAD");
  EXPECT_TRUE(posted.body.empty());
}

// Small files are answered from memory: every answer must equal the one read from the disk.
TEST_F(StaticFiles, HeldFilesAnswerAsTheDiskDoes) {
  Service service = web_client_service(web);
  std::string modified = http_date(parse_http_date(get(service, "/data.bin.unknownext").headers.get("last-modified")
                                                       .value_or(""))
                                       .value_or(0));
  // Ten seconds before the file's time, so that If-Unmodified-Since with this date fails and asks
  // for the 412 answer.
  std::string earlier = http_date(parse_http_date(modified).value_or(0) - 10);
  std::string page_modified(get(service, "/index.html").headers.get("last-modified").value_or(""));
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method = "GET";
    std::string file = "";  // the file the answer comes from when not the path itself
  };
  const Case cases[] = {
      {"/data.bin.unknownext", {}},
      {"/data.bin.unknownext", {}, "HEAD"},
      {"/data.bin.unknownext", {{"If-Modified-Since", modified}}},  // 304
      {"/data.bin.unknownext", {{"If-Modified-Since", modified}}, "HEAD"},
      {"/data.bin.unknownext", {{"If-Unmodified-Since", earlier}}},  // 412
      {"/data.bin.unknownext", {{"Range", "bytes=2-4"}}},
      {"/data.bin.unknownext", {{"Range", "bytes=-3"}}, "HEAD"},
      {"/data.bin.unknownext", {{"Range", "bytes=20-"}}},  // 416
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}}},
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=1-2"}}},
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip;q=0"}}},
      // client-side pages: the index page, uncompressed
      {"/join/abcdef", {}, "GET", "index.html"},
      {"/join/abcdef", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=3-"}}, "GET", "index.html"},
      {"/join/abcdef", {{"If-Modified-Since", page_modified}}, "HEAD", "index.html"},
  };
  for (int round = 0; round < 2; ++round) {  // the first request reads the file, later ones don't
    for (const auto& c : cases) {
      Response held = get(service, c.path, c.headers, c.method);
      Request request;
      request.method = c.method;
      for (auto& [name, value] : c.headers) request.headers.add(name, value);
      // The expected file follows the encoding the service chose, so this comparison alone would
      // also pass if the twin were never served. The check after the loops rules that out.
      bool zipped = held.headers.has("content-encoding");
      // The leading slash must go: joined to web, "/engine/core.wasm" would count as an absolute
      // path and replace the folder, while "engine/core.wasm" is looked up inside it.
      std::string name = c.file.empty() ? c.path.substr(1) : c.file;
      fs::path file = web / name;
      if (zipped) file += ".gz";
      // The type is taken from the name without ".gz", since a twin is answered with the type of
      // the file it stands for.
      Response disk = file_response(request, web, file, content_type_for(name)).value();
      // file_response answers for one plain file and is not told about encodings or caching. The
      // headers the service adds on top are put in by hand here, so that the two header sets can
      // be compared whole.
      if (zipped) disk.headers.set("content-encoding", "gzip");
      if (c.path == "/engine/core.wasm") disk.headers.set("vary", "accept-encoding");
      disk.headers.set("cache-control", "no-cache");
      std::string label = c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers.back().second);
      // An answer from memory carries its bytes in the body and no open file, so an empty file
      // member shows that the held copy was used.
      EXPECT_FALSE(held.file) << label;
      EXPECT_EQ(held.status, disk.status) << label;
      EXPECT_EQ(held.headers.fields, disk.headers.fields) << label;
      EXPECT_EQ(sent_bytes(held), sent_bytes(disk)) << label;
    }
  }
  EXPECT_EQ(get(service, "/engine/core.wasm", {{"Accept-Encoding", "gzip"}}).headers.get("content-encoding"), "gzip");
}

TEST_F(StaticFiles, LargeFilesStreamAndChangedFilesAreReadAgain) {
  // 64 * 1024 + 1 = 65537 bytes, which is too large to be held: the answer carries an open file
  // and its length instead of the bytes.
  write_file(web / "large.bin", std::string(64 * 1024 + 1, 'x'));
  Response large = get(web_client_service(web), "/large.bin");
  // The check must stop the test, because the next line reads through the optional.
  ASSERT_TRUE(large.file.has_value());
  EXPECT_EQ(large.file->length, 64u * 1024 + 1);

  // A folder whose files may change never answers from a stale copy.
  write_file(root / "installed" / "rules.txt", "first");
  Service systems = folder_service(FolderServiceOptions{{root / "installed"}, false, {}});
  EXPECT_EQ(sent_bytes(get(systems, "/rules.txt")), "first");
  // The text grows from 5 to 14 bytes, so the change shows in the size even if both writes fall on
  // the same file time.
  write_file(root / "installed" / "rules.txt", "second, longer");
  EXPECT_EQ(sent_bytes(get(systems, "/rules.txt")), "second, longer");
  fs::remove(root / "installed" / "rules.txt");
  EXPECT_EQ(get(systems, "/rules.txt").status, 404);
}

// A held copy answers only while the file on the disk is the one read: a file edited in place,
// one replaced by another of the same size and time (a new client unpacked over the old), and
// a gzip twin are all answered afresh, with the new file's last-modified, in every folder; the
// new file is then held in its place.
TEST_F(StaticFiles, HeldCopiesAnswerOnlyWhileTheFileOnDiskIsTheSame) {
  write_file(root / "installed" / "rules.txt", "first");
  Service client = web_client_service(web);
  Service systems = folder_service(FolderServiceOptions{{root / "installed"}, false, {}});
  // Both changes keep the size. edited_later rewrites the same file and moves its time on;
  // replaced_same_size_and_time puts another file under the name with the old time, so size and
  // modification time together cannot reveal it.
  enum class Change { edited_later, replaced_same_size_and_time };
  struct Case {
    // A reference, so that cases for one service share its held files. A later case therefore
    // starts from the copy an earlier one left behind.
    const Service& service;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    fs::path file;
    Change change;
  };
  const Case cases[] = {
      {client, "/join/abcdef", {}, web / "index.html", Change::edited_later},
      {client, "/", {}, web / "index.html", Change::replaced_same_size_and_time},
      {client, "/app.js", {}, web / "app.js", Change::edited_later},
      {client, "/app.js", {}, web / "app.js", Change::replaced_same_size_and_time},
      {client, "/engine/core.wasm", {{"Accept-Encoding", "gzip"}}, web / "engine" / "core.wasm.gz", Change::edited_later},
      {systems, "/rules.txt", {}, root / "installed" / "rules.txt", Change::edited_later},
      {systems, "/rules.txt", {}, root / "installed" / "rules.txt", Change::replaced_same_size_and_time},
  };
  for (const auto& c : cases) {
    const std::string label = c.path + (c.change == Change::edited_later ? " edited" : " replaced");
    // Read from the disk rather than written as a constant, because several cases change the same
    // file one after another.
    const std::string before = test_support::read_file(c.file);
    Response first = get(c.service, c.path, c.headers);
    ASSERT_EQ(sent_bytes(first), before) << label;
    EXPECT_FALSE(first.file) << label;  // from memory
    const std::string old_date(first.headers.get("last-modified").value_or(""));
    Response again = get(c.service, c.path, c.headers);
    EXPECT_FALSE(again.file) << label;  // still held

    const auto old_time = fs::last_write_time(c.file);
    std::string after = before;
    // Switching between two letters makes the new text differ from the old however often a file is
    // changed: "plain-js" becomes "Xlain-js" in one case and "Ylain-js" in the next.
    after.front() = after.front() == 'X' ? 'Y' : 'X';  // the same size
    if (c.change == Change::edited_later) {
      write_file(c.file, after);
      // The time is set after the write, which would otherwise overwrite it. Ten seconds is more
      // than the one-second step of HTTP dates, so last-modified is sure to change as well.
      fs::last_write_time(c.file, old_time + std::chrono::seconds(10));
    } else {
      fs::path fresh = c.file;
      fresh += ".new";
      write_file(fresh, after);
      // The old time is put on the new file before the rename, which keeps it. The served name
      // thus goes straight from the old file to the new one, with no moment at which its time
      // differs.
      fs::last_write_time(fresh, old_time);
      fs::rename(fresh, c.file);
    }
    Response changed = get(c.service, c.path, c.headers);
    EXPECT_EQ(sent_bytes(changed), after) << label;
    Response held_again = get(c.service, c.path, c.headers);  // the new file is held in turn
    EXPECT_EQ(sent_bytes(held_again), after) << label;
    EXPECT_FALSE(held_again.file) << label;
    // A replaced file keeps its last-modified on purpose, so only the later edit can be told apart
    // by date.
    if (c.change == Change::edited_later) {
      EXPECT_NE(changed.headers.get("last-modified").value_or(""), old_date) << label;
      // A browser that holds the old copy revalidates it and gets the new file, not 304.
      auto revalidating = c.headers;
      revalidating.emplace_back("If-Modified-Since", old_date);
      Response revalidated = get(c.service, c.path, revalidating);
      EXPECT_EQ(revalidated.status, 200) << label;
      EXPECT_EQ(sent_bytes(revalidated), after) << label;
    }
  }
}

// Every answer of a file that has a gzip twin depends on accept-encoding, and says so, so that
// no cache hands one client's encoding to another; files without a twin say nothing.
TEST_F(StaticFiles, FilesWithAGzipTwinVaryByAcceptEncoding) {
  Service service = web_client_service(web);
  std::string modified(get(service, "/engine/core.wasm").headers.get("last-modified").value_or(""));
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    bool varies;
  };
  // Beyond plain 200 answers, the list covers HEAD, 304, 206 and 416 (offset 99 lies past the end
  // of the 9-byte twin), as each of them must carry the header too. The last path is answered with
  // index.html, which has no twin, and so must not vary.
  const Case cases[] = {
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}}, "GET", 200, true},
      {"/engine/core.wasm", {}, "GET", 200, true},
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}}, "HEAD", 200, true},
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", modified}}, "GET", 304, true},
      {"/engine/core.wasm", {{"Range", "bytes=1-2"}}, "GET", 206, true},
      {"/engine/core.wasm", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=99-"}}, "GET", 416, true},
      {"/app.js", {{"Accept-Encoding", "gzip"}}, "GET", 200, false},
      {"/join/abcdef", {{"Accept-Encoding", "gzip"}}, "GET", 200, false},
  };
  for (int round = 0; round < 2; ++round) {  // first from the disk, then from memory
    for (const auto& c : cases) {
      Response answer = get(service, c.path, c.headers, c.method);
      std::string label = c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers.back().second);
      EXPECT_EQ(answer.status, c.status) << label;
      // The optional is spelled out so that both branches have one type. Comparing with nullopt
      // demands that the header be absent, not merely empty.
      EXPECT_EQ(answer.headers.get("vary"), c.varies ? std::optional<std::string_view>("accept-encoding") : std::nullopt)
          << label;
    }
  }
}

// A first request reads its small file on the blocking pool, holding no lock meanwhile: while
// every pool thread is busy it waits, and a request for a file already held is answered.
TEST_F(StaticFiles, FirstReadsWaitOnThePoolWithoutHoldingOthersUp) {
  Service service = web_client_service(web);
  ASSERT_EQ(sent_bytes(get(service, "/app.js")), "plain-js");  // held from here on

  std::promise<void> release;
  // Shared, so that each job on the pool can wait on its own copy; a plain future has a single
  // owner.
  std::shared_future<void> released = release.get_future().share();
  // Lets the waiting pool jobs go at the latest when the test is left, even by an early return or
  // an exception; otherwise the pool threads would stay blocked. It is declared after the promise
  // it refers to, so it is destroyed first.
  struct PoolFreedOnExit {
    std::promise<void>& release;
    bool freed = false;
    void free() {
      // A promise can be set only once and throws the second time, so the flag lets the destructor
      // follow an explicit free().
      if (!freed) release.set_value();
      freed = true;
    }
    ~PoolFreedOnExit() { free(); }
  } pool_busy{release};
  // More jobs than the pool has threads: every thread waits, and later jobs queue.
  for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i)
    post_blocking([released] { released.wait(); });

  asio::io_context runtime;
  // Keeps run() from returning while no handler is ready, as before the first co_spawn or while a
  // request waits on the pool.
  auto busy = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  // With two threads, both requests can be in progress at the same moment.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  // Named variables rather than temporaries, so the requests live until both coroutines have
  // ended. Their path stays empty: the service looks up the path passed beside the request.
  Request unread_request, held_request;
  unread_request.method = held_request.method = "GET";
  auto unread = asio::co_spawn(runtime, service(unread_request, "/engine/core.wasm"), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to reach the pool
  auto held = asio::co_spawn(runtime, service(held_request, "/app.js"), asio::use_future);
  // The time limit turns a held request that is stuck behind the unread one into a failed check
  // instead of a test that hangs.
  bool held_answered = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A wait of zero seconds only asks for the state. It has to come before the pool is freed, since
  // after that the read may finish at any time.
  bool unread_waited = unread.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;

  pool_busy.free();
  bool unread_answered = unread.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Without the guard, run() returns once the remaining work is done, and the joins below can end.
  busy.reset();
  for (auto& thread : threads) thread.join();
  // The results are checked only after the joins: a failed ASSERT returns from the test, and
  // destroying a thread that is not joined ends the whole program.
  EXPECT_TRUE(held_answered);
  EXPECT_TRUE(unread_waited);
  // get() blocks on a future that has no result, so both answers must be in before it is called.
  ASSERT_TRUE(held_answered && unread_answered);
  EXPECT_EQ(sent_bytes(held.get()), "plain-js");
  Response read = unread.get();
  EXPECT_EQ(sent_bytes(read), "plain-wasm");
  // Even the answer that caused the read comes as bytes from memory, not as an open file.
  EXPECT_FALSE(read.file);
}

TEST(HttpDates, RoundTrip) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::int64_t>(784111777));
  // The older form, with the full weekday name and a two-digit year, is refused with nullopt
  // rather than having its century guessed.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
}

}  // namespace
}  // namespace kestu::server::http
