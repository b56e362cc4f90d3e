/*
 * Describes to the JSON reader and writer how the asset types look as text: a content hash as a
 * hex string, a media type as its MIME string, and the three records as objects with named
 * members. A member marked required must be present, while one given as a plain field may be
 * missing or null. The order of the members is the order in which they are written.
 */
#pragma once
// JSON descriptions of the asset records. Kept out of meta.hpp: the record reader is heavy.

#include "assets/meta.hpp"
#include "json/record.hpp"

namespace kestu::json {

template <>
struct Custom<kestu::assets::ContentHash> {
  template <class Node>
  static Status read(const Node& n, kestu::assets::ContentHash& out) {
    // The kind is checked first, so string_of is reached only for a string node.
    if (kind_of(n) != Kind::string) return std::unexpected(invalid_type(n, "a string"));
    auto parsed = kestu::assets::parse_content_hash(string_of(n));
    // Carries the hash parser's own message into the reader's failure, so the refusal still quotes
    // the bad text.
    if (!parsed) return std::unexpected(failure_behind(n, kestu::assets::describe_asset_error(parsed.error())));
    out = *parsed;
    return {};
  }
  static void write(Writer& writer, const kestu::assets::ContentHash& hash) {
    writer.string(kestu::assets::hash_hex(hash));
  }
};

template <>
struct Enum<kestu::assets::MediaType> {
  using M = kestu::assets::MediaType;
  // Keep the enumerators' order: media_type_string indexes this table by enum value, while
  // media_type_from_string searches it.
  static constexpr std::array names{
      std::pair{M::webp, std::string_view{"image/webp"}},       std::pair{M::png, std::string_view{"image/png"}},
      std::pair{M::jpeg, std::string_view{"image/jpeg"}},       std::pair{M::webm, std::string_view{"video/webm"}},
      std::pair{M::mp4, std::string_view{"video/mp4"}},         std::pair{M::ogg, std::string_view{"audio/ogg"}},
      std::pair{M::mp3, std::string_view{"audio/mpeg"}},        std::pair{M::wav, std::string_view{"audio/wav"}},
      std::pair{M::flac, std::string_view{"audio/flac"}},       std::pair{M::gltf_binary, std::string_view{"model/gltf-binary"}},
  };
};

KESTU_JSON_RECORD(kestu::assets::TileLevel, "TileLevel", required("level", &T::level),
                  required("width", &T::width), required("height", &T::height), required("columns", &T::columns),
                  required("rows", &T::rows));

KESTU_JSON_RECORD(kestu::assets::TileSet, "TileSet", required("width", &T::width), required("height", &T::height),
                  required("tile_size", &T::tile_size), required("format", &T::format),
                  required("levels", &T::levels));

// Reordering changes more than the output: the reader also takes a record as an array of values in
// this order.
KESTU_JSON_RECORD(kestu::assets::AssetMeta, "AssetMeta", required("hash", &T::hash), required("mime", &T::mime),
                  required("size", &T::size), required("original_name", &T::original_name),
                  field("width", &T::width), field("height", &T::height), field("thumbnail", &T::thumbnail),
                  field("tiles", &T::tiles));

}  // namespace kestu::json
