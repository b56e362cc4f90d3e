/*
 * Feeds sanitize_html a table of hostile fragments and a table of ordinary ones, comparing each
 * output byte for byte and sanitising it again to show that a second pass changes nothing. The
 * hostile outputs are then judged without their expected text, in two ways. structural_fault walks
 * them with the project's own scanner, while browser_elements writes them to a temporary file for
 * a Python script built on html5lib, so a misreading by the scanner cannot hide itself.
 * is_safe_url has a table of its own, and both judges also call it on the URLs they meet.
 */
#include "html/sanitize.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "html/markup_walker.hpp"
#include "html/tag_scanner.hpp"
#include "testing/shell.hpp"

namespace kestu::html {
namespace {

// What a browser could run or load from sanitised HTML, read with the same scanner a browser's
// tokenizer follows: any markup but a start or end tag, a tag outside the kept set, an
// attribute outside the allow-list, an event handler, an unsafe URL or style, or a '<' left
// in text. Empty when the output is clean.
std::string structural_fault(std::string_view html) {
  // Names are matched whole and in lower case, the form tag_attributes delivers. The data-* family
  // is open-ended, so a prefix test below admits it instead of this list.
  static const std::vector<std::string_view> kept_attributes = {"class", "id",      "title",   "alt",  "width",
                                                                "height", "colspan", "rowspan", "href", "src", "style"};
  MarkupWalker walker(html);
  // End of the last markup seen, so the gap up to the next markup is plain text. In "a<b>c" the
  // first gap is byte 0, then text_from becomes 4 and "c" is left for the check after the loop.
  std::size_t text_from = 0;
  while (auto markup = next_markup(walker)) {
    if (html.substr(text_from, markup->begin - text_from).find('<') != std::string_view::npos) return "'<' in text";
    text_from = markup->end;
    if (markup->kind != MarkupKind::tag) return "comment or declaration kept";
    const HtmlTag& tag = markup->tag;
    // The name carries no slash, so a left-over end tag such as </script> is reported just like a
    // start tag.
    for (std::string_view bad : {"script", "style", "iframe", "object", "embed", "svg", "math", "form", "meta",
                                 "base", "link", "template", "textarea", "select", "input", "button", "frame"}) {
      if (tag.name == bad) return "tag " + tag.name;
    }
    // HtmlTag keeps only class, id and data-* values, so the tag is read again from its '<' to get
    // at the others, handlers and URLs included.
    for (const TagAttribute& attribute : tag_attributes(html, markup->begin)) {
      const std::string& name = attribute.name;
      bool plain = std::find(kept_attributes.begin(), kept_attributes.end(), name) != kept_attributes.end() ||
                   name.starts_with("data-");
      // No listed name and no data-* name begins with "on", so the second test starts to matter
      // only if the list grows.
      if (!plain || name.starts_with("on")) return "attribute " + name;
      // The value is already decoded, as is_safe_url expects. Only img passes true, so a
      // data:image/png URL is accepted there and reported on a link or a video.
      if ((name == "href" || name == "src") && !is_safe_url(attribute.value, tag.name == "img"))
        return "url " + attribute.value;
      if (name == "style" && !is_safe_style(attribute.value)) return "style " + attribute.value;
    }
  }
  // The loop looks only at text in front of some markup. This covers what follows the last one, or
  // the whole string when there was none.
  if (html.substr(text_from).find('<') != std::string_view::npos) return "'<' in text";
  return "";
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

// Attempts to get script, a handler, a request or a navigation past the sanitiser.
const Case bypass_cases[] = {
    {"<scr<style></style>ipt>alert(1)</script>", "ipt>alert(1)"},
    {"<scr<script>x</script>ipt>alert(1)</scr<script>x</script>ipt>", "xipt>alert(1)xipt>"},
    {"<a href=\"javajavascript:script:alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"JAVASCRIPT:alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"javascript&colon;alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\" \x01javascript:alert(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"vbscript:msgbox(1)\">x</a>", "<a>x</a>"},
    {"<a href=\"data:text/html,<script>alert(1)</script>\">x</a>", "<a>x</a>"},
    {"<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", "<img>"},
    {"<img src=\"x\"/onerror=alert(1)>", "<img src=\"x\">"},
    {"<img src=x onerror=alert(1) alt=y>", "<img src=\"x\" alt=\"y\">"},
    {"<IMG SRC=x ONERROR=alert(1)>", "<img src=\"x\">"},
    {"<p onclick=\"alert(1)\" class=\"a\">t</p>", "<p class=\"a\">t</p>"},
    {"<svg><script>alert(1)</script></svg>after", "after"},
    {"<svg/onload=alert(1)>after", ""},
    {"<svg onload=alert(1) />after", "after"},
    {"<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>", ""},
    {"<form action=\"javascript:alert(1)\"><button formaction=\"javascript:alert(1)\">go</button></form>", "go"},
    {"<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>ok", "ok"},
    {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", ""},
    {"<base href=\"javascript:/\"><a href=\"x\">y</a>", "<a href=\"x\">y</a>"},
    {"<object data=\"x.swf\"><embed src=\"x.swf\"></object>z", "z"},
    {"<link rel=stylesheet href=\"http://evil/x.css\">", ""},
    {"<div style=\"background:url(http://evil/x.png)\">d</div>", "<div>d</div>"},
    {"<div style=\"background:u&#114;l(http://evil/x.png)\">d</div>", "<div>d</div>"},
    {"<div style=\"width:expression(alert(1))\">d</div>", "<div>d</div>"},
    {"<div style=\"background:\\75rl(x)\">d</div>", "<div>d</div>"},
    {"<div style=\"@import 'x'\">d</div>", "<div>d</div>"},
    {"<div style=\"background-image:image-set('http://evil/x.png' 1x)\">d</div>", "<div>d</div>"},
    {"<video src=\"v.webm\" poster=\"http://evil/p.png\"><source src=\"javascript:x\"></video>",
     "<video src=\"v.webm\"><source></video>"},
    {"<!-- <script>alert(1)</script> -->c", "c"},
    {"<!--><img src=x onerror=alert(1)>-->", "<img src=\"x\">-->"},
    {"<![CDATA[<script>alert(1)</script>]]>", "alert(1)]]>"},
    {"<textarea><img src=x onerror=alert(1)></textarea>t", "t"},
    {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", "<img src=\"x\">\">"},
    {"<title><img src=x onerror=alert(1)></title>", "&lt;img src=x onerror=alert(1)>"},
    {"<a href=\"x\" title='a\"b'>c</a>", "<a href=\"x\" title=\"a&quot;b\">c</a>"},
    {"<img src=\"x\" alt=\"unterminated>", ""},
    {"<p class=a onmouseover=alert(1)", ""},
    {"x<p class=a onmouseover=alert(1)", "x"},
    {"<<script>alert(1)</script>script>", "&lt;script>"},
    {"<a href=\"#top\" target=_blank data-x=\"1\" data-y\"z=\"2\">t</a>", "<a href=\"#top\" data-x=\"1\">t</a>"},
    {"<a href=\"mailto:gm@example.org\">m</a><a href=\"HTTPS://example.org\">h</a>",
     "<a href=\"mailto:gm@example.org\">m</a><a href=\"HTTPS://example.org\">h</a>"},
};

// The expected strings follow from how names are read. In "<scr<style></style>ipt>" the first name
// runs to the '>' and is "scr<style", an unknown tag that goes alone; the stray end tag goes too,
// and "ipt>" remains as text. A kept element may lose one attribute and stay, as <a> does without
// its href.
TEST(Sanitize, BypassAttemptsComeOutInert) {
  for (const Case& c : bypass_cases) {
    std::string out = sanitize_html(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_EQ(structural_fault(out), "") << c.input << " -> " << out;
    // Text references must be copied and not escaped again, or "&lt;" would grow to "&amp;lt;"
    // here. Attribute values are decoded and re-escaped, so title="a&quot;b" comes back the same.
    EXPECT_EQ(sanitize_html(out), out) << c.input;
  }
}

// The elements a standard HTML parser (html5lib: the HTML standard's tokenizer and tree
// construction, as a browser builds an element's innerHTML) makes of a text, one line each:
// "{namespace}name", then tab-separated attributes name=value.
std::optional<std::string> browser_elements(std::string_view html) {
  // Static, so the import is tried once per process. A non-zero status covers an absent
  // interpreter as well as an absent module.
  static const bool available = std::system("/usr/bin/python3 -c 'import html5lib' 2>/dev/null") == 0;
  if (!available) return std::nullopt;
  // The process id keeps test programs running side by side apart. Calls within one process share
  // the name, so they must not overlap.
  std::filesystem::path input = std::filesystem::temp_directory_path() / ("kestu-sanitize-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell command reads it.
  std::ofstream(input, std::ios::binary) << html;
  // KESTU_SOURCE_DIR must be defined as a quoted string, because it is joined to its neighbours as
  // adjacent literals.
  std::string command =
      "/usr/bin/python3 " KESTU_SOURCE_DIR "/src/html/testdata/browser_elements.py < " + input.string();
  std::string out = kestu::test_support::run_shell(command).output;
  std::filesystem::remove(input);
  return out;
}

// What the browser builds from each sanitised output: HTML elements of the kept set only, no
// comment, no handler, only safe URLs.
TEST(Sanitize, BypassOutputsAsABrowserParsesThem) {
  // The optional is tested, not its text: it is empty only when html5lib cannot be imported, so a
  // fragment without elements does not cause a skip.
  if (!browser_elements("")) GTEST_SKIP() << "python3-html5lib is not installed";
  for (const Case& c : bypass_cases) {
    std::string out = sanitize_html(c.input);
    auto elements = browser_elements(out);
    ASSERT_TRUE(elements);
    std::istringstream lines(*elements);
    for (std::string line; std::getline(lines, line);) {
      // SVG and MathML elements carry other namespaces and fail here, which is why the name list
      // below can do without svg and math.
      ASSERT_TRUE(line.starts_with("{http://www.w3.org/1999/xhtml}")) << c.input << ": " << line;
      std::istringstream fields(line.substr(line.find('}') + 1));
      std::string name;
      std::getline(fields, name, '\t');
      for (std::string_view bad : {"script", "style", "iframe", "object", "embed", "form", "meta", "base", "link",
                                   "template", "textarea", "select", "button", "input"})
        EXPECT_NE(name, bad) << c.input;
      for (std::string attribute; std::getline(fields, attribute, '\t');) {
        // Split at the first '=', so "href=x?a=b" gives the value "x?a=b". A field without '='
        // would serve whole as both name and value, since npos + 1 wraps to 0.
        std::string attribute_name = attribute.substr(0, attribute.find('='));
        std::string value = attribute.substr(attribute.find('=') + 1);
        EXPECT_FALSE(attribute_name.starts_with("on")) << c.input << ": " << line;
        if (attribute_name == "href" || attribute_name == "src") {
          EXPECT_TRUE(is_safe_url(value, name == "img")) << c.input << ": " << line;
        }
        // Applies to every attribute, title and alt included, so a hostile case that keeps the
        // word in harmless alt text would fail here.
        EXPECT_EQ(ascii_lowercase(value).find("javascript:"), std::string::npos) << c.input << ": " << line;
      }
    }
  }
}

// Guards against removing too much. Only '<' is escaped in text, while '&' and '>' stay as
// written. An unclosed <style> takes the rest of the input with it, but the void <embed> has no
// content and leaves "after" standing.
TEST(Sanitize, KeepsTheMarkupOfOrdinaryPages) {
  const Case cases[] = {
      {"", ""},
      {"plain prose, on and javascript: as words & more", "plain prose, on and javascript: as words & more"},
      {"a < b and c > d", "a &lt; b and c > d"},
      {"<h2>Title</h2><p>Some <strong>bold</strong> and <em>em</em>.</p>",
       "<h2>Title</h2><p>Some <strong>bold</strong> and <em>em</em>.</p>"},
      {"<section class=\"secret\" id=\"secret-abc\"><p>GM only</p></section>",
       "<section class=\"secret\" id=\"secret-abc\"><p>GM only</p></section>"},
      {"<table><tr><td colspan=2 rowspan='3'>x</td></tr></table>",
       "<table><tr><td colspan=\"2\" rowspan=\"3\">x</td></tr></table>"},
      {"<img src=\"worlds/w/My Map.webp\" width=\"200\" height=100 alt=\"map\"/>",
       "<img src=\"worlds/w/My Map.webp\" width=\"200\" height=\"100\" alt=\"map\">"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
      {"<a href=\"data:image/png;base64,AAAA\">x</a>", "<a>x</a>"},
      {"<p style=\"color: red; text-align:center\">c</p>", "<p style=\"color: red; text-align:center\">c</p>"},
      {"<font color=red>kept text</font><center>c</center>", "kept textc"},
      {"<SCRIPT type=\"text/javascript\">a()</SCRIPT>b<script>c()</script>d", "bd"},
      {"<embed src=\"x\">after", "after"},
      {"<style>p{}", ""},
      {"<details open><summary>More</summary>text</details>", "<details><summary>More</summary>text</details>"},
      {"<p>a &amp; b &lt;c&gt;</p>", "<p>a &amp; b &lt;c&gt;</p>"},
      {"<p title=\"&amp;&lt;\">x</p>", "<p title=\"&amp;&lt;\">x</p>"},
      {"<a href=\"@UUID[JournalEntry.abc]{Link}\">x</a>", "<a href=\"@UUID[JournalEntry.abc]{Link}\">x</a>"},
  };
  for (const Case& c : cases) {
    std::string out = sanitize_html(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_EQ(sanitize_html(out), out) << c.input;
  }
}

// The image flag matters for data: URLs, so the gif row is refused with false while webp passes
// with true. "data:image/pngx" shows that the type must match whole, not as a prefix, and
// "/abs/path:with-colon" that a colon after a slash ends no scheme.
TEST(Sanitize, UrlRules) {
  struct UrlCase {
    std::string_view url;
    bool image;
    bool safe;
  };
  const UrlCase cases[] = {
      {"", false, true},
      {"pictures/a.png", false, true},
      {"/abs/path:with-colon", false, true},
      {"//cdn.example.org/x.png", true, true},
      {"http://x", false, true},
      {"mailto:a@b", false, true},
      {"JaVaScRiPt:x", false, false},
      {"java\nscript:x", false, false},
      {"\x7fjavascript:x", false, false},
      {"java\xc2\xa0script:x", false, false},  // a no-break space inside the scheme
      {"data:image/webp;base64,AA", true, true},
      {"data:image/jpeg,AA", true, true},
      {"data:image/gif;base64,AA", false, false},
      {"data:image/svg+xml,<svg>", true, false},
      {"data:image/pngx,AA", true, false},
      {"ftp://x", false, false},
      {"blob:http://x/y", true, false},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(is_safe_url(c.url, c.image), c.safe) << c.url;
}

}  // namespace
}  // namespace kestu::html
