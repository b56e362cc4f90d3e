/*
 * The tests pin three things: the exact JSON text written for a library, which index.json texts
 * are accepted, and the order in which several libraries are listed. The reading tests build their
 * JSON with record, put it on disk with write_record inside a scratch folder, and then call the
 * loader on that folder.
 */
#include "server/effects/library.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// caller reads it back. Binary mode keeps the bytes exactly as given.
void write_record(const fs::path& folder, std::string_view text) {
  fs::create_directories(folder);
  std::ofstream(folder / "index.json", std::ios::binary) << text;
}

// The clip text goes into the array unescaped, so a row can supply broken JSON on purpose; an
// empty one gives "clips":[].
std::string record(std::string_view id, std::string_view clip) {
  return std::string(R"({"id":")") + std::string(id) + R"(","title":"T","version":"","bytes":5,"clips":[)" +
         std::string(clip) + "]}";
}

TEST(EffectLibrary, WrittenCompactInRecordOrder) {
  // The byte count is 2^64 - 1, which must come out with every digit. The first clip has no last
  // value and so no "ft" member, while the second writes "ft":30.
  Library library{"fx", "Fire \"FX\" é", "1", 18446744073709551615u,
                  {Clip{"jb2a.a", "A/a.webm", "a", 1, 2, std::nullopt}, Clip{"jb2a.b", "b.webm", "", 3, 4, 30}}};
  EXPECT_EQ(write_library_record(library),
            R"({"id":"fx","title":"Fire \"FX\" é","version":"1","bytes":18446744073709551615,"clips":[)"
            R"({"name":"jb2a.a","file":"A/a.webm","category":"a","width":1,"height":2},)"
            R"({"name":"jb2a.b","file":"b.webm","category":"","width":3,"height":4,"ft":30}]})");
}

TEST(EffectLibrary, WhichRecordsAreRead) {
  // Left without its closing brace so that a row can append further members before closing it.
  const std::string clip = R"({"name":"n","file":"f.webm","category":"","width":1,"height":2)";
  struct Case {
    const char* what;
    std::string text;
    bool listed;
  };
  // substr(1) drops a record's opening brace so that another member can be put in front: "author"
  // is unknown and tolerated, while a second "id" refuses the record. The width 4294967296 is
  // 2^32, one more than 32 bits hold.
  const Case cases[] = {
      {"plain", record("a", clip + "}"), true},
      {"ft null", record("a", clip + R"(,"ft":null})"), true},
      {"extra member", R"({"author":"x",)" + record("a", clip + R"(,"more":1})").substr(1), true},
      {"no width", record("a", R"({"name":"n","file":"f","category":"","height":2})"), false},
      {"width too wide", record("a", R"({"name":"n","file":"f","category":"","width":4294967296,"height":2})"), false},
      {"negative ft", record("a", clip + R"(,"ft":-1})"), false},
      {"fraction", record("a", clip + R"(,"ft":1.5})"), false},
      {"member twice", R"({"id":"b",)" + record("a", "").substr(1), false},
      {"trailing text", record("a", "") + "x", false},
      {"cut short", record("a", "").substr(0, 20), false},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so no index.json is left over from the row before.
    test_support::ScratchFolder scratch{"effects-record"};
    write_record(scratch.path / "lib", c.text);
    EXPECT_EQ(read_effect_library(scratch.path / "lib").has_value(), c.listed) << c.what;
  }
}

TEST(EffectLibrary, ListSortedByIdBytesKeepingEqualIds) {
  test_support::ScratchFolder scratch{"effects-list"};
  EXPECT_TRUE(load_effect_libraries(scratch.path).empty());
  const fs::path effects = scratch.path / "effects";
  // The ids differ from the folder names, so the order can only come from the ids. 'F' (0x46)
  // sorts before 'f' (0x66), and "fx" before the longer "fx-b".
  write_record(effects / "one", record("fx-b", ""));
  write_record(effects / "two", record("fx", ""));
  write_record(effects / "three", record("Fx", ""));
  // Three entries that must be passed over without stopping the listing: an unreadable record, a
  // folder with no record, and a plain file whose text would be a valid record.
  write_record(effects / "bad", "{");
  fs::create_directories(effects / "empty");
  std::ofstream(effects / "file") << record("zz", "");
  std::vector<std::string> ids;
  for (const Library& library : load_effect_libraries(scratch.path)) ids.push_back(library.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Fx", "fx", "fx-b"}));
}

}  // namespace
}  // namespace kestu::server
