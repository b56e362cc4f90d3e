#pragma once
// Walks HTML the way a browser's tokenizer does, one piece of markup at a time. Everything
// between two pieces is text. Comments, bogus comments and the contents of raw-text elements
// are read as units, so a tag-like sequence inside them is never taken for a tag: a
// `</div>` inside `<!-- -->`, inside a script or inside a textarea ends nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "html/tag_scanner.hpp"

namespace kestu::html {

enum class MarkupKind {
  tag,      // a start or end tag, in `tag`
  comment,  // a comment closed as written ("<!-- … -->")
  // What a browser reads and never shows, and which can neither open nor close an element:
  // an unclosed comment, a bogus comment ("<!…>", "<?…>", "</" and no letter), a CDATA
  // section or doctype (both bogus comments in HTML content), "</>", and a tag that the end
  // of the text cuts off (which runs to the end).
  hidden,
};

struct Markup {
  MarkupKind kind = MarkupKind::tag;
  std::size_t begin = 0;  // the '<'
  std::size_t end = 0;    // just after the piece
  HtmlTag tag;            // for MarkupKind::tag
};

struct MarkupWalker {
  std::string_view text;
  std::size_t pos = 0;
  // Set after the start tag of a raw-text or escapable raw-text element: its content is text
  // up to its own end tag.
  std::string raw_text_element;

  explicit MarkupWalker(std::string_view html, std::size_t from = 0) : text(html), pos(from) {}
};

// The next piece at or after the walker's position, or nothing when only text is left.
std::optional<Markup> next_markup(MarkupWalker& walker);

// An element whose extent a pass is finding: same-named tags are counted until an end tag
// balances its start tag. Void elements neither open nor close a level. Inside a table, a
// cell, a caption, an object, an applet, a marquee or a template a browser ignores an end
// tag whose element was opened outside it, so such elements bound the count.
struct OpenElement {
  std::string name;
  std::size_t depth = 1;
  // Open bounding elements, innermost last, each with the same-named elements opened in it.
  std::vector<std::pair<std::string, std::size_t>> bounds;

  // Counts the tag; true when it ends the element.
  bool ends_at(const HtmlTag& tag);
};

bool is_scope_bound_name(std::string_view lower_name);

// The secret sections open at one point of a walk, outermost first. This is the one reading
// of their extent for every pass that decides what a reader sees of a text: the secret pass
// withholds what lies inside a section it does not reveal, the link index records the
// sections around each link, and a link the index finds inside a withheld section is the
// very link the secret pass removes. Each section ends at the tag its own OpenElement ends
// at; a section's end ends every section opened inside it, as a browser's end tag closes the
// elements still open inside the one it closes.
struct SecretSection {
  OpenElement element;
  std::optional<std::string> id;
};

struct SecretSections {
  std::vector<SecretSection> open;

  // Counts the tag against every open section. When it ends one, that section and every
  // section opened inside it close, and the result is the first closed one's index. Then a
  // start tag of a secret section that is not void opens one. Nothing when no section ended.
  std::optional<std::size_t> step(const HtmlTag& tag);
};

// How far script data is escaped at a point between its tokens. A "<!--" escapes it; in the
// escape, a "<script" opens a nested script text, in which "</script>" leaves only the nesting;
// a "-->" ends both. Only outside a nested text does "</script>" end the element. A pass that
// replaces text inside a script must leave the escape as the text it replaced did, or the
// element ends elsewhere and what follows reads otherwise.
enum class ScriptEscape : unsigned char { none, escaped, nested };

// Script data read forward, as a browser reads it to find the element's end.
struct ScriptDataReader {
  explicit ScriptDataReader(std::string_view html, std::size_t from, ScriptEscape start = ScriptEscape::none);

  // The '<' of the element's end tag, or npos when the text ends first.
  std::size_t find_end();
  // The escape at `index`: a point at or after the last one asked for, before the end tag,
  // that no token spans (a '@' and the byte after a ']' or '}' are such points).
  ScriptEscape escape_at(std::size_t index);

 private:
  enum class State : unsigned char {
    data, escaped, escaped_dash, escaped_dash_dash, nested, nested_dash, nested_dash_dash
  };
  // Reads one token; false, without moving, at the end tag.
  bool step();

  std::string_view text;
  std::size_t pos;
  State state;
};

// The escape after `written`, read from `start` in script data.
ScriptEscape script_escape_after(ScriptEscape start, std::string_view written);
// Script data that takes the escape from `from` to `to`, written between tokens; empty when
// they are the same.
std::string_view script_escape_change(ScriptEscape from, ScriptEscape to);

// script, style, textarea, title, xmp, iframe, noembed, noframes, noscript (read with
// scripting on, as the client runs) and plaintext (whose content runs to the end).
bool is_raw_text_element_name(std::string_view lower_name);

}  // namespace kestu::html
