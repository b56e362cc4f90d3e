/*
 * Covers the path rule, the manifest reader, the pack type's JSON names and the listing text of a
 * pack. Reader tests write a manifest into a temporary pack folder and read it back through the
 * real file system, so parsing, content checks and file lookups run together. Refusals are matched
 * on the message the user sees, and the listing is compared as one exact string.
 */
#include "server/content/pack_manifest.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "server/content/pack_records.hpp"
#include "server/world/test_world.hpp"
#include "server/content/content_info.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

using testing::TempFolder;

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::write_file;

// A pack folder with a stylesheet, a documents file and a folder named like a file.
struct PackFolder {
  TempFolder temp;
  PackFolder() {
    write_file(temp.path / "css/theme.css", "body{}");
    // A stylesheet at the top level makes the refusals of "./theme.css" and "/theme.css"
    // meaningful: the file is there, so only the path rule can turn them down.
    write_file(temp.path / "theme.css", "body{}");
    write_file(temp.path / "documents.json", "[]");
    std::filesystem::create_directories(temp.path / "styles");
  }
  // Overwrites pack.json on each call and leaves the other files alone, so one folder can serve a
  // whole series of manifests.
  ApiResult<PackManifest> read(std::string_view manifest) {
    write_file(temp.path / "pack.json", manifest);
    return read_pack_manifest(temp.path);
  }
};

// The members carry no enclosing braces, because theme() adds them.
constexpr std::string_view theme_head = R"("id":"dusk","type":"theme","version":"1.0.0","title":"Dusk")";

// `modes` goes in as raw JSON and `css` between quotes without escaping. `extra` lands after the
// theme object, so when given it must start with a comma: `,"dependencies":[]` becomes one more
// top-level member.
std::string theme(std::string_view css, std::string_view modes, std::string_view extra = "") {
  return fmt::format(R"({{{},"theme":{{"css":"{}","modes":{}}}{}}})", theme_head, css, modes, extra);
}

TEST(SafeRelativePath, Table) {
  // Doubled separators and a "." further inside are accepted, while ".." is refused even where it
  // would stay within the folder, as in "css/../theme.css". The NUL case passes its length
  // explicitly, since a view built from the bare literal would end at "a".
  const std::pair<std::string_view, bool> cases[] = {
      {"css/theme.css", true}, {"a//b.css", true},    {"a/./b.css", true},   {"a\\b.css", true},
      {"a/", true},            {"", false},           {"/theme.css", false}, {"\\theme.css", false},
      {"C:theme.css", false},  {"C:\\x", false},      {"./theme.css", false}, {"css/../theme.css", false},
      {"..", false},           {"a\\..\\b", false},   {".", false},          {"//", false},
      {"\\\\share\\x", false}, {std::string_view("a\0b", 3), false},
  };
  for (auto [text, accepted] : cases) EXPECT_EQ(safe_relative_path(text).has_value(), accepted) << '"' << text << '"';
}

TEST(ReadPackManifest, AcceptedFormsFillTheDefaults) {
  PackFolder pack;
  // Three leniencies at once: the repeated mode is accepted, the unknown `homepage` is ignored,
  // and a dependency may be an array of id, version and optional flag instead of an object.
  auto manifest = pack.read(theme("css/theme.css", R"(["light","dark","dark"])",
                                  R"(,"homepage":"x","dependencies":[{"id":"core"},["maps",">=1.0.0, <2",true]])"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->id, "dusk");
  // An absent author reads as empty text, not as an error.
  EXPECT_EQ(manifest->author, "");
  ASSERT_EQ(manifest->dependencies.size(), 2u);
  EXPECT_FALSE(manifest->dependencies[0].version);
  EXPECT_EQ(manifest->dependencies[1].version, ">=1.0.0, <2");
  EXPECT_TRUE(manifest->dependencies[1].optional);

  // A null `theme` and a null dependency version both read as absent. The adventure is given as an
  // array whose two values fill `documents` and `system`, leaving the later members at their
  // defaults.
  auto adventure = pack.read(
      R"({"id":"a-b_C9","type":"adventure","version":"1.0.0-beta.2+build.5","title":"Keep","theme":null,
          "adventure":["documents.json","core"],"dependencies":[{"id":"x","version":null}]})");
  ASSERT_TRUE(adventure) << adventure.error().message;
  EXPECT_EQ(adventure->adventure->system, "core");
  EXPECT_TRUE(adventure->adventure->counts.empty());
  EXPECT_FALSE(adventure->adventure->created);
  EXPECT_FALSE(adventure->theme);

  // A theme pack's adventure member is parsed but not checked.
  EXPECT_TRUE(pack.read(theme("theme.css", R"(["dark"])", R"(,"adventure":{"documents":"missing.json","system":"s"})")));
  // The longest id allowed; the refusal table holds the same case with 65 characters.
  EXPECT_TRUE(pack.read(fmt::format(R"({{"id":"{}","type":"theme","version":"1.0.0","title":"t","theme":{{"css":"theme.css","modes":["dark"]}}}})",
                                    std::string(64, 'a'))));
}

// Many rows contain a second fault that a later check would catch, so the message proves which
// check ran first. The row with version "1.0" also lacks its theme section, yet the version is
// what gets reported.
TEST(ReadPackManifest, RefusalsInCheckOrder) {
  struct Case {
    std::string manifest;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // Shared by the system and compendium rows. The compendium one has a valid theme section, which
  // shows that the type alone decides.
  const std::string type_message =
      "only theme and adventure packs install here (systems go in the systems directory, compendiums are imported)";
  // Rows marked as prefix end in wording that comes from the JSON reader or the version parser, so
  // just the part before it is fixed. "styles/" satisfies the path rule but names a folder, so it
  // is the lookup on disk that refuses it.
  const Case cases[] = {
      {R"({"id":"x","type":"theme","version":"1.0.0"})", "pack.json: missing field `title`", true},
      {R"({"id":"x","type":"Theme","version":"1.0.0","title":"t"})", "pack.json: unknown variant `Theme`", true},
      {R"({"id":"x","id":"y","type":"theme","version":"1.0.0","title":"t"})", "pack.json: duplicate field `id`", true},
      {R"({"id":"x","type":"theme","version":"1.0.0","title":"t"} x)", "pack.json: ", true},
      {R"({"id":"my pack","type":"theme","version":"1.0.0","title":"t"})",
       "\"my pack\" isn't a valid pack id (letters, digits, - and _)"},
      {R"({"id":"my.pack","type":"theme","version":"1.0.0","title":"t"})",
       "\"my.pack\" isn't a valid pack id (letters, digits, - and _)"},
      {fmt::format(R"({{"id":"{}","type":"theme","version":"1.0.0","title":"t"}})", std::string(65, 'a')),
       fmt::format("\"{}\" isn't a valid pack id (letters, digits, - and _)", std::string(65, 'a'))},
      {R"({"id":"","type":"theme","version":"1.0.0","title":"t"})", "\"\" isn't a valid pack id (letters, digits, - and _)"},
      {R"({"id":"x","type":"system","version":"1.0.0","title":"t"})", type_message},
      {R"({"id":"x","type":"compendium","version":"1.0.0","title":"t","theme":{"css":"theme.css","modes":["dark"]}})", type_message},
      {R"({"id":"x","type":"theme","version":"1.0","title":"t"})", "version \"1.0\": ", true},
      {R"({"id":"x","type":"theme","version":"1.0.0","title":"t"})", "a theme pack needs \"theme\": {\"css\", \"modes\"}"},
      {theme("../theme.css", R"(["dark"])"), "theme stylesheet \"../theme.css\" isn't a file in the pack"},
      {theme("/theme.css", R"(["dark"])"), "theme stylesheet \"/theme.css\" isn't a file in the pack"},
      {theme("./theme.css", R"(["dark"])"), "theme stylesheet \"./theme.css\" isn't a file in the pack"},
      {theme("styles/", R"(["dark"])"), "theme stylesheet \"styles/\" isn't a file in the pack"},
      {theme("", R"(["dark"])"), "theme stylesheet \"\" isn't a file in the pack"},
      {theme("theme.css", "[]"), "theme modes are \"dark\", \"light\" or both"},
      {theme("theme.css", R"(["Dark"])"), "theme modes are \"dark\", \"light\" or both"},
      {theme("theme.css", R"(["dark","sepia"])"), "theme modes are \"dark\", \"light\" or both"},
      {R"({"id":"x","type":"adventure","version":"1.0.0","title":"t"})",
       "an adventure pack needs \"adventure\": {\"documents\", \"system\"}"},
      {R"({"id":"x","type":"adventure","version":"1.0.0","title":"t","adventure":{"documents":"documents.json"}})",
       "pack.json: missing field `system`", true},
      {R"({"id":"x","type":"adventure","version":"1.0.0","title":"t","adventure":{"documents":"gone.json","system":"s"}})",
       "adventure documents \"gone.json\" isn't a file in the pack"},
      {theme("theme.css", R"(["dark"])", R"(,"dependencies":[{"id":"x","version":"not-a-version"}])"),
       "dependency x \"not-a-version\": ", true},
  };
  // One folder serves every row, since each read replaces the manifest of the row before.
  PackFolder pack;
  for (const auto& c : cases) {
    auto manifest = pack.read(c.manifest);
    ASSERT_FALSE(manifest) << c.manifest;
    if (c.prefix) EXPECT_THAT(manifest.error().message, StartsWith(c.message)) << c.manifest;
    else EXPECT_EQ(manifest.error().message, c.message) << c.manifest;
  }
}

TEST(ReadPackManifest, MissingFileNamesPackJson) {
  // Nothing is written here, so the read itself fails, before any parsing.
  TempFolder empty;
  auto manifest = read_pack_manifest(empty.path);
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error().message, StartsWith("pack.json: "));
  EXPECT_THAT(manifest.error().message, HasSubstr("No such file"));
  // Answered 400 as before, yet a storage failure: logged, with the file in its cause.
  EXPECT_EQ(manifest.error().status, 400);
  EXPECT_EQ(manifest.error().kind, ErrorKind::storage);
  // The cause carries the full path of the file, while the message was only checked for the short
  // name.
  EXPECT_THAT(manifest.error().cause, HasSubstr((empty.path / "pack.json").string()));
}

TEST(PackType, NamesMatchExactly) {
  EXPECT_EQ(json::read<PackType>(json::Value("adventure")), PackType::adventure);
  std::string written;
  json::Writer writer{written};
  // The system type can be written and read by name even though the manifest reader refuses such
  // packs.
  json::write(writer, PackType::system);
  EXPECT_EQ(written, R"("system")");
  // Names are case-sensitive, and the refusal lists the accepted ones in the enum's order.
  auto refused = json::read<PackType>(json::Value("Theme"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("`system`, `theme`, `compendium`, `adventure`"));
  EXPECT_FALSE(has_unknown_theme_mode({"dark", "light", "dark"}));
  EXPECT_TRUE(has_unknown_theme_mode({"dark", "Light"}));
}

// A listing entry's exact text: a dependency's version only when given and `optional` only when
// true, `theme` and `adventure` only when the pack has them.
TEST(ContentInfoText, EveryMemberInOrder) {
  // Its type is left at the default, hence "theme" in the expected text. Empty texts, empty lists
  // and a false `removable` are still written; only the two optional sections disappear.
  ContentInfo bare;
  bare.id = "dusk";
  bare.version = "1.0.0";
  bare.title = "Dusk";
  ContentInfo full;
  full.id = "keep";
  full.type = PackType::adventure;
  full.version = "2.0.0";
  full.title = "The \"Keep\"";
  full.author = "Ann";
  full.license = "CC0";
  full.description = "Walls";
  // The four entries cover each combination of version given or not and optional or not.
  full.dependencies = {Dependency{"a", std::nullopt, false}, Dependency{"b", ">=1", false},
                       Dependency{"c", std::nullopt, true}, Dependency{"d", "^2", true}};
  full.problems = {"missing b", "old"};
  full.theme = ThemeSpec{"t.css", {"dark", "light"}};
  // The counts are given with item first but come out with actor first, because the map keeps its
  // keys sorted.
  full.adventure = AdventureSpec{"documents.json", "dnd5e", {{"item", 2}, {"actor", 1}}, 1700000000, "w1"};
  // The last case puts the bare entry after the full one, checking the comma between them and that
  // nothing of the first entry's optional sections shows up in the second.
  const std::pair<std::vector<ContentInfo>, std::string_view> cases[] = {
      {{}, "[]"},
      {{bare},
       R"([{"id":"dusk","type":"theme","version":"1.0.0","title":"Dusk","author":"","license":"","description":"",)"
       R"("dependencies":[],"problems":[],"removable":false}])"},
      {{full, bare},
       R"([{"id":"keep","type":"adventure","version":"2.0.0","title":"The \"Keep\"","author":"Ann","license":"CC0",)"
       R"("description":"Walls","dependencies":[{"id":"a"},{"id":"b","version":">=1"},{"id":"c","optional":true},)"
       R"({"id":"d","version":"^2","optional":true}],"problems":["missing b","old"],"removable":false,)"
       R"("theme":{"css":"t.css","modes":["dark","light"]},"adventure":{"documents":"documents.json","system":"dnd5e",)"
       R"("counts":{"actor":1,"item":2},"created":1700000000,"world":"w1"}},)"
       R"({"id":"dusk","type":"theme","version":"1.0.0","title":"Dusk","author":"","license":"","description":"",)"
       R"("dependencies":[],"problems":[],"removable":false}])"},
  };
  for (const auto& [listing, expected] : cases) EXPECT_EQ(content_listing_text(listing), expected);
}

}  // namespace
}  // namespace kestu::server
