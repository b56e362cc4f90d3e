#pragma once
// The world of the batch and launch benchmarks: scenes with tokens and walls, actors with items.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_world.hpp"
#include "json/json.hpp"

namespace kestu::bench {

inline const server::SessionUser bench_player{bench_id("player", 0), "Player", server::Role::player};

// Scenes the players see, each with tokens (every tenth one the player's), walls and
// lights; actors with items make up the rest.
inline void fill_table_world(WorldWriter& writer, int size) {
  using namespace kestu::server;
  constexpr int scene_count = 10;
  auto add = [&](const Document& d) { writer.add(d); };
  for (int s = 0; s < scene_count; ++s) {
    Document scene{bench_id("scene", s), DocKind::scene, {}, {}, *json::parse(R"({"name":"Scene"})"), {}, 1};
    scene.ownership.default_level = AccessLevel::observer;
    add(scene);
  }
  for (int i = 0; writer.made < size; ++i) {
    const std::string scene = bench_id("scene", i % scene_count);
    Document token{bench_id("tok", i), DocKind::token, {}, scene,
                   *json::parse(R"({"name":"Goblin","x":100,"y":200,"width":1,"height":1,"hidden":false})"), {}, 1};
    if (i % 10 == 0) token.ownership.users.emplace(bench_player.id, AccessLevel::owner);
    add(token);
    add(Document{bench_id("wall", i), DocKind::wall, {}, scene, *json::parse(R"({})"), {}, 1});
    Document actor{bench_id("act", i), DocKind::actor, std::string("npc"), {}, *json::parse(R"({"name":"Goblin"})"), {}, 1};
    add(actor);
    add(Document{bench_id("item", i), DocKind::item, std::string("weapon"), actor.id,
                 *json::parse(R"({"name":"Scimitar"})"), {}, 1});
  }
}

// The same world written into a world database file (created when missing), in one transaction.
inline void write_table_world(const std::filesystem::path& file, int size) {
  auto db = server::open_world_db(file);
  if (!db) throw std::runtime_error(db.error().message);
  WorldWriter writer{*db};
  auto transaction = server::begin_transaction(*db);
  fill_table_world(writer, size);
  (void)server::commit(*transaction);
}

}  // namespace kestu::bench
