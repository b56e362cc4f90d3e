/*
 * Converts kinds, documents and ownership to and from their wire form. The JSON layer does the
 * reading and writing, guided by the descriptions in the header; the functions here choose the
 * type and reduce a read error to its text. Values already parsed go through read_value, raw text
 * through json::read_text.
 */
#include "server/world/document.hpp"

#include "json/writer.hpp"

namespace kestu::server {
namespace {

// "unknown variant `x`, expected one of `a`, `b`"
template <std::size_t N>
std::string unknown_variant_text(std::string_view found, const std::array<std::string_view, N>& names) {
  std::string text = "unknown variant `";
  text += found;
  text += "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// The position of the matching name is cast straight to T, so `names` must be ordered by
// enumerator value, starting at 0. doc_kind_names is filled by kind index and meets this. Matching
// is exact, and a miss returns the text listing every name.
template <class T, std::size_t N>
std::expected<T, std::string> from_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<T>(i);
  }
  return std::unexpected(unknown_variant_text(name, names));
}

template <class T>
std::expected<T, std::string> read_value(const json::Value& value) {
  auto read = json::read<T>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace

// The inverse of kind_from_name. The kind must be a declared enumerator, as its value is used
// directly as the index.
std::string_view kind_name(DocKind kind) { return doc_kind_names[static_cast<std::size_t>(kind)]; }

std::expected<DocKind, std::string> kind_from_name(std::string_view name) {
  return from_name<DocKind>(name, doc_kind_names);
}

std::expected<Document, std::string> read_document(const json::Value& value) { return read_value<Document>(value); }

std::expected<Ownership, std::string> read_ownership(const json::Value& value) { return read_value<Ownership>(value); }


std::expected<std::vector<Document>, std::string> read_document_list(std::string_view text) {
  auto read = json::read_text<std::vector<Document>>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<Ownership, std::string> read_ownership_text(std::string_view text) {
  auto read = json::read_text<Ownership>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

void write_document_list(std::string& out, const std::vector<Document>& docs) {
  json::Writer writer{out};
  json::write(writer, docs);
}

void write_ownership(std::string& out, const Ownership& ownership) {
  json::Writer writer{out};
  json::write(writer, ownership);
}

}  // namespace kestu::server
