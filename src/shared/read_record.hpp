#pragma once
// Reading a document-model record from a JSON value, its failure as the one line of text
// that refusals carry (a value has no lines and columns to add).

#include <expected>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"

namespace kestu::shared {

template <class T>
std::expected<T, std::string> read_record(const json::Value& value) {
  auto read = json::read<T>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace kestu::shared
