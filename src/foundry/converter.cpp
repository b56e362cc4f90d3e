/*
 * Shared helpers that pick a JSON document's name, tally conversions per kind in the run's report,
 * and look up a kind's JSON name.
 */
#include "foundry/converter.hpp"

#include "json/record.hpp"

namespace kestu::foundry {

std::string document_name(const json::Value& value) {
  if (!value.is_object()) return {};
  if (auto name = string_member(value, "name"); name && !name->empty()) return *name;
  return string_member(value, "_id").value_or(std::string{});
}

void count_converted(Converter& converter, std::string_view kind_name) {
  auto& report = converter.report.converted;
  auto it = report.find(std::string(kind_name));
  // Entries start at 0 on first use, so a kind never counted here gets none.
  if (it == report.end()) it = report.emplace(std::string(kind_name), 0).first;
  ++it->second;
}

std::string_view doc_kind_name(DocKind kind) {
  for (const auto& [item, name] : json::Enum<DocKind>::names) {
    if (item == kind) return name;
  }
  return {};
}

}  // namespace kestu::foundry
