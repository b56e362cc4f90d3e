#pragma once
// The envelope of every world object: seven fixed members around a free JSON `data`, and
// the two enumerations that travel with it. One JSON form everywhere: operations, changes,
// session messages, the ops log, adventure and pack files, HTTP answers and (member by
// member) the columns of the world database.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "shared/document.hpp"
#include "shared/document_kind.hpp"

namespace kestu::server {

using shared::DocKind;
inline constexpr std::size_t doc_kind_count = json::Enum<DocKind>::names.size();

// Wire names by kind index, taken from the kind's one JSON description.
inline constexpr std::array<std::string_view, doc_kind_count> doc_kind_names = [] {
  std::array<std::string_view, doc_kind_count> names{};
  for (const auto& [kind, name] : json::Enum<DocKind>::names) names[static_cast<std::size_t>(kind)] = name;
  return names;
}();

using shared::AccessLevel;
using shared::Document;
using shared::Ownership;

std::string_view kind_name(DocKind kind);

// Exact, case-sensitive wire names; anything else fails with the unknown-variant text
// listing the accepted names in order.
std::expected<DocKind, std::string> kind_from_name(std::string_view name);

// The JSON forms. Readers from an already-parsed value carry no position; the list reader
// works on text and says where it stopped.
std::expected<Document, std::string> read_document(const json::Value& value);
std::expected<std::vector<Document>, std::string> read_document_list(std::string_view text);
std::expected<Ownership, std::string> read_ownership(const json::Value& value);
// The `ownership` column: the record's text with only whitespace after it.
std::expected<Ownership, std::string> read_ownership_text(std::string_view text);

void write_document_list(std::string& out, const std::vector<Document>& docs);
void write_ownership(std::string& out, const Ownership& ownership);

}  // namespace kestu::server

// How the JSON layer reads and writes the envelope.
namespace kestu::json {

// Levels: a wire name, or {"name": null}. Inside operations and changes, which are taken in
// whole before they are read, {"name": {}} is accepted as well.
template <class T>
struct UnitEnumReader {
  template <class Node>
  static Status read(const Node& n, T& out) {
    if constexpr (std::is_same_v<Node, TextRef>) {
      if (!n.positioned && kind_of(n) == Kind::object && size_of(n) == 1) {
        TextRef member{n.tree, n.index + 1, false};
        if (kind_of(member) == Kind::object && size_of(member) == 0) {
          return detail::read_enum_name(member, n.tree->key(member.node()), out);
        }
      }
    }
    return detail::read_enum<T>(n, out);
  }
  static void write(Writer& writer, const T& value) {
    for (const auto& [item, name] : Enum<T>::names) {
      if (item == value) return writer.string(name);
    }
  }
};

template <>
struct Enum<kestu::server::AccessLevel> {
  static constexpr std::array names{
      std::pair{kestu::server::AccessLevel::none, std::string_view{"none"}},
      std::pair{kestu::server::AccessLevel::limited, std::string_view{"limited"}},
      std::pair{kestu::server::AccessLevel::observer, std::string_view{"observer"}},
      std::pair{kestu::server::AccessLevel::owner, std::string_view{"owner"}},
  };
};
template <>
struct Custom<kestu::server::AccessLevel> : UnitEnumReader<kestu::server::AccessLevel> {};

template <>
struct Record<kestu::server::Ownership> {
  using T = kestu::server::Ownership;
  static constexpr std::string_view name = "Ownership";
  static constexpr auto fields = std::make_tuple(field("default", &T::default_level),
                                                 field("users", &T::users, omit_when_empty));
};

template <>
struct Record<kestu::server::Document> {
  using T = kestu::server::Document;
  static constexpr std::string_view name = "Document";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), field("type", &T::type, omit_when_empty),
      field("parent", &T::parent, omit_when_empty), required("data", &T::data), field("ownership", &T::ownership),
      field("version", &T::version));
};

}  // namespace kestu::json
