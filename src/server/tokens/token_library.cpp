#include "server/tokens/token_library.hpp"

#include <algorithm>

#include "html/tag_scanner.hpp"
#include "platform/try.hpp"
#include "server/world/data_access.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view asset_ref_prefix = "asset:";
constexpr std::size_t asset_ref_ext_max = 5;
// What the token-image upload appends to the names of the pictures it stores.
constexpr std::string_view token_picture_suffix = " (token)";
// The name of art whose document has no name text.

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name of art added without one: the uploaded file's name without its extension and
// without the suffix the token-image upload gives its pictures.
std::string name_from_file(std::string_view original_name) {
  std::string_view stem = original_name.substr(0, original_name.rfind('.'));
  while (stem.ends_with(token_picture_suffix)) stem.remove_suffix(token_picture_suffix.size());
  return tidy_token_name(stem);
}

// Where art sits in a document's data, by kind, in the order it is read.
struct ArtPlaces {
  std::optional<std::string_view> within;  // a member holding the places, as actors' prototype token
  std::vector<std::string_view> pointers;
};

const ArtPlaces* art_places(shared::DocKind kind) {
  static const ArtPlaces token{std::nullopt, {"/img", "/texture/src", "/model/src"}};
  static const ArtPlaces actor{"prototypeToken", {"/texture/src", "/model/src"}};
  static const ArtPlaces entry{std::nullopt, {"/img", "/model/src"}};
  switch (kind) {
    case shared::DocKind::token: return &token;
    case shared::DocKind::actor: return &actor;
    case shared::DocKind::entry: return &entry;
    default: return nullptr;
  }
}

// The value at a pointer of the form "/a" or "/a/b", or null when a step is missing.
const json::Value* value_at(const json::Value& data, std::string_view pointer) {
  const json::Value* here = &data;
  while (!pointer.empty() && here) {
    pointer.remove_prefix(1);
    std::string_view key = pointer.substr(0, pointer.find('/'));
    pointer.remove_prefix(key.size());
    here = member(*here, key);
  }
  return here;
}

}  // namespace

std::string tidy_token_name(std::string_view name) {
  std::string_view text = shared::trim_white_space(name);
  std::string tidy;
  std::size_t taken = 0;
  std::size_t offset = 0;
  while (offset < text.size() && taken < token_name_max_chars) {
    std::size_t start = offset;
    char32_t c = shared::next_scalar(text, offset);
    if (is_control(c)) continue;
    tidy.append(text.substr(start, offset - start));
    ++taken;
  }
  return tidy;
}

bool folder_is_inside(const std::vector<TokenFolder>& folders, std::string_view start, std::string_view target) {
  std::string_view current = start;
  for (std::size_t step = 0; step <= folders.size(); ++step) {
    if (current == target) return true;
    auto found = std::find_if(folders.begin(), folders.end(), [&](const TokenFolder& f) { return f.id == current; });
    if (found == folders.end() || !found->parent) return false;
    current = *found->parent;
  }
  return true;
}

bool has_token_folder(const std::vector<TokenFolder>& folders, std::string_view id) {
  return std::any_of(folders.begin(), folders.end(), [&](const TokenFolder& folder) { return folder.id == id; });
}

std::optional<std::pair<assets::ContentHash, std::string>> parse_asset_ref(std::string_view text) {
  if (!text.starts_with(asset_ref_prefix)) return std::nullopt;
  text.remove_prefix(asset_ref_prefix.size());
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The store's hashes are lower case; a reference may spell them either way.
  auto hash = assets::parse_content_hash(html::ascii_lowercase(text.substr(0, dot)));
  if (!hash) return std::nullopt;
  std::string_view ext = text.substr(dot + 1);
  if (ext.size() > asset_ref_ext_max || !std::all_of(ext.begin(), ext.end(), is_ascii_alphanumeric))
    return std::nullopt;
  return std::pair{*hash, html::ascii_lowercase(ext)};
}

std::optional<TokenMedium> token_medium(assets::MediaType type) {
  switch (type) {
    case assets::MediaType::webp: return TokenMedium{"2d", "webp"};
    case assets::MediaType::png: return TokenMedium{"2d", "png"};
    case assets::MediaType::jpeg: return TokenMedium{"2d", "jpg"};
    case assets::MediaType::gltf_binary: return TokenMedium{"3d", "glb"};
    default: return std::nullopt;
  }
}

DbResult<bool> token_library_entry(Database& db, const assets::AssetMeta& meta, std::optional<std::string_view> name,
                                   const std::optional<std::string>& folder) {
  auto medium = token_medium(meta.mime);
  if (!medium) return false;
  std::string display = name ? tidy_token_name(*name) : std::string();
  if (display.empty()) display = name_from_file(meta.original_name);
  TokenArt art{assets::hash_hex(meta.hash), std::string(medium->ext), std::move(display), std::string(medium->kind),
               folder, unix_now()};
  return insert_token_art(db, art);
}

boost::asio::awaitable<ApiResult<bool>> add_to_token_library(ServerDatabase& db, const assets::AssetMeta& meta,
                                                             std::optional<std::string> name,
                                                             std::optional<std::string> folder) {
  auto added_answer = co_await db.run([&](Database& connection) { return token_library_entry(connection, meta, name, folder); });
  auto added = CO_TRY(std::move(added_answer));
  co_return added;
}

void note_world_art(WorldArt& art, const Document& doc) {
  const ArtPlaces* places = art_places(doc.kind);
  if (!places || !doc.data.is_object()) return;
  const json::Value* holder = places->within ? member(doc.data, *places->within) : &doc.data;
  if (!holder) return;
  for (std::string_view pointer : places->pointers) {
    const json::Value* value = value_at(*holder, pointer);
    if (!value || !value->is_string()) continue;
    std::string_view ref = text_of(*value);
    // One entry per asset: a world uses the same picture for many tokens, and each asset's
    // metadata is read from disk once.
    if (!ref.starts_with(asset_ref_prefix) || art.seen.contains(ref)) continue;
    art.seen.emplace(ref);
    auto name = member_text(doc.data, "name");
    art.found.push_back({std::string(ref), std::string(name ? *name : unnamed_token_name)});
  }
}

std::uint64_t add_world_art_to_library(Database& db, const assets::AssetStore& store, const WorldArt& art) {
  std::uint64_t added = 0;
  for (const WorldArt::Found& found : art.found) {
    auto parsed = parse_asset_ref(found.ref);
    if (!parsed) continue;
    auto meta = assets::load_asset_meta(store, parsed->first);
    if (!meta || !*meta) continue;
    auto entry = token_library_entry(db, **meta, found.name, std::nullopt);
    if (entry && *entry) ++added;
  }
  return added;
}

}  // namespace kestu::server
