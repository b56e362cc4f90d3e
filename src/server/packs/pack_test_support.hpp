#pragma once
// Small helpers of the pack tests: documents from JSON text, and the `sqlite3` shell run on a
// file so that what we write is checked by a reader that is not ours.

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "server/world/document.hpp"
#include "testing/shell.hpp"

namespace kestu::server::testing {

inline Document pack_doc(std::string id, DocKind kind, std::string data_text,
                         std::optional<std::string> parent = std::nullopt, std::optional<std::string> type = std::nullopt) {
  Document doc;
  doc.id = std::move(id);
  doc.kind = kind;
  doc.type = std::move(type);
  doc.parent = std::move(parent);
  doc.data = json::parse(data_text).value();
  return doc;
}

// What the `sqlite3` shell prints for `sql` on `file`.
inline std::string sqlite3_shell(const std::filesystem::path& file, const std::string& sql) {
  const std::string command = "sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1";
  return kestu::test_support::run_shell(command).output;
}

}  // namespace kestu::server::testing
