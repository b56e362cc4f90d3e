#pragma once
// An entry document's data: the rich-text documents of a world with their body, title
// settings, media, field values and secret and coded parts.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kestu::shared {

// Whether the body is the HTML in `html` or a co-edited document kept by the live world.
enum class BodyFormat : std::uint8_t { html, yjs };
enum class MediaKind : std::uint8_t { image, video, pdf };

struct EntryBody {
  BodyFormat format = BodyFormat::html;
  std::string html;
  std::optional<std::string> markdown;
  std::optional<std::string> original;
};

struct EntryTitle {
  bool show = true;
  std::uint8_t level = 1;
};

struct EntryMedia {
  MediaKind kind = MediaKind::image;  // required on the wire
  std::optional<std::string> src;
  std::optional<std::string> caption;
  std::optional<json::Value> video;  // kept as written
};

struct EntryData {
  std::string type;
  std::string name;
  double sort = 0.0;
  std::optional<std::string> folder;
  std::optional<std::string> img;
  bool inherit_access = false;
  EntryBody body;
  std::optional<EntryTitle> title;
  std::optional<EntryMedia> media;
  std::map<std::string, json::Value> fields;
  std::optional<std::string> actor;
  std::map<std::string, json::Value> reveals;
  bool reveal_when_seen = false;
  // `codes` is not read here: only its own check looks at it.
};

// The checks an entry's data must pass beyond being readable: field values, reveals and
// coded-block progress, in that order. `data` is an object.
std::expected<void, std::string> check_entry_data(const json::Value& data);

}  // namespace kestu::shared

template <>
struct kestu::json::Enum<kestu::shared::BodyFormat> {
  using E = kestu::shared::BodyFormat;
  static constexpr std::array names{std::pair{E::html, std::string_view{"html"}},
                                    std::pair{E::yjs, std::string_view{"yjs"}}};
};

template <>
struct kestu::json::Enum<kestu::shared::MediaKind> {
  using E = kestu::shared::MediaKind;
  static constexpr std::array names{std::pair{E::image, std::string_view{"image"}},
                                    std::pair{E::video, std::string_view{"video"}},
                                    std::pair{E::pdf, std::string_view{"pdf"}}};
};

template <>
struct kestu::json::Record<kestu::shared::EntryBody> {
  using T = kestu::shared::EntryBody;
  static constexpr std::string_view name = "EntryBody";
  static constexpr auto fields =
      std::make_tuple(field("format", &T::format), field("html", &T::html),
                      field("markdown", &T::markdown), field("original", &T::original));
};

template <>
struct kestu::json::Record<kestu::shared::EntryTitle> {
  using T = kestu::shared::EntryTitle;
  static constexpr std::string_view name = "EntryTitle";
  static constexpr auto fields =
      std::make_tuple(field("show", &T::show), field("level", &T::level));
};

template <>
struct kestu::json::Record<kestu::shared::EntryMedia> {
  using T = kestu::shared::EntryMedia;
  static constexpr std::string_view name = "EntryMedia";
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), field("src", &T::src),
                      field("caption", &T::caption), field("video", &T::video));
};

template <>
struct kestu::json::Record<kestu::shared::EntryData> {
  using T = kestu::shared::EntryData;
  static constexpr std::string_view name = "EntryData";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("name", &T::name), field("sort", &T::sort),
                      field("folder", &T::folder), field("img", &T::img),
                      field("inheritAccess", &T::inherit_access), field("body", &T::body),
                      field("title", &T::title), field("media", &T::media),
                      field("fields", &T::fields), field("actor", &T::actor),
                      field("reveals", &T::reveals), field("revealWhenSeen", &T::reveal_when_seen));
};
