/*
 * Splits HTML into tags, comments and hidden pieces, and finds how far elements and script escapes
 * reach. next_markup resumes at walker.pos and carries one fact between calls, the name of a
 * raw-text element just opened, whose content the next call skips. For script that skip runs
 * through ScriptDataReader, a state machine over the escape levels; the other names that have an
 * end tag need a plain search for it. Callers feed the tags, in document order, to OpenElement or
 * SecretSections, which count them to find where an element ends.
 */
#include "html/markup_walker.hpp"

#include <array>

namespace kestu::html {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::array<std::string_view, 10> raw_text_names = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"};

// "</name" followed by whitespace, '/' or '>', the name in any case, starting at i.
bool end_tag_at(std::string_view text, std::size_t i, std::string_view lower_name) {
  // One byte must follow the name, or the end tag is cut off and counts as text: "</style" at the
  // very end closes nothing.
  if (i + 2 + lower_name.size() >= text.size()) return false;
  if (text[i] != '<' || text[i + 1] != '/') return false;
  if (!equals_ignoring_ascii_case(text.substr(i + 2, lower_name.size()), lower_name)) return false;
  char after = text[i + 2 + lower_name.size()];
  return is_html_space(after) || after == '/' || after == '>';
}

std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view lower_name) {
  for (std::size_t i = text.find("</", from); i != npos; i = text.find("</", i + 1)) {
    if (end_tag_at(text, i, lower_name)) return i;
  }
  return npos;
}

// A comment starting with "<!--" at i: its end, or npos when the text ends inside it.
std::size_t comment_end(std::string_view text, std::size_t i) {
  std::size_t a = text.find("-->", i + 2);  // "<!-->" and "<!--->" end at once
  // Searching from i + 4 keeps the opener's own dashes out of this form: in "<!--!>" the comment
  // goes on.
  std::size_t b = text.find("--!>", i + 4);
  if (a == npos && b == npos) return npos;
  if (b == npos || (a != npos && a < b)) return a + 3;
  return b + 4;
}

Markup hidden_to(std::size_t begin, std::size_t end) { return Markup{MarkupKind::hidden, begin, end, {}}; }

// A bogus comment from begin: it ends at the first '>' after `from`, or with the text.
Markup bogus_comment(std::string_view text, std::size_t begin, std::size_t from) {
  std::size_t gt = text.find('>', from);
  return hidden_to(begin, gt == npos ? text.size() : gt + 1);
}

}  // namespace

bool is_scope_bound_name(std::string_view lower_name) {
  constexpr std::string_view names[] = {"applet", "caption", "marquee", "object", "table", "td", "template", "th"};
  for (std::string_view name : names) {
    if (name == lower_name) return true;
  }
  return false;
}

// The start tag that opened the element is already in depth, so only later tags may be passed. For
// a div: a td start pushes a bound with count 0, a "</div>" inside it finds 0 and is ignored,
// "</td>" removes the bound, and the next "</div>" takes depth from 1 to 0 and returns true.
bool OpenElement::ends_at(const HtmlTag& tag) {
  if (tag.name != name) {
    if (!is_scope_bound_name(tag.name)) return false;
    if (!tag.closing) {
      bounds.emplace_back(tag.name, 0);
    } else {
      // The bound closes with everything opened inside it.
      for (std::size_t i = bounds.size(); i-- > 0;) {
        if (bounds[i].first == tag.name) {
          bounds.resize(i);
          break;
        }
      }
    }
    return false;
  }
  std::size_t& count = bounds.empty() ? depth : bounds.back().second;
  if (tag.closing) {
    if (count > 0) --count;  // with none open inside the bound, the end tag is ignored
  } else if (!is_void_element(tag)) {
    ++count;
  }
  return bounds.empty() && depth == 0;
}

std::optional<std::size_t> SecretSections::step(const HtmlTag& tag) {
  std::optional<std::size_t> ended;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // ends_at comes first in the condition, so each section counts the tag; the lowest index is
    // kept, because the resize then drops that section and those inside it.
    if (open[i].element.ends_at(tag) && !ended) ended = i;
  }
  if (ended) open.resize(*ended);
  // Pushed after the counting, so the section's own start tag, already its depth of 1, is not
  // counted twice.
  if (!tag.closing && tag.secret && !is_void_element(tag)) open.push_back(SecretSection{OpenElement{tag.name, 1, {}}, tag.id});
  return ended;
}

// A start inside an escape assumes no dashes before it, so a '>' at `from` does not end the
// escape.
ScriptDataReader::ScriptDataReader(std::string_view html, std::size_t from, ScriptEscape start)
    : text(html), pos(from), state(start == ScriptEscape::none      ? State::data
                                   : start == ScriptEscape::escaped ? State::escaped
                                                                    : State::nested) {}

// The dash states count up to two dashes ahead of a '>'. In "-->" the state goes from escaped to
// escaped_dash, escaped_dash_dash and then data; any other byte in between resets the count.
bool ScriptDataReader::step() {
  const std::size_t n = text.size();
  // The letters of a tag name from i, and whether they spell "script" followed by
  // whitespace, '/' or '>'; `after` is set to the first byte that is not a letter.
  auto script_word_at = [&](std::size_t i, std::size_t& after) {
    std::size_t k = i;
    while (k < n && is_ascii_alpha(text[k])) ++k;
    after = k;
    if (k >= n) return false;
    if (!equals_ignoring_ascii_case(text.substr(i, k - i), "script")) return false;
    return is_html_space(text[k]) || text[k] == '/' || text[k] == '>';
  };
  const char c = text[pos];
  switch (state) {
    case State::data:
      if (c == '<') {
        if (end_tag_at(text, pos, "script")) return false;
        if (text.substr(pos + 1, 3) == "!--") {
          // The opener's two dashes already count, so "<!-->" returns to data at once.
          state = State::escaped_dash_dash;
          pos += 4;
          return true;
        }
      }
      ++pos;
      return true;
    case State::escaped:
    case State::escaped_dash:
    case State::escaped_dash_dash:
      if (c == '-') {
        state = state == State::escaped ? State::escaped_dash : State::escaped_dash_dash;
        ++pos;
      } else if (c == '<') {
        if (end_tag_at(text, pos, "script")) return false;
        std::size_t after = pos + 1;
        if (pos + 1 < n && is_ascii_alpha(text[pos + 1]) && script_word_at(pos + 1, after)) {
          state = State::nested;
          // The byte after the name belongs to the token, so the '>' of "<script>" is not read
          // again on its own.
          pos = after + 1;
        } else {
          state = State::escaped;
          pos = after > pos + 1 ? after : pos + 1;
        }
      } else {
        state = (c == '>' && state == State::escaped_dash_dash) ? State::data : State::escaped;
        ++pos;
      }
      return true;
    case State::nested:
    case State::nested_dash:
    case State::nested_dash_dash:
      if (c == '-') {
        state = state == State::nested ? State::nested_dash : State::nested_dash_dash;
        ++pos;
      } else if (c == '<') {
        std::size_t after = pos + 1;
        // Here "</script>" only steps back to escaped; the nested states never return false, so
        // the element cannot end in a nested text.
        if (pos + 2 < n && text[pos + 1] == '/' && script_word_at(pos + 2, after)) {
          state = State::escaped;
          pos = after + 1;
        } else {
          state = State::nested;
          ++pos;
        }
      } else {
        state = (c == '>' && state == State::nested_dash_dash) ? State::data : State::nested;
        ++pos;
      }
      return true;
  }
  return true;
}

std::size_t ScriptDataReader::find_end() {
  while (pos < text.size()) {
    if (!step()) return pos;
  }
  return npos;
}

// Reads on from where the last call stopped, which is why indexes must not go back. The dash
// states fold into their level: the count of dashes is not reported.
ScriptEscape ScriptDataReader::escape_at(std::size_t index) {
  while (pos < index && step()) {
  }
  switch (state) {
    case State::data: return ScriptEscape::none;
    case State::escaped:
    case State::escaped_dash:
    case State::escaped_dash_dash: return ScriptEscape::escaped;
    default: return ScriptEscape::nested;
  }
}

ScriptEscape script_escape_after(ScriptEscape start, std::string_view written) {
  ScriptDataReader reader(written, 0, start);
  return reader.escape_at(written.size());
}

std::string_view script_escape_change(ScriptEscape from, ScriptEscape to) {
  if (from == to) return {};
  // This leaves either level: from nested it goes straight to none, without a "</script>" first.
  if (to == ScriptEscape::none) return "-->";
  if (to == ScriptEscape::nested) return from == ScriptEscape::none ? "<!--<script>" : "<script>";
  // A blank after the "<!--": a '>' right after it would end the escape again.
  return from == ScriptEscape::none ? "<!-- " : "</script>";
}

bool is_raw_text_element_name(std::string_view lower_name) {
  for (std::string_view name : raw_text_names) {
    if (name == lower_name) return true;
  }
  return false;
}

std::optional<Markup> next_markup(MarkupWalker& walker) {
  std::string_view text = walker.text;
  const std::size_t n = text.size();
  // The name was stored by the call that returned the start tag. It is cleared first, and pos is
  // set on the end tag, so the loop below returns that end tag as an ordinary piece; without one,
  // the rest of the text is content and the walk is over.
  if (!walker.raw_text_element.empty()) {
    std::size_t end = npos;
    if (walker.raw_text_element == "script") end = ScriptDataReader(text, walker.pos).find_end();
    else if (walker.raw_text_element != "plaintext") end = find_end_tag(text, walker.pos, walker.raw_text_element);
    walker.raw_text_element.clear();
    if (end == npos) {
      walker.pos = n;
      return std::nullopt;
    }
    walker.pos = end;
  }
  std::optional<Markup> result;  // built in place: a tag is large enough that copies show
  while (walker.pos < n) {
    std::size_t lt = text.find('<', walker.pos);
    if (lt == npos || lt + 1 >= n) break;
    char c = text[lt + 1];
    bool tag_start = is_ascii_alpha(c) || (c == '/' && lt + 2 < n && is_ascii_alpha(text[lt + 2]));
    if (tag_start) {
      auto tag = next_html_tag(text, lt);
      if (!tag) {
        result = hidden_to(lt, n);
      } else {
        result.emplace();
        result->begin = lt;
        result->end = tag->end;
        result->tag = std::move(*tag);
        // A '/' before the '>' is not looked at: "<textarea/>" opens raw text like "<textarea>".
        if (!result->tag.closing && is_raw_text_element_name(result->tag.name)) {
          walker.raw_text_element = result->tag.name;
        }
      }
    } else if (c == '/') {
      if (lt + 2 >= n) break;  // "</" at the very end is text
      result = text[lt + 2] == '>' ? hidden_to(lt, lt + 3) : bogus_comment(text, lt, lt + 2);
    } else if (c == '!') {
      if (text.substr(lt, 4) == "<!--") {
        std::size_t end = comment_end(text, lt);
        result = end == npos ? hidden_to(lt, n) : Markup{MarkupKind::comment, lt, end, {}};
      } else {
        result = bogus_comment(text, lt, lt + 2);
      }
    } else if (c == '?') {
      result = bogus_comment(text, lt, lt + 1);
    } else {
      walker.pos = lt + 1;  // '<' before anything else is text
      continue;
    }
    walker.pos = result->end;
    return result;
  }
  walker.pos = n;
  return std::nullopt;
}

}  // namespace kestu::html
