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
  explicit Rewrite(std::string_view input) : text(input) { out.reserve(input.size()); }

  std::string_view text;
  std::string out;
  std::size_t copied = 0;  // text before this index is written or dropped
  bool changed = false;
  std::size_t sealed = 0;  // out before this index reads the same whatever follows it
  // Inside a script: written before the text after a gap, taking the escape the gap's
  // replacement leaves to the one the dropped text left, so the element still ends where it
  // did and everything after it reads as it did. `gap_escape` is what the replacement leaves.
  std::string_view resume;
  html::ScriptEscape gap_escape = html::ScriptEscape::none;

  void copy_to(std::size_t index) {
    if (index <= copied) return;
    out += resume;
    resume = {};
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
  // not hold. `script` reads the script data the range lies in, when it lies in some: there
  // the gap also keeps the escape (see `resume`).
  void drop(std::size_t from, std::size_t to, std::string_view replacement = {},
            html::ScriptDataReader* script = nullptr) {
    const std::size_t before = copied;
    // A range that begins in or right at the end of an open gap widens it.
    if (script && (from > copied || (from == copied && resume.empty()))) {
      gap_escape = html::script_escape_after(script->escape_at(from), replacement);
    }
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
    if (script && to > before) resume = html::script_escape_change(gap_escape, script->escape_at(to));
    changed = true;
  }
};

}  // namespace

std::optional<std::string> secret_pass(std::string_view text, std::span<const std::string> revealed) {
  // A class token can be spelled with numeric character references, never with named ones.
  if (!html::contains_ignoring_ascii_case(text, "secret") && text.find("&#") == std::string_view::npos) {
    return std::nullopt;
  }
  Rewrite rewrite(text);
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

  Rewrite rewrite(text);
  std::optional<html::OpenElement> skip;  // the mention being replaced
  // References may nest or overlap (one written inside another's label): they come in the
  // order of their '@', and one inside a replaced label is already gone with it.
  auto hide_references = [&](std::size_t run_begin, std::size_t run_end, bool in_script) {
    if (!may_reference || skip || run_end <= run_begin) return;
    std::optional<html::ScriptDataReader> script;
    for (const auto& span : find_references(text.substr(run_begin, run_end - run_begin))) {
      if (!contains_sorted(hidden, hidden_reference_key(span.reference.target, base_id))) continue;
      if (in_script && !script) script.emplace(text, run_begin);
      rewrite.drop(run_begin + span.begin, run_begin + span.end, hidden_mention_placeholder, script ? &*script : nullptr);
    }
  };
  html::MarkupWalker walker(text);
  std::size_t run_begin = 0;
  bool in_script = false;  // the run is a script element's content
  while (auto markup = html::next_markup(walker)) {
    hide_references(run_begin, markup->begin, in_script);
    run_begin = markup->end;
    in_script = walker.raw_text_element == "script";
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
  hide_references(run_begin, text.size(), in_script);
  if (!skip) rewrite.copy_to(text.size());
  if (!rewrite.changed) return std::nullopt;
  return std::move(rewrite.out);
}

}  // namespace kestu::server
