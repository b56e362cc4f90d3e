/*
 * Collects the links in an entry's HTML. html_links walks the markup in order and passes the text
 * between two pieces of it to scan_references, which finds bracketed references through
 * find_references and parse_reference, while mentions come straight from tags. The open secret
 * sections are state carried through that walk: a link gets a copy of their ids as they stand
 * where it is found. unfinished_references repeats the '@', type word and bracket steps of
 * find_references, so the two must change together.
 */
#include "server/world/link_text.hpp"

#include "html/markup_walker.hpp"

namespace kestu::server {
namespace {

SecretBlocks enclosing_secret_ids(const html::SecretSections& sections) {
  SecretBlocks blocks;
  blocks.reserve(sections.open.size());
  for (const auto& open : sections.open) blocks.push_back(open.id);
  return blocks;
}

// The first of some bytes at or after a point, for points that only move forward: one search
// serves every point up to its result, so a run is searched through once.
struct NextOf {
  std::string_view text;
  std::string_view bytes;
  std::size_t found = 0;
  bool searched = false;

  std::size_t at_or_after(std::size_t from) {
    // A result of npos is final, as no later point can find more. In "a]b]", asking from 0 finds
    // 1, asking from 1 reuses it, and asking from 2 searches again and finds 3.
    if (!searched || (found != std::string_view::npos && found < from)) {
      found = text.find_first_of(bytes, from);
      searched = true;
    }
    return found;
  }
};

// Empty pieces are kept, so there is one more piece than dots: "A..B" gives "A", "" and "B". The
// pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

}  // namespace

std::optional<ParsedReference> parse_reference(std::string_view type_word, std::string_view content) {
  if (type_word != "UUID" && type_word != "Embed" && type_word != "JournalEntry") return std::nullopt;
  std::size_t i = 0;
  while (i < content.size()) {
    std::size_t space = html::unicode_space_length(content, i);
    if (space == 0) break;
    i += space;
  }
  // The word stops at the next space and whatever follows it in the bracket is ignored.
  std::size_t word_end = i;
  while (word_end < content.size() && html::unicode_space_length(content, word_end) == 0) ++word_end;
  std::string_view word = content.substr(i, word_end - i);
  if (word.empty()) return std::nullopt;

  std::optional<std::string> anchor;
  std::string_view path = word;
  // The first '#' splits the word, so a later one stays in the anchor. "A#" gives path "A" and no
  // anchor.
  if (std::size_t hash = word.find('#'); hash != std::string_view::npos) {
    path = word.substr(0, hash);
    if (hash + 1 < word.size()) anchor = std::string(word.substr(hash + 1));
  }
  // With the prefix, @JournalEntry[A] takes the same route as @UUID[JournalEntry.A] and gives the
  // same target.
  std::string full = type_word == "JournalEntry" ? "JournalEntry." + std::string(path) : std::string(path);
  std::string_view s = full;
  if (s.starts_with('.')) {
    // The last piece alone names the page: ".P" and ".JournalEntryPage.P" both give "P", and a
    // trailing dot gives nothing.
    std::string_view last = s.substr(s.rfind('.') + 1);
    if (last.empty()) return std::nullopt;
    return ParsedReference{RelativeRef{std::string(last)}, anchor};
  }
  auto pieces = split_dots(s);
  // The size is tested first, which keeps the indexing in range.
  if (pieces.size() == 2 && pieces[0] == "JournalEntry" && !pieces[1].empty()) {
    return ParsedReference{EntryRef{std::string(pieces[1])}, anchor};
  }
  if (pieces.size() == 4 && pieces[0] == "JournalEntry" && pieces[2] == "JournalEntryPage" && !pieces[1].empty() &&
      !pieces[3].empty()) {
    return ParsedReference{PageRef{std::string(pieces[1]), std::string(pieces[3])}, anchor};
  }
  return std::nullopt;
}

std::vector<ReferenceSpan> find_references(std::string_view run) {
  std::vector<ReferenceSpan> found;
  NextOf bracket{run, "[]"};
  NextOf brace{run, "}"};
  for (std::size_t at = run.find('@'); at != std::string_view::npos; at = run.find('@', at + 1)) {
    std::size_t k = at + 1;
    while (k < run.size() && html::is_ascii_alpha(run[k])) ++k;
    if (k == at + 1 || k >= run.size() || run[k] != '[') continue;
    // A bracket holds neither bracket byte: with a '[' before its ']' this '@' starts nothing.
    std::size_t close = bracket.at_or_after(k + 1);
    if (close == std::string_view::npos || run[close] != ']' || close == k + 1) continue;
    auto reference = parse_reference(run.substr(at + 1, k - at - 1), run.substr(k + 1, close - k - 1));
    if (!reference) continue;
    std::size_t end = close + 1;
    if (end < run.size() && run[end] == '{') {
      // In "@UUID[.P]{x}" the ']' is at 8 and the '}' at 11, so the span ends at 12. Without a '}'
      // it ends at 9, right after the bracket.
      std::size_t label_end = brace.at_or_after(end + 1);
      if (label_end != std::string_view::npos) end = label_end + 1;
    }
    found.push_back(ReferenceSpan{at, end, std::move(*reference)});
  }
  return found;
}

std::vector<std::size_t> unfinished_references(std::string_view run) {
  std::vector<std::size_t> found;
  NextOf bracket{run, "[]"};
  for (std::size_t at = run.find('@'); at != std::string_view::npos; at = run.find('@', at + 1)) {
    std::size_t k = at + 1;
    while (k < run.size() && html::is_ascii_alpha(run[k])) ++k;
    // The type word is not checked here: "@Foo[A" is listed just as "@UUID[A" is.
    if (k == run.size() || (run[k] == '[' && bracket.at_or_after(k + 1) == std::string_view::npos)) found.push_back(at);
  }
  return found;
}

void scan_references(std::string_view run, const SecretBlocks& blocks, std::vector<FoundLink>& out) {
  for (auto& span : find_references(run)) {
    out.push_back(FoundLink{blocks, std::move(span.reference.target), std::move(span.reference.anchor), false});
  }
}

HtmlLinks html_links(std::string_view html) {
  HtmlLinks result;
  html::SecretSections sections;
  html::MarkupWalker walker(html);
  std::size_t run_start = 0;
  while (auto markup = html::next_markup(walker)) {
    // The id list is built only for a run with an '@'. A search that finds none returns npos,
    // which is larger than any position and fails the test too.
    if (markup->begin > run_start && html.find('@', run_start) < markup->begin) {
      scan_references(html.substr(run_start, markup->begin - run_start), enclosing_secret_ids(sections), result.links);
    }
    run_start = markup->end;
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    // Stepped after the run before the tag is scanned, so that text belongs to the sections open
    // before it, and ahead of the closing check, so that end tags are counted as well.
    sections.step(tag);
    if (tag.closing) continue;
    if (tag.secret && tag.id) result.secret_ids.push_back(*tag.id);
    if (tag.mention && !tag.mention->empty()) {
      // A section's own start tag is inside it; a void one is pushed nowhere, so it is added.
      SecretBlocks blocks = enclosing_secret_ids(sections);
      if (tag.secret && html::is_void_element(tag)) blocks.push_back(tag.id);
      result.links.push_back(FoundLink{std::move(blocks), EntryRef{*tag.mention}, std::nullopt, true});
    }
  }
  // The text after the last markup, or the whole input when it has none.
  if (run_start < html.size() && html.find('@', run_start) != std::string_view::npos) {
    scan_references(html.substr(run_start), enclosing_secret_ids(sections), result.links);
  }
  return result;
}

std::string hidden_reference_key(const ReferenceTarget& target, std::string_view base_id) {
  if (const auto* entry = std::get_if<EntryRef>(&target)) return entry->id;
  if (const auto* page = std::get_if<PageRef>(&target)) return page->entry + "." + page->page;
  // Relative page "P" with base "J" gives "J.P", the key a full reference to that page gets.
  // std::get relies on RelativeRef being the one alternative left and would throw for a newly
  // added one.
  return std::string(base_id) + "." + std::get<RelativeRef>(target).page;
}

}  // namespace kestu::server
