/*
 * Replaces passages in languages a reader does not know with made-up words, in HTML and in chat
 * data. For HTML, one walk finds each foreign element, rebuilds its opening tag and flattens its
 * content to paragraphs, whose text is decoded, replaced and escaped again. Seeds are derived from
 * the caller's seed by element and paragraph position, so the same input always asks for the same
 * words. The lists of foreign languages must be sorted, since they are searched by halves.
 */
#include "server/richtext/foreign_text.hpp"

#include <algorithm>
#include <array>

#include "html/escape.hpp"
#include "html/markup_walker.hpp"
#include "server/richtext/languages.hpp"
#include "server/richtext/made_up_words.hpp"
#include "shared/hash.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

// Between the seeds of successive foreign elements of one text.
constexpr std::uint64_t element_seed_step = 7919;

constexpr std::array<std::string_view, 17> paragraph_breaks = {
    "p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "br", "tr", "ul", "ol", "hr", "div", "table", "section", "blockquote"};

bool in_sorted(std::span<const std::string> sorted, std::string_view value) {
  return std::binary_search(sorted.begin(), sorted.end(), value,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The search resumes after the inserted text, so a replacement is never itself replaced.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// escaped_text leaves double quotes alone, and one would end the attribute early, so they are
// removed.
std::string attribute_text(std::string_view value) {
  std::string escaped = html::escaped_text(value);
  std::erase(escaped, '"');
  return escaped;
}

}  // namespace

bool is_paragraph_break(std::string_view lower_name) {
  return std::find(paragraph_breaks.begin(), paragraph_breaks.end(), lower_name) != paragraph_breaks.end();
}

std::uint64_t document_seed(std::string_view document_id) {
  // The explicit length matters: built from the literal alone, the view would stop at the zero
  // byte and be empty.
  return shared::fnv1a_64(std::string_view("\0", 1), shared::fnv1a_64(document_id));
}

void collect_marked_languages(std::string_view html, std::set<std::string, std::less<>>& languages) {
  if (!html::contains_ignoring_ascii_case(html, "data-lang")) return;
  html::MarkupWalker walker(html);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind == html::MarkupKind::tag && !markup->tag.closing && markup->tag.lang) {
      languages.insert(*markup->tag.lang);
    }
  }
}

std::string unescape_html(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&apos;", "'");
  // Ampersands come last so that text is decoded only once: "&amp;lt;" must become "&lt;", not
  // "<".
  replace_all(out, "&amp;", "&");
  return out;
}

// Tags that break paragraphs do so whether opening or closing; other markup vanishes and the text
// around it joins. Blank paragraphs are dropped without using up a seed.
std::string replace_foreign_text(std::string_view content, std::string_view language_id, std::uint64_t seed) {
  std::vector<std::string> blocks(1);
  html::MarkupWalker walker(content);
  std::size_t text_start = 0;
  while (auto markup = html::next_markup(walker)) {
    blocks.back().append(content.substr(text_start, markup->begin - text_start));
    text_start = markup->end;
    if (markup->kind == html::MarkupKind::tag && is_paragraph_break(markup->tag.name)) blocks.emplace_back();
  }
  blocks.back().append(content.substr(text_start));

  std::string out;
  std::uint64_t written = 0;
  for (const auto& block : blocks) {
    std::string plain = unescape_html(block);
    std::string_view trimmed = shared::trim_white_space(plain);
    if (trimmed.empty()) continue;
    out += "<p>";
    html::append_escaped_text(out, made_up_words(trimmed, language_id, seed + written));
    out += "</p>";
    ++written;
  }
  return out;
}

std::optional<std::string> render_foreign_text(std::string_view html, std::span<const std::string> foreign,
                                               std::uint64_t seed) {
  if (foreign.empty() || !html::contains_ignoring_ascii_case(html, "data-lang")) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  std::uint64_t count = 0;
  struct Open {
    html::OpenElement element;
    std::string language;
    std::size_t content_start = 0;
  };
  std::optional<Open> open;
  // `count` already includes the open element, so the first one uses seed + 7919 and the second
  // seed + 15838. Paragraphs add 0, 1, 2 and so on, which keeps the seeds of neighbouring elements
  // apart for up to 7919 paragraphs.
  auto close = [&](std::size_t content_end) {
    out += replace_foreign_text(html.substr(open->content_start, content_end - open->content_start), open->language,
                                seed + count * element_seed_step);
    out += "</" + open->element.name + ">";
  };
  html::MarkupWalker walker(html);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    if (open) {
      if (!open->element.ends_at(tag)) continue;
      close(markup->begin);
      copied = markup->end;
      open.reset();
      continue;
    }
    // An element in a known language is passed over but not skipped as a whole, so a foreign
    // element inside it is still rewritten.
    if (tag.closing || html::is_void_element(tag) || !tag.lang || !in_sorted(foreign, *tag.lang)) continue;
    if (out.empty()) out.reserve(html.size());
    out.append(html.substr(copied, markup->begin - copied));
    const Language* language = language_by_id(*tag.lang);
    out += "<" + tag.name + R"( class="lang foreign" data-lang=")" + attribute_text(*tag.lang) +
           R"(" data-label=")" + attribute_text(language ? std::string_view(language->label) : *tag.lang) + "\">";
    ++count;
    open = Open{html::OpenElement{tag.name, 1, {}}, *tag.lang, markup->end};
  }
  if (count == 0) return std::nullopt;
  // An element left open takes the rest of the text as its content and is closed here.
  if (open) close(html.size());
  else out.append(html.substr(copied));
  return out;
}

bool rewrite_foreign_chat(json::Value& data, std::span<const std::string> foreign, std::uint64_t seed) {
  auto language = chat_language(data);
  if (!language || !in_sorted(foreign, *language)) return false;
  // Copied before the data is changed, so the id does not depend on what is being rewritten.
  // Content that is missing or not a string counts as empty.
  std::string language_id(*language);
  std::string content;
  if (auto it = data.find("content"); it != data.end() && it->is_string()) content = it->get<std::string>();
  data["content"] = made_up_words(content, language_id, seed);
  data["foreign"] = true;
  return true;
}

}  // namespace kestu::server
