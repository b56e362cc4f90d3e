#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "json/record.hpp"

namespace kestu::shared {

// The kinds of world documents, in their fixed order. Lives in the document model so
// that validation (here) and the op engine (server) share one definition.
enum class DocKind : std::uint8_t {
  scene,
  level,
  token,
  wall,
  light,
  emitter,
  region,
  area,
  actor,
  item,
  chat_message,
  combat,
  combatant,
  setting,
  fog,
  effect,
  journal,
  page,
  entry,
  roll_table,
  macro,
  playlist,
  folder,
};

}  // namespace kestu::shared

// On the wire a kind is its lower-case name.
template <>
struct kestu::json::Enum<kestu::shared::DocKind> {
  using E = kestu::shared::DocKind;
  static constexpr std::array names{
      std::pair{E::scene, std::string_view{"scene"}},
      std::pair{E::level, std::string_view{"level"}},
      std::pair{E::token, std::string_view{"token"}},
      std::pair{E::wall, std::string_view{"wall"}},
      std::pair{E::light, std::string_view{"light"}},
      std::pair{E::emitter, std::string_view{"emitter"}},
      std::pair{E::region, std::string_view{"region"}},
      std::pair{E::area, std::string_view{"area"}},
      std::pair{E::actor, std::string_view{"actor"}},
      std::pair{E::item, std::string_view{"item"}},
      std::pair{E::chat_message, std::string_view{"chat_message"}},
      std::pair{E::combat, std::string_view{"combat"}},
      std::pair{E::combatant, std::string_view{"combatant"}},
      std::pair{E::setting, std::string_view{"setting"}},
      std::pair{E::fog, std::string_view{"fog"}},
      std::pair{E::effect, std::string_view{"effect"}},
      std::pair{E::journal, std::string_view{"journal"}},
      std::pair{E::page, std::string_view{"page"}},
      std::pair{E::entry, std::string_view{"entry"}},
      std::pair{E::roll_table, std::string_view{"roll_table"}},
      std::pair{E::macro, std::string_view{"macro"}},
      std::pair{E::playlist, std::string_view{"playlist"}},
      std::pair{E::folder, std::string_view{"folder"}},
  };
};
