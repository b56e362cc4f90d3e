/*
 * Builds documents, users and operations from short stems and sends them through the same apply
 * path over an SQLite file on disk. The builders return plain values, so a test composes them
 * first and hands the finished documents to the fixture. The fixture writes those documents to the
 * database, loads them back and assembles a live world. Later batches change that world, which
 * tests then inspect directly through its documents, grids and history or by SQL.
 */
#pragma once
// Test helpers: a running world over a real world.sqlite in a fresh temporary folder, and
// short ways to write documents and operations.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "server/world/apply.hpp"
#include "server/world/live_world.hpp"
#include "server/world/world_db.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server::testing {

// Text that does not parse records a test failure and yields a default JSON value, so the test
// runs on instead of crashing here.
inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

using TempFolder = test_support::ScratchFolder;

// Ids are 16 letters and digits: pad a readable stem with zeros.
inline std::string id16(std::string_view stem) {
  std::string id(stem);
  // The stem "gm" becomes "gm00000000000000". A stem longer than 16 characters is cut, and stems
  // that differ only in trailing zeros, such as "trap" and "trap0", give the same id.
  id.resize(16, '0');
  return id;
}

inline Document doc(std::string_view stem, DocKind kind, std::string_view data_json = "{}",
                    std::optional<std::string_view> parent = std::nullopt) {
  Document d;
  d.id = id16(stem);
  d.kind = kind;
  if (parent) d.parent = id16(*parent);
  d.data = parse_json(data_json);
  // Documents start at version 1, so a test that expects version 2 is counting exactly one later
  // change.
  d.version = 1;
  return d;
}

// A scene every user sees (at observer).
inline Document visible_scene(std::string_view stem, std::string_view data_json = "{}") {
  Document scene = doc(stem, DocKind::scene, data_json);
  scene.ownership.default_level = AccessLevel::observer;
  return scene;
}

inline Ownership owned_by(std::string_view user_id, AccessLevel default_level = AccessLevel::none) {
  Ownership ownership;
  ownership.default_level = default_level;
  ownership.users.emplace(std::string(user_id), AccessLevel::owner);
  return ownership;
}

inline const SessionUser gm_user{id16("gm"), "Gamemaster", Role::gm};
inline const SessionUser assistant_user{id16("assistant"), "Assistant", Role::assistant_gm};
inline const SessionUser player_user{id16("player"), "Player", Role::player};
inline const SessionUser other_player{id16("other"), "Other", Role::player};
inline const SessionUser observer_user{id16("observer"), "Observer", Role::observer};

// Field-by-field equality; `data` by the JSON layer's rules (1 and 1.0 differ).
inline bool same_document(const Document& a, const Document& b) {
  return a.id == b.id && a.kind == b.kind && a.type == b.type && a.parent == b.parent &&
         a.ownership == b.ownership && a.version == b.version && json::equal(a.data, b.data);
}

// A running world whose database starts with `docs`.
struct WorldFixture {
  TempFolder folder;
  // Members are initialised in declaration order and destroyed in reverse. The folder must stay
  // declared before the world, because opening the world needs the folder's path.
  LiveWorld world;

  explicit WorldFixture(const std::vector<Document>& docs = {}) : world(open(folder, docs)) {}

  static LiveWorld open(const TempFolder& folder, const std::vector<Document>& docs) {
    auto db = open_world_db(folder.path / "world.sqlite");
    // ASSERT_TRUE would not compile in a function that returns a value, hence EXPECT_TRUE
    // throughout this one.
    EXPECT_TRUE(db.has_value());
    for (const Document& d : docs) EXPECT_TRUE(upsert_document(*db, d).has_value());
    WorldRow row;
    row.id = id16("world");
    row.title = "Test world";
    auto loaded = load_world(row.id, std::move(*db));
    EXPECT_TRUE(loaded.has_value());
    // The assistant is not among the users the world is assembled with; the other four constants
    // are.
    return assemble_live_world(row, nullptr, {gm_user, player_user, other_player, observer_user}, std::move(*loaded));
  }

  std::expected<std::uint64_t, std::string> apply(const SessionUser& user, std::vector<Op> ops,
                                                  Origin origin = Origin::submit, bool trusted = false) {
    // Each call carries the same batch id, so a test cannot tell its batches apart by id.
    return apply_changes(world, user, std::string("batch-1"), std::move(ops), origin, trusted);
  }

  std::int64_t count(std::string_view sql) {
    auto n = query_optional(world.db, sql, [](Row row) { return integer_column(row, 0); });
    EXPECT_TRUE(n.has_value());
    // Both a failed query and a query without a row give -1, which no real count can equal.
    return n && *n ? **n : -1;
  }
};

// A full document id from a short stem, for tables of cases.
inline std::string S(std::string_view stem) { return id16(stem); }

inline Document owned(Document d, const SessionUser& user, AccessLevel default_level = AccessLevel::none) {
  d.ownership = owned_by(user.id, default_level);
  return d;
}

inline const Ownership visible_to_all{AccessLevel::observer, {}};

inline CreateOp create(Document d) { return CreateOp{std::move(d)}; }
inline UpdateOp update(std::string_view stem, std::string_view patch_json) {
  return UpdateOp{id16(stem), 0, parse_json(patch_json), std::nullopt};
}
inline DeleteOp remove(std::string_view stem) { return DeleteOp{id16(stem), 0}; }
inline MoveOp move(std::string_view stem, std::optional<std::string_view> parent) {
  return MoveOp{id16(stem), 0, parent ? std::optional<std::string>(id16(*parent)) : std::nullopt};
}

}  // namespace kestu::server::testing
