#pragma once
// What a reader who does not know a language sees of a text in it: every word replaced by a
// made-up word of about its length, built from the language's syllables and written in its
// script. Only the words' lengths, capitals and places survive; the same text, language and
// seed always give the same words.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestu::server {

std::string made_up_words(std::string_view text, std::string_view language_id, std::uint64_t seed);

}  // namespace kestu::server
