#pragma once
// How one coded block looks to a reader who has not fully decoded it: paragraphs in which
// each word is shown or replaced by sigils, chosen by a seed made of the entry's and the
// block's ids, so every send gives the same picture and more decoding shows more words.

#include <string>
#include <string_view>
#include <vector>

#include "server/richtext/codes.hpp"

namespace kestu::server {

struct CodedToken {
  std::string text;
  bool word = false;
  bool key = false;
};
using CodedParagraph = std::vector<CodedToken>;

// Appends the block's content as the reader sees it, then its closing tag.
void encode_coded_text(const std::vector<CodeProgress>& progress, std::string_view entry_id,
                       const CodedElement& element, std::string_view content, std::string& out);

// Appends the words and gaps of a run of text (character references decoded) to the last paragraph.
void split_coded_words(std::vector<CodedParagraph>& paragraphs, std::string_view run, bool key);

}  // namespace kestu::server
