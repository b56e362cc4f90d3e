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

// The output of a pass that copies, drops or replaces ranges of its input.
struct Rewrite {
  std::string_view text;
  std::string out;
  std::size_t copied = 0;  // text before this index is written or dropped
  bool changed = false;

  void copy_to(std::size_t index) {
    out.append(text.substr(copied, index - copied));
    copied = index;
  }
  // Drops text[copied_to_here, to). A '<' written just before would otherwise join with what
  // follows the gap and start markup the text did not hold; as a reference it reads the same.
  void drop(std::size_t from, std::size_t to) {
    copy_to(from);
    if (!out.empty() && out.back() == '<') {
      out.pop_back();
      out += "&lt;";
    }
    copied = to;
    changed = true;
  }
};

}  // namespace

std::optional<std::string> secret_pass(std::string_view text, std::span<const std::string> revealed) {
  // A class token can be spelled with numeric character references, never with named ones.
  if (!html::contains_ignoring_ascii_case(text, "secret") && text.find("&#") == std::string_view::npos) {
    return std::nullopt;
  }
  Rewrite rewrite{text, {}, 0, false};
  rewrite.out.reserve(text.size());
  std::optional<html::OpenElement> skip;  // the section being removed
  html::MarkupWalker walker(text);
  while (auto markup = html::next_markup(walker)) {
    if (skip) {
      if (markup->kind == html::MarkupKind::tag && skip->ends_at(markup->tag)) {
        rewrite.copied = markup->end;
        skip.reset();
      }
      continue;
    }
    if (markup->kind == html::MarkupKind::hidden) {
      rewrite.drop(markup->begin, markup->end);
      continue;
    }
    const html::HtmlTag& tag = markup->tag;
    if (markup->kind != html::MarkupKind::tag || tag.closing || !tag.secret) continue;
    if (tag.id && contains_sorted(revealed, *tag.id)) {
      rewrite.copy_to(tag.secret_attr->begin);
      rewrite.out += revealed_class_attribute;
      rewrite.copied = tag.secret_attr->end;
      // Further class attributes holding the token would make the section secret again.
      for (const auto& extra : tag.more_secret_attrs) {
        rewrite.copy_to(extra.begin);
        rewrite.copied = extra.end;
      }
      rewrite.changed = true;
      continue;
    }
    rewrite.drop(markup->begin, markup->end);
    if (!html::is_void_element(tag)) skip = html::OpenElement{tag.name, 1, {}};
  }
  if (!skip) rewrite.copy_to(text.size());
  if (!rewrite.changed) return std::nullopt;
  return std::move(rewrite.out);
}

std::optional<std::string> mention_pass(std::string_view text, std::span<const std::string> hidden,
                                        std::string_view base_id) {
  if (hidden.empty()) return std::nullopt;
  bool may_mention = html::contains_ignoring_ascii_case(text, "data-mention");
  bool may_reference = text.find('@') != std::string_view::npos;
  if (!may_mention && !may_reference) return std::nullopt;

  Rewrite rewrite{text, {}, 0, false};
  rewrite.out.reserve(text.size());
  std::optional<html::OpenElement> skip;  // the mention being replaced
  auto hide_references = [&](std::size_t run_begin, std::size_t run_end) {
    if (!may_reference || skip || run_end <= run_begin) return;
    for (const auto& span : find_references(text.substr(run_begin, run_end - run_begin))) {
      if (!contains_sorted(hidden, hidden_reference_key(span.reference.target, base_id))) continue;
      rewrite.copy_to(run_begin + span.begin);
      rewrite.out += hidden_mention_placeholder;
      rewrite.copied = run_begin + span.end;
      rewrite.changed = true;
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
        rewrite.copied = markup->end;
        skip.reset();
      }
      continue;
    }
    if (tag.closing || !tag.mention || tag.mention->empty() || !contains_sorted(hidden, *tag.mention)) continue;
    rewrite.copy_to(markup->begin);
    rewrite.out += hidden_mention_placeholder;
    rewrite.copied = markup->end;
    rewrite.changed = true;
    if (!html::is_void_element(tag)) skip = html::OpenElement{tag.name, 1, {}};
  }
  hide_references(run_begin, text.size());
  if (!skip) rewrite.copy_to(text.size());
  if (!rewrite.changed) return std::nullopt;
  return std::move(rewrite.out);
}

}  // namespace kestu::server
