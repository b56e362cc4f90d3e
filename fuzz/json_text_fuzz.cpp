// The JSON text reader on arbitrary input, both ways it reads: straight into a Value and into
// the positioned text tree. They must agree on every text (the same error at the same place,
// or equal values), and what is read must write back to a text that reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "json/text_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kestu::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  json::TextTree tree = json::parse_tree(text, true);
  if (!value) {
    if (!tree.error || tree.error->message != value.error().message ||
        json::position_at(text, tree.error->offset) != *value.error().position)
      std::abort();
    return 0;
  }
  if (tree.error || tree.nodes.empty() || !json::equal(*value, json::tree_to_value(tree, 0))) std::abort();
  auto again = json::parse(json::write(*value));
  if (!again || !json::equal(*value, *again)) std::abort();
  return 0;
}
