// The HTML tag scanner and markup walker under random input: every piece lies inside the text
// after the previous one, every tag read at a '<' ends inside the text, and whatever the
// attributes hold, reading them never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "html/char_refs.hpp"
#include "html/markup_walker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::html;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MarkupWalker walker(text);
  std::size_t last = 0;
  while (auto markup = next_markup(walker)) {
    if (markup->begin < last || markup->end <= markup->begin || markup->end > text.size()) std::abort();
    if (markup->kind == MarkupKind::tag && markup->tag.name.empty()) std::abort();
    last = markup->end;
  }
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    auto tag = next_html_tag(text, lt);
    if (tag && (tag->end <= lt || tag->end > text.size() || text[tag->end - 1] != '>')) std::abort();
    if (tag && tag->secret_attr && (tag->secret_attr->begin <= lt || tag->secret_attr->end >= tag->end)) std::abort();
  }
  decode_attribute_value(text);
  return 0;
}
