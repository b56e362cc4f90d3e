#pragma once
// The server-wide token art library: folders and art entries over stored assets, kept in the
// server database's tables token_folders and token_library. Art comes in from the GM's own
// additions, from uploads, and from the worlds launched, which bring the art their tokens,
// actors and entries already use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assets/meta.hpp"
#include "assets/store.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_database.hpp"
#include "server/db/sqlite.hpp"
#include "server/tokens/token_rows.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

// Longest display name of a folder or of art, in Unicode scalar values.
inline constexpr std::size_t token_name_max_chars = 120;

// A display name as the library keeps it: white space gone from both ends, control characters
// dropped, at most 120 characters. Empty when nothing usable was given.
std::string tidy_token_name(std::string_view name);

// Whether `target` is met walking from `start` up through the parent links of `folders`. A
// walk longer than the list (the stored links already loop) counts as met, so a move over it
// is refused.
bool folder_is_inside(const std::vector<TokenFolder>& folders, std::string_view start, std::string_view target);

bool has_token_folder(const std::vector<TokenFolder>& folders, std::string_view id);

// "asset:{64 hex digits, either case}.{extension of at most 5 ASCII letters and digits}": the
// hash and the lower-cased extension, or nothing.
std::optional<std::pair<assets::ContentHash, std::string>> parse_asset_ref(std::string_view text);

// How a medium is kept as token art: kind "2d" or "3d" and the extension it is referenced by.
// Nothing for media that cannot be token art (video, audio).
struct TokenMedium {
  std::string_view kind;
  std::string_view ext;
};
std::optional<TokenMedium> token_medium(assets::MediaType type);

// Adds the asset to the library unless it is there already or cannot be token art; true when
// a row was written. Without a usable `name` the art is named after the file it was uploaded
// as. The caller holds the server database.
DbResult<bool> token_library_entry(Database& db, const assets::AssetMeta& meta, std::optional<std::string_view> name,
                                   const std::optional<std::string>& folder);

// The name of art whose document has none.
inline constexpr std::string_view unnamed_token_name = "Token";

// token_library_entry under the server database's lock; a database failure is a 500.
boost::asio::awaitable<ApiResult<bool>> add_to_token_library(ServerDatabase& db, const assets::AssetMeta& meta,
                                                             std::optional<std::string> name,
                                                             std::optional<std::string> folder);

// The art a world's documents refer to, gathered one document at a time: each reference once,
// in the order found, under the name of the first document found to use it.
struct WorldArt {
  struct Found {
    std::string ref;
    std::string name;
  };
  std::vector<Found> found;
  std::unordered_set<std::string, IdHash, std::equal_to<>> seen;
};

// Adds to `art` what the document's art places hold: a token's "img", texture and model, an
// actor's prototype token's texture and model, an entry's "img" and model.
void note_world_art(WorldArt& art, const Document& doc);

// Adds the art gathered to the token library. Gives the number of rows added; a reference
// that cannot be read, names no stored asset or fails to be written is passed over. The
// caller holds the server database.
std::uint64_t add_world_art_to_library(Database& db, const assets::AssetStore& store, const WorldArt& art);

}  // namespace kestu::server
