/*
 * Walks the text once, copying what is not a letter or digit and replacing each run of letters and
 * digits with a word built from random syllables. One generator, started from the seed, serves all
 * words in order, so a word depends on the lengths of those before it. Capitals apply only to
 * languages without a script.
 */
#include "server/richtext/made_up_words.hpp"

#include "server/richtext/languages.hpp"
#include "shared/hash.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

// An empty list gives null and draws no number from the generator.
const std::string* pick(const std::vector<std::string>& list, shared::SplitMix64& rng) {
  if (list.empty()) return nullptr;
  return &list[rng.next() % list.size()];
}

std::string build_word(std::size_t letters, const Sounds& sounds, shared::SplitMix64& rng) {
  std::string word;
  bool first = true;
  while (word.size() < letters) {
    if (first) {
      // Three words in four try to start with an onset; later syllables always try one.
      if (rng.next() % 4 != 0) {
        if (const auto* onset = pick(sounds.onsets, rng)) word += *onset;
      }
      first = false;
    } else if (const auto* onset = pick(sounds.onsets, rng)) {
      word += *onset;
    }
    if (const auto* vowel = pick(sounds.vowels, rng)) word += *vowel;
    // A word that is already long enough tries for a coda, otherwise one syllable in three does,
    // so the result can overshoot.
    bool coda = word.size() >= letters || rng.next() % 3 == 0;
    if (coda) {
      if (const auto* ending = pick(sounds.codas, rng)) word += *ending;
    }
  }
  return word;
}

}  // namespace

std::string made_up_words(std::string_view text, std::string_view language_id, std::uint64_t seed) {
  const Sounds& sounds = language_sounds(language_id);
  const std::vector<std::string>* glyphs = nullptr;
  if (const Language* language = language_by_id(language_id); language && language->script) {
    glyphs = script_glyphs(*language->script);
  }
  shared::SplitMix64 rng{seed};
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t start = offset;
    char32_t c = shared::next_scalar(text, offset);
    if (!shared::is_alphanumeric(c)) {
      out.append(text.substr(start, offset - start));
      continue;
    }
    bool capital = shared::is_uppercase(c);
    std::size_t letters = 1;
    std::size_t word_end = offset;
    while (word_end < text.size()) {
      std::size_t next = word_end;
      if (!shared::is_alphanumeric(shared::next_scalar(text, next))) break;
      word_end = next;
      ++letters;
    }
    offset = word_end;
    // The overshoot is cut: one or two letters allow three bytes, six letters allow seven.
    std::string word = build_word(letters, sounds, rng);
    // Sound sets are Latin letters (and an apostrophe): bytes are characters here.
    word.resize(std::min(word.size(), letters < 3 ? std::size_t{3} : letters + 1));
    if (glyphs) {
      for (char letter : word) {
        if (letter >= 'a' && letter <= 'z') out += (*glyphs)[static_cast<std::size_t>(letter - 'a')];
        else out += letter;
      }
    } else if (capital && !word.empty()) {
      out += shared::upper_first(word);
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace kestu::server
