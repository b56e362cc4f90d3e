#include "server/richtext/hide_passes.hpp"

#include <algorithm>

#include "html/markup_walker.hpp"
#include "server/world/link_text.hpp"

namespace kestu::server {
namespace {

bool contains_sorted(std::span<const std::string> sorted, std::string_view value) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), value,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != sorted.end() && *it == value;
}

// The output of a pass that copies, drops or replaces ranges of its input. It only ever moves
// forward: a range that begins inside one already dropped or replaced only widens that one, so
// overlapping or nested ranges can neither repeat the input nor let a byte of it through.
struct Rewrite {
  std::string_view text;
  std::string out;
  std::size_t copied = 0;  // text before this index is written or dropped
  bool changed = false;
  std::size_t sealed = 0;  // out before this index reads the same whatever follows it

  void copy_to(std::size_t index) {
    if (index <= copied) return;
    out.append(text.substr(copied, index - copied));
    copied = index;
  }
  void skip_to(std::size_t index) { copied = std::max(copied, index); }
  // Writes `replacement` in place of text[from, to), where both read as markup does: inside a
  // tag.
  void replace(std::size_t from, std::size_t to, std::string_view replacement) {
    if (from >= copied) {
      copy_to(from);
      out += replacement;
    }
    skip_to(to);
    changed = true;
  }
  // Drops text[from, to), writing `replacement` (text or markup) in its place. What is written
  // before a gap reads on into what follows it: a '<' would start markup with it, the '@' of a
  // content link whose type word or bracket is not done would read its rest from there (also
  // across a placeholder, which is text inside a raw-text element). Both are written as the
  // character references that show the same, so the gap makes no markup or link the text did
  // not hold.
  void drop(std::size_t from, std::size_t to, std::string_view replacement = {}) {
    if (from >= copied) {
      copy_to(from);
      if (!out.empty() && out.back() == '<') {
        out.pop_back();
        out += "&lt;";
      }
      std::vector<std::size_t> open = unfinished_references(std::string_view(out).substr(sealed));
      for (auto at = open.rbegin(); at != open.rend(); ++at) out.replace(sealed + *at, 1, "&#64;");
      out += replacement;
      sealed = out.size();
    }
    skip_to(to);
    changed = true;
  }
};

}  // namespace

std::optional<std::string> secret_pass(std::string_view text, std::span<const std::string> revealed) {
  // A class token can be spelled with numeric character references, never with named ones.
  if (!html::contains_ignoring_ascii_case(text, "secret") && text.find("&#") == std::string_view::npos) {
    return std::nullopt;
  }
  Rewrite rewrite{text, {}, 0, false, 0};
  rewrite.out.reserve(text.size());
  // The sections as the link index reads them: what lies inside a withheld one is removed.
  html::SecretSections sections;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t withheld = none;  // the index of the outermost withheld section open
  html::MarkupWalker walker(text);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind == html::MarkupKind::hidden) {
      if (withheld == none) rewrite.drop(markup->begin, markup->end);
      continue;
    }
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    std::optional<std::size_t> ended = sections.step(tag);
    if (withheld != none) {
      if (ended && *ended <= withheld) {
        // Its own end tag goes with it; the end of a section around it stays.
        rewrite.skip_to(*ended == withheld ? markup->end : markup->begin);
        withheld = none;
      }
      continue;
    }
    if (tag.closing || !tag.secret) continue;
    if (tag.id && contains_sorted(revealed, *tag.id)) {
      rewrite.replace(tag.secret_attr->begin, tag.secret_attr->end, revealed_class_attribute);
      // Further class attributes holding the token would make the section secret again.
      for (const auto& extra : tag.more_secret_attrs) rewrite.replace(extra.begin, extra.end, "");
      continue;
    }
    rewrite.drop(markup->begin, markup->end);
    if (!html::is_void_element(tag)) withheld = sections.open.size() - 1;
  }
  if (withheld == none) rewrite.copy_to(text.size());
  if (!rewrite.changed) return std::nullopt;
  return std::move(rewrite.out);
}

std::optional<std::string> mention_pass(std::string_view text, std::span<const std::string> hidden,
                                        std::string_view base_id) {
  if (hidden.empty()) return std::nullopt;
  bool may_mention = html::contains_ignoring_ascii_case(text, "data-mention");
  bool may_reference = text.find('@') != std::string_view::npos;
  if (!may_mention && !may_reference) return std::nullopt;

  Rewrite rewrite{text, {}, 0, false, 0};
  rewrite.out.reserve(text.size());
  std::optional<html::OpenElement> skip;  // the mention being replaced
  // References may nest or overlap (one written inside another's label): they come in the
  // order of their '@', and one inside a replaced label is already gone with it.
  auto hide_references = [&](std::size_t run_begin, std::size_t run_end) {
    if (!may_reference || skip || run_end <= run_begin) return;
    for (const auto& span : find_references(text.substr(run_begin, run_end - run_begin))) {
      if (!contains_sorted(hidden, hidden_reference_key(span.reference.target, base_id))) continue;
      rewrite.drop(run_begin + span.begin, run_begin + span.end, hidden_mention_placeholder);
    }
  };
  html::MarkupWalker walker(text);
  std::size_t run_begin = 0;
  while (auto markup = html::next_markup(walker)) {
    hide_references(run_begin, markup->begin);
    run_begin = markup->end;
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    if (skip) {
      if (skip->ends_at(tag)) {
        rewrite.skip_to(markup->end);
        skip.reset();
      }
      continue;
    }
    if (tag.closing || !tag.mention || tag.mention->empty() || !contains_sorted(hidden, *tag.mention)) continue;
    rewrite.drop(markup->begin, markup->end, hidden_mention_placeholder);
    if (!html::is_void_element(tag)) skip = html::OpenElement{tag.name, 1, {}};
  }
  hide_references(run_begin, text.size());
  if (!skip) rewrite.copy_to(text.size());
  if (!rewrite.changed) return std::nullopt;
  return std::move(rewrite.out);
}

}  // namespace kestu::server
