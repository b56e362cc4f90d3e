/*
 * Pins down the JSON form of an installed pack's record: the exact text written, which texts are
 * accepted on reading, and that a written record survives the round trip. The reading tests put a
 * text into index.json in a temporary folder and call read_pack_record on that folder. Most texts
 * come from record_with, which varies one part of an otherwise valid record, so that a refusal can
 * be put down to that part.
 */
#include "server/ddpacks/pack_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/ddpacks/pck_test_writer.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Holds just the required members, so it also shows that tags and thumb may be missing.
constexpr std::string_view good_asset = R"({"file":"textures/a.png","kind":"","name":"a","folder":""})";

// The arguments are pasted in without escaping, so they must already be valid JSON pieces. The
// extra text follows the assets array directly and has to bring its own leading comma. Doubled
// braces are fmt's way of writing a single one.
std::string record_with(std::string_view id, std::string_view assets, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"Forest","author":"Ann","version":"1","keywords":[],"source":"f.dungeondraft_pack","bytes":3,"skipped":0,"assets":[{}]{}}})",
                     id, assets, extra);
}

// Compared as a whole string, so a change in member order or spacing fails. The first asset has no
// tags or thumb and must omit both members; the ê stays as it is, while the quotes in the second
// name are escaped.
TEST(PackRecord, WrittenCompactInRecordOrder) {
  Pack pack{.id = "forest", .name = "Forêt", .author = "Ann", .version = "1.0", .keywords = {},
            .source = "f.dungeondraft_pack", .bytes = 12, .skipped = 1,
            .assets = {{.file = "textures/a.png", .kind = "", .name = "a", .folder = "", .tags = {}, .thumb = std::nullopt},
                       {.file = "textures/t/b.png", .kind = "t", .name = "b \"q\"", .folder = "",
                        .tags = {"x"}, .thumb = "thumbnails/0.png"}}};
  EXPECT_EQ(write_pack_record(pack),
            R"({"id":"forest","name":"Forêt","author":"Ann","version":"1.0","keywords":[],"source":"f.dungeondraft_pack","bytes":12,"skipped":1,"assets":[{"file":"textures/a.png","kind":"","name":"a","folder":""},{"file":"textures/t/b.png","kind":"t","name":"b \"q\"","folder":"","tags":["x"],"thumb":"thumbnails/0.png"}]})");
}

TEST(PackRecord, OnlyValidRecordsRead) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", record_with("forest", good_asset), true},
      {"null thumb and unknown member", record_with("forest", R"({"file":"textures/a.png","kind":"","name":"a","folder":"","thumb":null,"x":1})", R"(,"more":[1])"), true},
      {"missing keywords", R"({"id":"forest","name":"F","author":"","version":"","source":"","bytes":0,"skipped":0,"assets":[]})", false},
      {"asset without folder", record_with("forest", R"({"file":"textures/a.png","kind":"","name":"a"})"), false},
      {"name twice", record_with("forest", good_asset, R"(,"name":"again")"), false},
      {"second value", record_with("forest", good_asset) + " {}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + record_with("forest", good_asset), false},
      {"negative bytes", R"({"id":"f","name":"F","author":"","version":"","keywords":[],"source":"","bytes":-1,"skipped":0,"assets":[]})", false},
      {"fraction", R"({"id":"f","name":"F","author":"","version":"","keywords":[],"source":"","bytes":1.5,"skipped":0,"assets":[]})", false},
      {"file outside the pack", record_with("forest", R"({"file":"../../server.sqlite","kind":"","name":"a","folder":""})"), false},
      {"file under textures with ..", record_with("forest", R"({"file":"textures/../index.json","kind":"","name":"a","folder":""})"), false},
      {"file not under textures", record_with("forest", R"({"file":"index.json","kind":"","name":"a","folder":""})"), false},
      {"backslash", record_with("forest", R"({"file":"textures\\..\\x.png","kind":"","name":"a","folder":""})"), false},
      {"NUL", record_with("forest", R"({"file":"textures/a\u0000.png","kind":"","name":"a","folder":""})"), false},
      {"thumb elsewhere", record_with("forest", R"({"file":"textures/a.png","kind":"","name":"a","folder":"","thumb":"/etc/passwd"})"), false},
      {"bad id", record_with("../x", good_asset), false},
      {"empty id", record_with("", good_asset), false},
  };
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path folder = fs::temp_directory_path() / ("kestu-record-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    testing::write_file(folder / "index.json", c.text);
    auto pack = read_pack_record(folder);
    EXPECT_EQ(pack.has_value(), c.valid) << c.name;
    // A null thumb must read the same as a missing one, and missing tags as an empty list.
    if (pack && c.name == "null thumb and unknown member") {
      EXPECT_FALSE(pack->assets[0].thumb);
      EXPECT_TRUE(pack->assets[0].tags.empty());
    }
  }
  fs::remove_all(folder);
  EXPECT_FALSE(read_pack_record(folder));  // no folder at all
}

// Uses values at the edge of what a record may hold: an id with a hyphen, an underscore and a
// digit, a non-ASCII file name, and empty strings for the members left unset.
TEST(PackRecord, ReadsBackWhatItWrites) {
  Pack pack;
  pack.id = "a-b_9";
  pack.name = "N";
  pack.keywords = {"x", "y"};
  // The largest 64-bit unsigned value. A double cannot hold it exactly, so the comparison below
  // would fail if the number passed through one.
  pack.bytes = 18446744073709551615ull;
  PackAsset picture;
  picture.file = "textures/é.png";
  picture.tags = {"t"};
  picture.thumb = "thumbnails/x.png";
  pack.assets.push_back(picture);
  fs::path folder = fs::temp_directory_path() / ("kestu-record-rt-" + std::to_string(::getpid()));
  testing::write_file(folder / "index.json", write_pack_record(pack));
  auto read = read_pack_record(folder);
  ASSERT_TRUE(read);
  EXPECT_EQ(write_pack_record(*read), write_pack_record(pack));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestu::server
