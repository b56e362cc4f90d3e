// The HTML sanitiser under random input: its output is a fixed point (sanitising it again
// changes nothing), holds no '<' outside the tags it rebuilt, and no event-handler attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html/markup_walker.hpp"
#include "html/sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::html;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string once = sanitize_html(input);
  if (sanitize_html(once) != once) std::abort();
  MarkupWalker walker(once);
  std::size_t text_from = 0;
  while (auto markup = next_markup(walker)) {
    if (std::string_view(once).substr(text_from, markup->begin - text_from).find('<') != std::string_view::npos)
      std::abort();
    if (markup->kind != MarkupKind::tag) std::abort();
    for (const TagAttribute& attribute : tag_attributes(once, markup->begin)) {
      if (attribute.name.starts_with("on")) std::abort();
    }
    text_from = markup->end;
  }
  if (std::string_view(once).substr(text_from).find('<') != std::string_view::npos) std::abort();
  return 0;
}
