// The token library's own rules on a real server database and a real asset store: names,
// asset references, folder loops, entries and the collection of a world's art.
#include "server/tokens/token_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "assets/ingest.hpp"
#include "server/db/server_db.hpp"
#include "server/tokens/sample_art.hpp"
#include "server/tokens/token_rows.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

TEST(TidyTokenName, CleansEndsAndControlsAndKeepsAtMost120Characters) {
  const std::string a200(200, 'a');
  const std::string e121 = [] {
    std::string text;
    for (int i = 0; i < 121; ++i) text += "\xC3\xA9";  // é, two bytes each
    return text;
  }();
  struct Case {
    std::string name;
    std::string tidy;
  } cases[] = {
      {"  \tGoblin King \t ", "Goblin King"},
      {"Goblin\tKing", "GoblinKing"},                           // a tab inside joins the words
      {"\x01 Goblin", " Goblin"},                               // the space behind a dropped control stays
      {"\xC2\xA0Orc\xE3\x80\x80", "Orc"},                       // no-break and ideographic spaces are white space
      {"Orc\xC2\x85", "Orc"},                                   // U+0085 is white space at the end
      {"O\xC2\x9Frc\x7F", "Orc"},                               // C1 controls and DEL are dropped
      {a200, std::string(120, 'a')},
      {e121, e121.substr(0, 240)},                              // characters, not bytes
      {std::string(119, 'b') + " c", std::string(119, 'b') + " "},  // the 120th place may be a space
      {" \t\x01\x02 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tidy_token_name(c.name), c.tidy) << c.name;
}

TEST(ParseAssetRef, ReadsTheHashAndALowerCaseExtension) {
  const std::string hex(64, 'a');
  const std::string upper_hex(64, 'A');
  struct Case {
    std::string text;
    std::optional<std::string> ext;  // none: refused
  } cases[] = {
      {"asset:" + hex + ".webp", "webp"},
      {"asset:" + upper_hex + ".PNG", "png"},
      {"asset:" + hex + ".", ""},
      {"asset:" + hex + ".glb12", "glb12"},
      {"asset:" + hex + ".abcdef", std::nullopt},     // six characters
      {"asset:" + hex + ".tar.gz", std::nullopt},     // a second dot
      {"asset:" + hex + ".we-b", std::nullopt},
      {"asset:" + hex, std::nullopt},                 // no dot
      {"ASSET:" + hex + ".png", std::nullopt},
      {"asset:" + hex.substr(1) + ".png", std::nullopt},
      {"asset:" + hex + "a.png", std::nullopt},
      {"asset:" + std::string(63, 'a') + "g.png", std::nullopt},
      {"asset:", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_asset_ref(c.text);
    ASSERT_EQ(parsed.has_value(), c.ext.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(assets::hash_hex(parsed->first), hex) << c.text;
    EXPECT_EQ(parsed->second, *c.ext) << c.text;
  }
}

TEST(FolderIsInside, FindsTheFolderItselfAndEveryFolderBelowIt) {
  // A holds B, B holds C; D stands alone.
  std::vector<TokenFolder> folders{{"A", "a", {}}, {"B", "b", "A"}, {"C", "c", "B"}, {"D", "d", {}}};
  EXPECT_TRUE(folder_is_inside(folders, "A", "A"));
  EXPECT_TRUE(folder_is_inside(folders, "B", "A"));
  EXPECT_TRUE(folder_is_inside(folders, "C", "A"));
  EXPECT_FALSE(folder_is_inside(folders, "A", "C"));
  EXPECT_FALSE(folder_is_inside(folders, "D", "A"));
  EXPECT_FALSE(folder_is_inside(folders, "missing", "A"));
  // Links that already loop count as inside, so nothing is moved over them.
  std::vector<TokenFolder> looping{{"X", "x", "Y"}, {"Y", "y", "X"}};
  EXPECT_TRUE(folder_is_inside(looping, "X", "Z"));
}

struct TokenLibraryStore : ::testing::Test {
  test_support::ScratchFolder scratch{"tokens"};
  fs::path folder = scratch.path;
  Database db;
  assets::AssetStore store;

  void SetUp() override {
    auto opened = open_server_db_file(folder / "server.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    auto opened_store = assets::AssetStore::open(folder / "assets");
    ASSERT_TRUE(opened_store);
    store = *opened_store;
  }
  void TearDown() override { db = {}; }

  assets::AssetMeta stored(const std::string& bytes, std::string_view name) {
    auto meta = assets::store_asset(store, bytes, name);
    EXPECT_TRUE(meta) << (meta ? "" : assets::describe_asset_error(meta.error()));
    return meta ? *meta : assets::AssetMeta{};
  }
  std::string ref(const assets::AssetMeta& meta, std::string_view ext = "webp") {
    return "asset:" + assets::hash_hex(meta.hash) + "." + std::string(ext);
  }
  std::vector<TokenArt> art() { return list_token_art(db).value(); }
};

TEST_F(TokenLibraryStore, EntriesAreNamedAndKeptOnce) {
  struct Case {
    std::string file_name;
    std::optional<std::string> name;
    std::string listed_as;
  } cases[] = {
      {"Goblin (token) (token).webp", std::nullopt, "Goblin"},
      {"castle.tiles.webp", std::nullopt, "castle.tiles"},
      {"no dot", std::nullopt, "no dot"},
      {"file.webp", std::string(" \x01 "), "file"},  // a name of only spaces and controls is no name
      {"file.webp", std::string(" Chosen "), "Chosen"},
  };
  std::uint8_t colour = 0;
  for (const Case& c : cases) {
    assets::AssetMeta meta = stored(testing::one_pixel_webp(colour++), c.file_name);
    auto added = token_library_entry(db, meta, c.name, std::nullopt);
    ASSERT_TRUE(added);
    EXPECT_TRUE(*added) << c.file_name;
    // Rows added within one second share their time: the row is found by its hash.
    for (const TokenArt& row : art()) {
      if (row.hash != assets::hash_hex(meta.hash)) continue;
      EXPECT_EQ(row.name, c.listed_as) << c.file_name;
      EXPECT_EQ(row.kind, "2d");
      EXPECT_EQ(row.ext, "webp");
    }
  }

  // The same asset again changes nothing; a model is 3d art; audio never becomes art.
  assets::AssetMeta first = stored(testing::one_pixel_webp(0), "again.webp");
  EXPECT_FALSE(*token_library_entry(db, first, "Renamed", std::string("F")));
  assets::AssetMeta model = stored(testing::empty_glb(), "ship.glb");
  EXPECT_TRUE(*token_library_entry(db, model, std::nullopt, std::string("no folder row")));
  assets::AssetMeta audio = stored("OggS-sound", "horn.ogg");
  EXPECT_FALSE(*token_library_entry(db, audio, std::nullopt, std::nullopt));

  auto rows = art();
  ASSERT_EQ(rows.size(), 6u);
  auto find = [&](const assets::AssetMeta& meta) {
    return *std::find_if(rows.begin(), rows.end(), [&](const TokenArt& a) { return a.hash == assets::hash_hex(meta.hash); });
  };
  EXPECT_EQ(find(first).name, "Goblin");
  EXPECT_FALSE(find(first).folder);
  EXPECT_EQ(find(model).kind, "3d");
  EXPECT_EQ(find(model).ext, "glb");
  EXPECT_EQ(find(model).folder, "no folder row");
  EXPECT_GT(find(model).added, 0);
}

TEST_F(TokenLibraryStore, AWorldsTokensActorsAndEntriesBringTheirArtOnce) {
  assets::AssetMeta shared_picture = stored(testing::one_pixel_webp(1), "a.webp");
  assets::AssetMeta texture = stored(testing::one_pixel_webp(2), "b.webp");
  assets::AssetMeta model = stored(testing::empty_glb(), "c.glb");
  assets::AssetMeta actor_texture = stored(testing::one_pixel_webp(3), "d.webp");
  assets::AssetMeta actor_own_img = stored(testing::one_pixel_webp(4), "e.webp");
  assets::AssetMeta entry_img = stored(testing::one_pixel_webp(5), "f.webp");
  assets::AssetMeta journal_img = stored(testing::one_pixel_webp(6), "g.webp");
  assets::AssetMeta sound = stored("OggS-sound", "h.ogg");
  const std::string unstored = "asset:" + std::string(64, 'b') + ".webp";

  DocumentMap docs;
  auto add = [&](std::string id, shared::DocKind kind, json::Value data) {
    Document doc;
    doc.id = id;
    doc.kind = kind;
    doc.data = std::move(data);
    docs.emplace(std::move(id), std::move(doc));
  };
  add("t1", shared::DocKind::token,
      {{"name", "Orc"}, {"img", ref(shared_picture)}, {"texture", {{"src", ref(texture, "PNG")}}},
       {"model", {{"src", ref(model, "glb")}}}});
  add("t2", shared::DocKind::token, {{"img", ref(shared_picture)}});  // the same picture: one row
  add("t3", shared::DocKind::token, {{"img", "https://example.com/x.webp"}, {"texture", {{"src", unstored}}}});
  add("t4", shared::DocKind::token, {{"img", ref(sound, "ogg")}, {"model", {{"src", "asset:"}}}});
  add("a1", shared::DocKind::actor,
      {{"name", "Ranger"}, {"img", ref(actor_own_img)}, {"prototypeToken", {{"texture", {{"src", ref(actor_texture)}}}}}});
  add("e1", shared::DocKind::entry, {{"name", 5}, {"img", ref(entry_img)}});
  add("j1", shared::DocKind::journal, {{"name", "Notes"}, {"img", ref(journal_img)}});

  // As a launch does it: each document noted as it is read, then the art added.
  auto add_art_of_docs = [&] {
    WorldArt art;
    for (const auto& [id, doc] : docs) note_world_art(art, doc);
    return add_world_art_to_library(db, store, art);
  };
  EXPECT_EQ(add_art_of_docs(), 5u);
  auto rows = art();
  auto name_of = [&](const assets::AssetMeta& meta) -> std::optional<std::string> {
    for (const TokenArt& a : rows)
      if (a.hash == assets::hash_hex(meta.hash)) return a.name;
    return std::nullopt;
  };
  EXPECT_TRUE(name_of(shared_picture) == "Orc" || name_of(shared_picture) == "Token");
  EXPECT_EQ(name_of(texture), "Orc");
  EXPECT_EQ(name_of(model), "Orc");
  EXPECT_EQ(name_of(actor_texture), "Ranger");
  EXPECT_EQ(name_of(entry_img), "Token");  // a name that is no text
  EXPECT_EQ(name_of(actor_own_img), std::nullopt);
  EXPECT_EQ(name_of(journal_img), std::nullopt);
  EXPECT_EQ(name_of(sound), std::nullopt);

  // A second launch of the same world adds and renames nothing.
  docs["a1"].data["name"] = "Renamed";
  EXPECT_EQ(add_art_of_docs(), 0u);
  rows = art();
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(name_of(actor_texture), "Ranger");
}

}  // namespace
}  // namespace kestu::server
