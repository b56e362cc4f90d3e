#pragma once
// Documents without game-system content: macros, playlists (their sounds folded in), roll
// tables (their results folded in) and the folders that group documents.

#include "foundry/converter.hpp"
#include "foundry/store.hpp"

namespace kestu::foundry {

inline constexpr std::string_view script_macro_note = "script macros are stored but never run";

// Macros of the macro store, then playlists of the playlist store; either may be absent.
void convert_macros_playlists(Converter& converter, const FoundryCollections* macros,
                              const FoundryCollections* playlists);

// Each table with its results, sorted by the lower end of their range.
void convert_roll_table(Converter& converter, const FoundryCollections& tables);

// Top-level folders first, then the nested ones, each group in key order.
void convert_folders(Converter& converter, const FoundryCollections& folders);

}  // namespace kestu::foundry
