/*
 * Turns a coded block into plain paragraphs of words and sigils. The markup is walked once to
 * collect tokens, the ordinary words are shuffled by the seed, and the first share of that order,
 * set by the reader's percent, is shown. Key words stay out of the shuffle and appear together at
 * a threshold taken from the ladder. Words are numbered the same way while collecting and while
 * writing, and both loops must keep that order.
 */
#include "server/richtext/puzzle_script.hpp"

#include <algorithm>
#include <utility>

#include "html/escape.hpp"
#include "html/markup_walker.hpp"
#include "server/richtext/foreign_text.hpp"
#include "server/richtext/languages.hpp"
#include "shared/hash.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

constexpr std::size_t max_sigils = 24;
// Keeps the key threshold below 100, so a ladder ending in 100 still shows its key words before
// the block is fully decoded.
constexpr unsigned roll_percent_cap = 95;

// 93 symbols outside ASCII, three bytes each in UTF-8, from several blocks.
const std::vector<std::string>& default_sigils() {
  static const std::vector<std::string> sigils = [] {
    constexpr std::pair<char32_t, int> ranges[] = {
        {0x16A0, 20},  // runic
        {0x1681, 15},  // Ogham
        {0x2C00, 15},  // Glagolitic
        {0x2D30, 15},  // Tifinagh
        {0x2648, 12},  // astrological signs
        {0x2300, 8},   // technical
        {0x25A0, 8},   // geometric shapes
    };
    std::vector<std::string> out;
    for (auto [first, count] : ranges) {
      for (int i = 0; i < count; ++i) {
        std::string glyph;
        shared::append_utf8(glyph, first + static_cast<char32_t>(i));
        out.push_back(std::move(glyph));
      }
    }
    return out;
  }();
  return sigils;
}

// Falls back to the default sigils when the element names no script, an unknown language or a
// language written in Latin letters.
const std::vector<std::string>& glyph_table(const CodedElement& element) {
  if (element.script) {
    if (const Language* language = language_by_id(*element.script); language && language->script) {
      if (const auto* glyphs = script_glyphs(*language->script)) return *glyphs;
    }
  }
  return default_sigils();
}

// Steps of 20, 60 and 100 give 95; an empty ladder gives 1, so any progress at all shows the key
// words.
unsigned key_threshold(const DecodeLadder& ladder) {
  unsigned highest = 1;
  for (const auto& step : ladder) highest = std::max(highest, std::min(step.percent, roll_percent_cap));
  return highest;
}

bool is_word_character(char32_t c) { return shared::is_alphanumeric(c); }

// The words of a block are written without the tags that stood between them, so an '@' goes
// out as a character reference: a content link the tags broke stays broken, and one whose
// words are shown in part never points at the wrong document.
void append_coded_punctuation(std::string& out, std::string_view text) {
  // The reference is added between escaped pieces, because escaping it too would turn its
  // ampersand into text.
  std::size_t start = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', start)) {
    html::append_escaped_text(out, text.substr(start, at - start));
    out += "&#64;";
    start = at + 1;
  }
  html::append_escaped_text(out, text.substr(start));
}

}  // namespace

// Needs at least one paragraph in the list. "Hi, you" becomes the word "Hi", the gap ", " and the
// word "you". Each run is split on its own, so a word with a tag in its middle counts as two
// words.
void split_coded_words(std::vector<CodedParagraph>& paragraphs, std::string_view run, bool key) {
  std::string text = unescape_html(run);
  CodedParagraph& paragraph = paragraphs.back();
  std::size_t offset = 0;
  std::size_t token_start = 0;
  bool in_word = false;
  auto flush = [&](std::size_t end) {
    if (end > token_start) paragraph.push_back({text.substr(token_start, end - token_start), in_word, in_word && key});
    token_start = end;
  };
  while (offset < text.size()) {
    std::size_t start = offset;
    bool word = is_word_character(shared::next_scalar(text, offset));
    if (start == 0) in_word = word;
    if (word != in_word) {
      flush(start);
      in_word = word;
    }
  }
  flush(text.size());
}

void encode_coded_text(const std::vector<CodeProgress>& progress, std::string_view entry_id,
                       const CodedElement& element, std::string_view content, std::string& out) {
  unsigned percent = progress_percent(progress, element.block);
  // A fully decoded block keeps its markup; below that, the tags inside are dropped and only
  // paragraphs remain.
  if (percent >= 100) {
    out += content;
    out += "</" + element.name + ">";
    return;
  }
  // The zero byte after each id keeps the pairs "ab", "c" and "a", "bc" from hashing the same
  // bytes.
  std::uint64_t seed = shared::fnv1a_64(std::string_view("\0", 1), shared::fnv1a_64(element.block,
                                        shared::fnv1a_64(std::string_view("\0", 1), shared::fnv1a_64(entry_id))));
  const std::vector<std::string>& glyphs = glyph_table(element);

  std::vector<CodedParagraph> paragraphs(1);
  std::optional<html::OpenElement> key;  // an open code-key element
  html::MarkupWalker walker(content);
  std::size_t text_start = 0;
  while (auto markup = html::next_markup(walker)) {
    split_coded_words(paragraphs, content.substr(text_start, markup->begin - text_start), key.has_value());
    text_start = markup->end;
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    if (!key) {
      // A void element has no closing tag, so taking one as a key would leave the key open to the
      // end of the block.
      if (!tag.closing && !html::is_void_element(tag) && tag.class_name &&
          html::class_has_token(*tag.class_name, "code-key")) {
        key = html::OpenElement{tag.name, 1, {}};
      }
    } else if (key->ends_at(tag)) {
      key.reset();
    }
    // Opening and closing tags both start a paragraph, which leaves empty ones between blocks;
    // those without a word are erased below.
    if (is_paragraph_break(tag.name)) paragraphs.emplace_back();
  }
  split_coded_words(paragraphs, content.substr(text_start), key.has_value());
  std::erase_if(paragraphs, [](const CodedParagraph& paragraph) {
    return std::none_of(paragraph.begin(), paragraph.end(), [](const CodedToken& token) { return token.word; });
  });

  std::vector<std::size_t> ordinary;  // word numbers of the ordinary words
  std::size_t word_count = 0;
  for (const auto& paragraph : paragraphs) {
    for (const auto& token : paragraph) {
      if (!token.word) continue;
      if (!token.key) ordinary.push_back(word_count);
      ++word_count;
    }
  }
  std::size_t n = ordinary.size();
  // With no ordinary words, n - 1 would wrap around to a huge index.
  if (n >= 2) {
    shared::SplitMix64 rng{seed};
    // The shuffle does not depend on the percent. A higher percent only takes a longer front part
    // of the same order, so words once shown stay shown while the content is unchanged.
    for (std::size_t i = n - 1; i >= 1; --i) std::swap(ordinary[i], ordinary[rng.next() % (i + 1)]);
  }
  std::vector<bool> shown(word_count, false);
  // Rounds down: 7 words at 50 percent show 3.
  std::size_t shown_count = n * percent / 100;
  for (std::size_t i = 0; i < shown_count; ++i) shown[ordinary[i]] = true;
  bool keys_shown = percent >= key_threshold(element.ladder);

  std::size_t number = 0;
  for (const auto& paragraph : paragraphs) {
    out += "<p>";
    for (const auto& token : paragraph) {
      if (!token.word) {
        append_coded_punctuation(out, token.text);
        continue;
      }
      // Shown words take a number too, so a word's sigils do not change when others are revealed.
      std::size_t i = number++;
      if (shown[i] || (token.key && keys_shown)) {
        html::append_escaped_text(out, token.text);
        continue;
      }
      // Each hidden word has its own generator. The + 1 keeps the first word from starting at the
      // bare seed, which the shuffle already uses.
      shared::SplitMix64 rng{seed ^ ((i + 1) * shared::splitmix64_increment)};
      std::size_t r = rng.next() % 3;
      std::size_t length = shared::count_scalars(token.text);
      // The sigil count is within one of the word's length, so 5 characters give 4 to 6. One
      // character with r at 0 would give none and gets one instead.
      std::size_t sigils = length + r < 2 ? 1 : std::min(length + r - 1, max_sigils);
      out += "<span class=\"sigils\">";
      for (std::size_t k = 0; k < sigils; ++k) out += glyphs[rng.next() % glyphs.size()];
      out += "</span>";
    }
    out += "</p>";
  }
  out += "</" + element.name + ">";
}

}  // namespace kestu::server
