// Document data validation: the first byte picks the kind (and whether the document is an
// entity type setting), the rest is the data's JSON text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "shared/document_validation.hpp"

using namespace kestu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr unsigned kinds = static_cast<unsigned>(shared::DocKind::folder) + 1;
  const auto kind = static_cast<shared::DocKind>(data[0] % kinds);
  const std::optional<std::string_view> type =
      data[0] >= 128 ? std::optional<std::string_view>("entityType") : std::nullopt;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!value) return 0;
  (void)shared::validate_document(kind, type, *value);
  return 0;
}
