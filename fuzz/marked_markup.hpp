#pragma once
// Generated markup in which everything a player must not receive holds a marker: the content
// of secret sections, hidden mentions with their content, and hidden content-link references
// with their labels (the hidden ids hold the marker too). The markup uses the forms a
// browser's tokenizer reads differently from a naive reader (comments, raw-text elements,
// attributes holding '>', character references, self-closing forms, capitals, cut-off tags,
// end tags out of scope in a table cell), references written inside other references' labels,
// nested or overlapping, scripts whose escapes the references inside them move, and coded blocks and foreign-language passages around any of it. Shared by the fuzz targets of the secret passes and of the
// player's view; the fuzzer's bytes choose the markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "html/markup_walker.hpp"

namespace marked_markup {

constexpr std::string_view marker = "ZQXJ";
constexpr std::string_view visible_word = "words";
// Stands only in script data, which a browser never shows: it may reach the player there, and
// nowhere else.
constexpr std::string_view script_word = "INERTWORD";

// Documents the player cannot see, and one the player can. A reference's key is the entry id,
// or the journal id, '.', and the page id; the base is the journal of relative references.
constexpr std::string_view hidden_entry = "ZQXJhidden000001";
constexpr std::string_view hidden_journal = "ZQXJjournal00001";
constexpr std::string_view hidden_page = "ZQXJpage00000001";
constexpr std::string_view shown_entry = "Shown00000000001";
// A reference whose bracket holds a '}' that ends the label around it: its id keeps the brace.
constexpr std::string_view braced_suffix = "}";

struct Choices {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next(unsigned range) { return at < size ? data[at++] % range : 0; }
  bool done() const { return at >= size; }
};

inline const char* const names[] = {"div", "span", "p", "section", "b", "DIV", "Span"};
inline const char* const raw_names[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                                        "noscript", "SCRIPT"};
inline const char* const secret_classes[] = {"class=\"secret\"", "CLASS=SECRET", "class=\"&#115;ecret\"",
                                             "class='x&Tab;secret'", "class=\"note Secret\" id=\"s\"", "Class=secret"};
inline const char* const tricky_text[] = {"</div>", "</span>", "</p>", "</section>", "<div>", "</b>", "&lt;/div&gt;"};

inline void text(std::string& out, bool secret, Choices& c) {
  out += secret ? marker : visible_word;
  out += ' ';
  if (c.next(3) == 0) out += " a &amp; b ";
}

// The '@', type word and bracket of a reference, in one of the forms that name an entry or a
// page; the bracket may hold blanks, an anchor or more words after the path.
inline void reference_head(std::string& out, bool hidden, Choices& c) {
  std::string entry(hidden ? hidden_entry : shown_entry);
  switch (c.next(6)) {
    case 0: out += "@UUID[JournalEntry." + entry + "]"; return;
    case 1: out += "@JournalEntry[" + entry + "#Rules]"; return;
    case 2: out += "@Embed[ JournalEntry." + entry + " more words ]"; return;
    case 3:
      if (!hidden) return reference_head(out, hidden, c);
      out += "@UUID[JournalEntry." + std::string(hidden_journal) + ".JournalEntryPage." + std::string(hidden_page) + "]";
      return;
    case 4:
      if (!hidden) return reference_head(out, hidden, c);
      out += "@UUID[.JournalEntryPage." + std::string(hidden_page) + "]";
      return;
    default: out += "@JournalEntry[" + entry + "]"; return;
  }
}

// A reference with or without a label. A label runs to the first '}', so references written
// inside it end it together; text in it is hidden when any reference whose label holds it is.
inline void reference(std::string& out, bool secret, Choices& c) {
  bool hidden = c.next(2);
  reference_head(out, hidden, c);
  if (c.next(3) == 0) return;
  out += '{';
  bool covered = secret || hidden;  // the text written now belongs to a hidden span
  unsigned items = c.next(4);
  for (unsigned i = 0; i < items && !c.done(); ++i) {
    switch (c.next(4)) {
      case 0:
      case 1: text(out, covered, c); break;
      case 2: {  // a reference inside the label; its own label, if any, ends with this one
        bool inner_hidden = c.next(2);
        reference_head(out, inner_hidden, c);
        if (c.next(2)) {
          out += '{';
          covered = covered || inner_hidden;
        }
        break;
      }
      default: {  // a reference whose bracket holds this label's '}': the two spans overlap
        bool inner_hidden = c.next(2);
        out += "@UUID[JournalEntry." + std::string(inner_hidden ? hidden_entry : shown_entry) + std::string(braced_suffix);
        bool after_hidden = secret || inner_hidden;
        out += ' ';
        text(out, after_hidden, c);
        out += "]";
        if (c.next(2)) {
          out += '{';
          text(out, after_hidden, c);
          out += '}';
        }
        return;
      }
    }
  }
  out += '}';
}

inline void node(std::string& out, bool secret, int depth, Choices& c);

// A script whose escape moves inside content-link references: a token in a bracket or label
// escapes the script data ("<!--"), nests a script text in the escape ("<script>"), leaves
// the nesting ("</script>") or ends the escape ("-->"). While the escape is nested an end tag
// is script data too, so markup after it, holding the script word, stays in the script. The
// script ends at the end tag written last.
inline void escaped_script(std::string& out, Choices& c) {
  enum Level { none, escaped, nested };
  Level level = none;
  out += "<script>";
  switch (c.next(3)) {
    case 1: out += "<!--"; level = escaped; break;
    case 2: out += "<!--<script>"; level = nested; break;
    default: break;
  }
  unsigned items = 1 + c.next(3);
  for (unsigned i = 0; i < items && !c.done(); ++i) {
    if (c.next(3) != 0) {
      bool hidden = c.next(2);
      bool first = c.next(2);
      const char* token = nullptr;
      Level after = none;
      switch (level) {
        case none: token = first ? "<!--" : "<!--<script>"; after = first ? escaped : nested; break;
        case escaped: token = first ? "<script>" : "-->"; after = first ? nested : none; break;
        case nested: token = first ? "</script>" : "-->"; after = first ? escaped : none; break;
      }
      std::string entry(hidden ? hidden_entry : shown_entry);
      if (c.next(2)) out += "@UUID[JournalEntry." + entry + " " + token + "]";
      else out += "@JournalEntry[" + entry + "]{" + token + "}";
      level = after;
    } else {
      if (level == nested) {
        out += "</script>";
        level = escaped;
      }
      out += "<div class=secret>";
      out += script_word;
      out += "</div>";
    }
  }
  if (level != none) out += "-->";
  out += "</script>";
}

// Whether every occurrence of `word` lies in script data, as the walker reads the text.
inline bool only_in_script_data(std::string_view html, std::string_view word) {
  kestu::html::MarkupWalker walker(html);
  std::size_t script_begin = std::string_view::npos;  // where the run begins, when it is a script's content
  std::size_t at = html.find(word);
  auto outside_until = [&](std::size_t end, bool in_script) {
    for (; at != std::string_view::npos && at < end; at = html.find(word, at + 1)) {
      if (!in_script || at + word.size() > end) return false;
    }
    return true;
  };
  std::size_t run_begin = 0;
  while (auto markup = kestu::html::next_markup(walker)) {
    if (!outside_until(run_begin, false)) return false;
    if (!outside_until(markup->begin, script_begin == run_begin)) return false;
    run_begin = markup->end;
    script_begin = walker.raw_text_element == "script" ? run_begin : std::string_view::npos;
  }
  if (!outside_until(run_begin, false)) return false;
  return outside_until(html.size(), script_begin == run_begin);
}

inline void children(std::string& out, bool secret, int depth, Choices& c) {
  unsigned count = c.next(4);
  for (unsigned i = 0; i < count && !c.done(); ++i) node(out, secret, depth + 1, c);
}

inline const char* const hidden_mention_attributes[] = {
    "data-mention=\"ZQXJhidden000001\"", "DATA-MENTION=ZQXJhidden000001", "data-mention=' ZQXJhidden000001 '",
    "title=\"a > b\" data-mention=\"ZQXJhidden000001\""};

inline void node(std::string& out, bool secret, int depth, Choices& c) {
  unsigned kind = depth > 6 ? 0 : c.next(15);
  switch (kind) {
    case 0: text(out, secret, c); return;
    case 1:
    case 2: {  // an element, secret or not
      bool is_secret = kind == 2;
      std::string name = names[c.next(7)];
      out += "<" + name;
      if (is_secret) out += std::string(" ") + secret_classes[c.next(6)];
      if (c.next(2)) out += std::string(" title=\"a > ") + tricky_text[c.next(7)] + "\"";
      out += c.next(4) == 0 ? " />" : ">";  // a non-void element written self-closing still opens
      children(out, secret || is_secret, depth, c);
      out += "</" + name + ">";
      return;
    }
    case 3:  // a comment holding closing tags
      out += "<!-- ";
      out += tricky_text[c.next(7)];
      if (secret) out += marker;
      out += " -->";
      return;
    case 4: {  // a raw-text element holding closing tags
      std::string name = raw_names[c.next(10)];
      out += "<" + name + ">";
      out += tricky_text[c.next(7)];
      if (secret) out += marker;
      out += "</" + name + ">";
      return;
    }
    case 5:  // a bogus comment, CDATA or processing instruction holding a closing tag without '>'
      out += std::string(c.next(2) ? "<![CDATA[" : "<?x ") + "</div " + (secret ? std::string(marker) : "") + ">";
      return;
    case 6:  // void elements, a secret one and a hidden mention among them
      switch (c.next(3)) {
        case 0: out += "<br>"; return;
        case 1: out += "<img class=secret src=x>"; return;
        default: out += "<img data-mention=ZQXJhidden000001 alt=ZQXJ>"; return;
      }
    case 7:
      out += "&lt;/div&gt;";
      if (secret) out += marker;
      return;
    case 8: {  // a table cell or an object, in which an end tag of an element opened outside is ignored
      bool table = c.next(2);
      out += table ? "<table><tr><td>" : "<object>";
      out += tricky_text[c.next(7)];
      children(out, secret, depth, c);
      out += table ? "</td></tr></table>" : "</object>";
      return;
    }
    case 9: {  // a mention, of a hidden document or of one the player sees
      bool hidden = c.next(2);
      std::string name = names[c.next(7)];
      out += "<" + name + " ";
      out += hidden ? hidden_mention_attributes[c.next(4)] : "data-mention=\"Shown00000000001\"";
      out += c.next(4) == 0 ? " />" : ">";
      children(out, secret || hidden, depth, c);
      out += "</" + name + ">";
      return;
    }
    case 10: reference(out, secret, c); return;
    case 13: escaped_script(out, c); return;
    case 11:
    case 12: {  // a coded block (the player has decoded part of "b1") or a passage in a language the player lacks
      const char* open = kind == 11 ? "<p data-code=\"b1\">" : "<span data-lang=\"elvish\">";
      out += open;
      children(out, secret, depth, c);
      out += kind == 11 ? "</p>" : "</span>";
      return;
    }
    default: {  // a secret section left open: the rest of the text belongs to it
      if (depth > 0 || c.next(4) != 0) return text(out, secret, c);
      out += "<div class=secret>";
      while (!c.done()) node(out, true, depth + 1, c);
      if (c.next(2)) out += "<section class=\"secret\" title=\"" + std::string(marker);  // cut off at the end
      return;
    }
  }
}

inline std::size_t count(std::string_view text, std::string_view word) {
  std::size_t found = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++found;
  return found;
}

// A whole text: a visible paragraph, then nodes as long as the choices last.
inline std::string marked_html(Choices& choices) {
  std::string html = "<p>start</p>";
  while (!choices.done()) node(html, false, 0, choices);
  return html;
}

// Runs one input: the first byte chooses the mode. Even, the rest is raw text for `raw`; odd,
// the rest is choices for marked markup, whose text `built` gets.
template <class Raw, class Built>
void run_input(const std::uint8_t* data, std::size_t size, Raw&& raw, Built&& built) {
  if (size == 0) return;
  if (data[0] % 2 == 0) return raw(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  Choices choices{data + 1, size - 1};
  built(marked_html(choices));
}

}  // namespace marked_markup
