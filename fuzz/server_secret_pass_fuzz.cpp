// The passes that hide secrets from players, under random input.
//
// The first byte chooses the mode. Raw mode reads the rest as HTML: the secret and mention
// passes are idempotent (their output read
// again is unchanged). Built mode reads the rest as choices for generated markup in which
// every secret section's content holds a marker, written with the forms a browser's
// tokenizer reads differently from a naive reader (comments, raw-text elements, attributes
// holding '>', character references, self-closing forms, capitals, cut-off tags, end tags out of scope
// in a table cell); the marker
// must never survive the secret pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/richtext/hide_passes.hpp"

namespace {

using namespace kestu;

constexpr std::string_view marker = "ZQXJ";

struct Choices {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  unsigned next(unsigned range) { return at < size ? data[at++] % range : 0; }
  bool done() const { return at >= size; }
};

const char* const names[] = {"div", "span", "p", "section", "b", "DIV", "Span"};
const char* const raw_names[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                                 "noscript", "SCRIPT"};
const char* const secret_classes[] = {"class=\"secret\"", "CLASS=SECRET", "class=\"&#115;ecret\"",
                                      "class='x&Tab;secret'", "class=\"note Secret\" id=\"s\"", "Class=secret"};
const char* const tricky_text[] = {"</div>", "</span>", "</p>", "</section>", "<div>", "</b>", "&lt;/div&gt;"};

void text(std::string& out, bool secret, Choices& c) {
  out += secret ? marker : std::string_view("words ");
  if (c.next(3) == 0) out += " a &amp; b ";
}

void node(std::string& out, bool secret, int depth, Choices& c);

void children(std::string& out, bool secret, int depth, Choices& c) {
  unsigned count = c.next(4);
  for (unsigned i = 0; i < count && !c.done(); ++i) node(out, secret, depth + 1, c);
}

void node(std::string& out, bool secret, int depth, Choices& c) {
  unsigned kind = depth > 6 ? 0 : c.next(10);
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
    case 6:  // void elements, a secret one among them
      out += c.next(2) ? "<br>" : "<img class=secret src=x>";
      return;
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
    default: {  // a secret section left open: the rest of the text belongs to it
      if (depth > 0 || c.next(4) != 0) return text(out, secret, c);
      out += "<div class=secret>";
      while (!c.done()) node(out, true, depth + 1, c);
      if (c.next(2)) out += "<section class=\"secret\" title=\"" + std::string(marker);  // cut off at the end
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> none;
  const std::vector<std::string> revealed{"s"};
  if (data[0] % 2 == 0) {
    std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const auto* list : {&none, &revealed}) {
      auto once = server::secret_pass(html, *list);
      if (once && server::secret_pass(*once, *list)) std::abort();
    }
    const std::vector<std::string> hidden{"A", "B.C"};
    auto mentioned = server::mention_pass(html, hidden, "B");
    if (mentioned && server::mention_pass(*mentioned, hidden, "B")) std::abort();
    return 0;
  }
  Choices choices{data + 1, size - 1};
  std::string html = "<p>start</p>";
  while (!choices.done()) node(html, false, 0, choices);
  auto redacted = server::secret_pass(html, none);
  std::string_view seen = redacted ? std::string_view(*redacted) : std::string_view(html);
  if (seen.find(marker) != std::string_view::npos) {
    std::fprintf(stderr, "marker survived\ninput:  %s\noutput: %.*s\n", html.c_str(), static_cast<int>(seen.size()),
                 seen.data());
    std::abort();
  }
  return 0;
}
