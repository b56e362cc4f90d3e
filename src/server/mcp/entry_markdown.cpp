/*
 * Turns an entry's Markdown into HTML in one pass over its lines. Lines gather in a pending
 * buffer, which is flushed at each secret marker that takes effect and once more at the end; a
 * flush replaces the wiki links first and renders the Markdown second. The section tags are
 * written between flushes, so the renderer never sees them. Sanitising comes last, over the joined
 * result, because rendering lets raw HTML through.
 */
#include "server/mcp/entry_markdown.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include "html/escape.hpp"
#include "html/sanitize.hpp"
#include "html/tag_scanner.hpp"
#include "shared/ids.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view secret_open_marker = ":::secret";
constexpr std::string_view secret_close_marker = ":::";
constexpr std::string_view secret_section_close = "</section>";
constexpr std::size_t secret_id_digits = 10;


// Uses the first ten hex digits of a random token, so that several blocks in one text normally get
// different ids.
std::string secret_section_open() {
  // The random source failing leaves a fixed id rather than failing the text.
  std::string digits = shared::random_hex_token().value_or(std::string(64, '0')).substr(0, secret_id_digits);
  return fmt::format("<section class=\"secret\" id=\"secret-{}\">", digits);
}

std::string render_commonmark(std::string_view markdown) {
  static std::once_flag registered;
  // Registration changes state shared by the whole process, so it runs once even when several
  // threads render at the same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Without this option cmark drops raw HTML, and the link spans written by replace_wiki_links
  // with it. It also lets script links through, so the output must not be used before it has been
  // sanitised.
  const int options = CMARK_OPT_UNSAFE;
  std::unique_ptr<cmark_parser, void (*)(cmark_parser*)> parser(cmark_parser_new(options), cmark_parser_free);
  for (const char* name : {"table", "strikethrough"})
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), extension);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(cmark_parser_finish(parser.get()), cmark_node_free);
  char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  // The string was allocated by cmark, so it goes back to cmark's allocator.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace

std::string replace_wiki_links(std::string_view markdown, const LinkResolver& resolve) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = markdown.find("[[", at);
    // For "Meet [[Old Mill]] today", open is 5 and close is 15, so the inner text is the 8
    // characters from 7 and the search goes on at 17. Without a closing pair the rest is copied
    // unchanged.
    std::size_t close = open == std::string_view::npos ? open : markdown.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    out.append(markdown.substr(at, open - at));
    std::string_view inner = markdown.substr(open + 2, close - open - 2);
    std::size_t bar = inner.find('|');
    std::string_view target = shared::trim_white_space(inner.substr(0, bar));
    std::string_view label = bar == std::string_view::npos ? target : shared::trim_white_space(inner.substr(bar + 1));
    std::optional<std::string> id = resolve ? resolve(target) : std::nullopt;
    // The resolver is asked first; a target it doesn't know still links if it has the form of an
    // id.
    if (!id && shared::is_valid_id(target)) id = std::string(target);
    if (id) {
      std::string escaped = html::escaped_attribute(label);
      // The tripled braces give one literal brace on each side of the label. The escaped label
      // serves both the attribute and the text.
      out += fmt::format(
          "<span data-type=\"doc-link\" data-mention=\"{0}\" data-label=\"{1}\">@UUID[JournalEntry.{0}]{{{1}}}</span>",
          *id, escaped);
    } else {
      out.append(label);
    }
    at = close + 2;
  }
  out.append(markdown.substr(at));
  return out;
}

void markdown_to_html(const LinkResolver& resolve, std::string& pending, std::string& out) {
  if (shared::trim_white_space(pending).empty()) {
    pending.clear();
    return;
  }
  out += render_commonmark(replace_wiki_links(pending, resolve));
  pending.clear();
}

std::string entry_markdown_to_html(std::string_view markdown, const LinkResolver& resolve) {
  std::string out;
  std::string pending;
  bool open = false;
  std::size_t at = 0;
  while (at < markdown.size()) {
    std::size_t end = markdown.find('\n', at);
    std::string_view line = markdown.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? markdown.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = shared::trim_white_space(line);
    if (!open && html::equals_ignoring_ascii_case(trimmed, secret_open_marker)) {
      markdown_to_html(resolve, pending, out);
      out += secret_section_open();
      open = true;
    } else if (open && trimmed == secret_close_marker) {
      markdown_to_html(resolve, pending, out);
      out += secret_section_close;
      open = false;
    } else {
      // The untrimmed line is kept, because indentation has meaning in Markdown.
      pending.append(line);
      pending += '\n';
    }
  }
  markdown_to_html(resolve, pending, out);
  // A block that is never closed stays secret to the end of the text.
  if (open) out += secret_section_close;
  // HTML written by an agent is outside input like any other.
  return html::sanitize_html(out);
}

}  // namespace kestu::server
