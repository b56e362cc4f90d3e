#include "html/markup_walker.hpp"

#include <gtest/gtest.h>

namespace kestu::html {
namespace {

// The walk as a compact trace: tags as <name> or </name>, comments as C, hidden pieces as H.
std::string trace(std::string_view text) {
  MarkupWalker walker(text);
  std::string out;
  while (auto markup = next_markup(walker)) {
    if (!out.empty()) out += ' ';
    switch (markup->kind) {
      case MarkupKind::tag:
        out += markup->tag.closing ? "</" : "<";
        out += markup->tag.name + ">";
        break;
      case MarkupKind::comment: out += "C"; break;
      case MarkupKind::hidden: out += "H(" + std::string(text.substr(markup->begin, markup->end - markup->begin)) + ")"; break;
    }
  }
  return out;
}

TEST(MarkupWalker, ReadsMarkupAsABrowserTokenizerDoes) {
  struct Case {
    std::string_view name;
    std::string_view html;
    std::string_view trace;
  };
  const Case cases[] = {
      {"plain", "<p>a</p>", "<p> </p>"},
      {"comment hides a closing tag", "<div><!-- </div> --></div>", "<div> C </div>"},
      {"empty comments end at once", "<!--><b><!---><i>", "C <b> C <i>"},
      {"comment ended by --!>", "<!-- a --!><b>", "C <b>"},
      {"<!--!> does not end a comment", "<!--!><b>-->", "C"},
      {"unclosed comment runs to the end", "<div><!-- </div>", "<div> H(<!-- </div>)"},
      {"cdata is a bogus comment to the first >", "<![CDATA[</div>]]><b>", "H(<![CDATA[</div>) <b>"},
      {"processing instruction", "<?php </div> ?><b>", "H(<?php </div>) <b>"},
      {"doctype", "<!DOCTYPE html><b>", "H(<!DOCTYPE html>) <b>"},
      {"end tag without a letter", "</ div><b>", "H(</ div>) <b>"},
      {"empty end tag", "</><b>", "H(</>) <b>"},
      {"cut-off tag runs to the end", "<b><div class=\"secret\" id=\"a\"", "<b> H(<div class=\"secret\" id=\"a\")"},
      {"unclosed quote runs to the end", "<a title=\"</div>", "H(<a title=\"</div>)"},
      {"'<' before a digit or blank is text", "1 <2 < 3</b>", "</b>"},
      {"'</' at the end is text", "a</", ""},
      {"script is raw text", "<script>if (a</div>) x</script><b>", "<script> </script> <b>"},
      {"script end tag in capitals", "<script></div></SCRIPT ><b>", "<script> </script> <b>"},
      {"script escapes nest a script text", "<script><!--<script></script></div>--></script><b>",
       "<script> </script> <b>"},
      {"escaped script still ends at its end tag", "<script><!-- </script><b>", "<script> </script> <b>"},
      {"style", "<style></div></style >", "<style> </style>"},
      {"textarea", "<textarea></div><b></textarea>", "<textarea> </textarea>"},
      {"title", "<title></div></title>", "<title> </title>"},
      {"xmp iframe noembed noframes noscript",
       "<xmp></b></xmp><iframe></b></iframe><noembed></b></noembed><noframes></b></noframes><noscript></b></noscript>",
       "<xmp> </xmp> <iframe> </iframe> <noembed> </noembed> <noframes> </noframes> <noscript> </noscript>"},
      {"self-closing raw-text element still opens", "<textarea/></div></textarea>", "<textarea> </textarea>"},
      {"unclosed raw text runs to the end", "<textarea></div>", "<textarea>"},
      {"plaintext runs to the end", "<plaintext></plaintext></div>", "<plaintext>"},
      {"near-miss end tag is text", "<style></styles></style>", "<style> </style>"},
      {"raw-text end tag cut off", "<style>a</style", "<style>"},
      {"raw-text end tag with a cut-off attribute", "<style>a</style x=\"", "<style> H(</style x=\")"},
      {"attribute holding >", "<div title=\"a>b\"><b>", "<div> <b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.html), c.trace) << c.name;
}

}  // namespace
}  // namespace kestu::html
