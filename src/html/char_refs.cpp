#include "html/char_refs.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "shared/unicode.hpp"

namespace kestu::html {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Named references whose text is ASCII. A name ending without ';' is a legacy name, also
// recognised without its semicolon.
constexpr std::pair<std::string_view, std::string_view> ascii_named[] = {
    {"Tab;", "\t"},       {"NewLine;", "\n"},  {"excl;", "!"},       {"quot;", "\""},
    {"QUOT;", "\""},      {"quot", "\""},      {"QUOT", "\""},       {"num;", "#"},
    {"dollar;", "$"},     {"percnt;", "%"},    {"amp;", "&"},        {"AMP;", "&"},
    {"amp", "&"},         {"AMP", "&"},        {"apos;", "'"},       {"lpar;", "("},
    {"rpar;", ")"},       {"ast;", "*"},       {"midast;", "*"},     {"plus;", "+"},
    {"comma;", ","},      {"period;", "."},    {"sol;", "/"},        {"colon;", ":"},
    {"semi;", ";"},       {"lt;", "<"},        {"LT;", "<"},         {"lt", "<"},
    {"LT", "<"},          {"equals;", "="},    {"gt;", ">"},         {"GT;", ">"},
    {"gt", ">"},          {"GT", ">"},         {"quest;", "?"},      {"commat;", "@"},
    {"lsqb;", "["},       {"lbrack;", "["},    {"bsol;", "\\"},      {"rsqb;", "]"},
    {"rbrack;", "]"},     {"Hat;", "^"},       {"lowbar;", "_"},     {"UnderBar;", "_"},
    {"grave;", "`"},      {"DiacriticalGrave;", "`"}, {"lcub;", "{"}, {"lbrace;", "{"},
    {"verbar;", "|"},     {"vert;", "|"},      {"VerticalLine;", "|"}, {"rcub;", "}"},
    {"rbrace;", "}"},     {"fjlig;", "fj"},
};

// Windows-1252 meanings the HTML standard gives numeric references in 0x80–0x9F.
char32_t c1_replacement(char32_t c) {
  static constexpr std::array<char32_t, 32> table = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return table[c - 0x80];
}

// A numeric reference starting at raw[i] == '&' (raw[i + 1] == '#'); answers the index after
// it, or i when no digits follow (the text then stays literal).
std::size_t numeric_reference(std::string_view raw, std::size_t i, std::string& out) {
  std::size_t p = i + 2;
  bool hex = p < raw.size() && (raw[p] == 'x' || raw[p] == 'X');
  if (hex) ++p;
  std::uint32_t value = 0;
  std::size_t digits_start = p;
  for (; p < raw.size(); ++p) {
    char c = raw[p];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    if (value > 0x10FFFF) value = 0x110000;  // stays out of range however many digits follow
  }
  if (p == digits_start) return i;
  if (p < raw.size() && raw[p] == ';') ++p;
  char32_t c = value;
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  else if (c >= 0x80 && c <= 0x9F) c = c1_replacement(c);
  shared::append_utf8(out, c);
  return p;
}

// A named reference at raw[i] == '&'; answers the index after it, or i when it stays literal.
std::size_t named_reference(std::string_view raw, std::size_t i, std::string& out) {
  std::string_view rest = raw.substr(i + 1);
  std::pair<std::string_view, std::string_view> best{};
  for (const auto& entry : ascii_named) {
    if (rest.starts_with(entry.first) && entry.first.size() > best.first.size()) best = entry;
  }
  if (best.first.empty()) return i;
  if (!best.first.ends_with(';')) {
    std::size_t after = i + 1 + best.first.size();
    // Inside an attribute a legacy name before a letter, digit or '=' is not a reference.
    if (after < raw.size() && (is_ascii_alnum(raw[after]) || raw[after] == '=')) return i;
  }
  out += best.second;
  return i + 1 + best.first.size();
}

}  // namespace

std::string decode_attribute_value(std::string_view raw) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, amp));
  std::size_t i = amp;
  while (i < raw.size()) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    std::size_t next = (i + 1 < raw.size() && raw[i + 1] == '#') ? numeric_reference(raw, i, out)
                                                                  : named_reference(raw, i, out);
    if (next == i) {
      out += '&';
      ++i;
    } else {
      i = next;
    }
  }
  return out;
}

}  // namespace kestu::html
