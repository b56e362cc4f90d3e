#pragma once

#include <cstdint>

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
