/*
 * Turns stored text with coded blocks into the copy one reader receives, and looks up a block's DC
 * and ladder. A reader's progress is first extracted from the document data, then rendering walks
 * the markup once, rebuilds each block's opening tag and hands its content to encode_coded_text.
 * The numeric parsers return nothing on malformed input, which leaves a DC unset and drops a
 * ladder step. Rendering returns nothing when no block was rewritten.
 */
#include "server/richtext/codes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "html/markup_walker.hpp"
#include "server/richtext/foreign_text.hpp"
#include "server/richtext/puzzle_script.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

constexpr std::size_t max_ladder_steps = 10;
constexpr std::size_t max_clean_characters = 200;

// Optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // A negative magnitude may reach 2^63, one more than a positive one, so the smallest 64-bit
    // value parses. The unsigned subtraction below wraps to its bit pattern without signed
    // overflow.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Accepts 0 to 255 in at most three digits and caps the result at 100: "200" gives 100, while
// "300" and "0100" are rejected. The length limit also keeps the sum from overflowing.
std::optional<unsigned> parse_percent(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return std::min(value, 100u);
}

// Out-of-range numbers are clamped, so "5000" becomes 999, but a missing or malformed value such
// as "12.5" gives no DC.
std::optional<std::int64_t> parse_dc(const std::string* text) {
  if (!text) return std::nullopt;
  auto value = parse_signed(shared::trim_white_space(*text));
  if (!value) return std::nullopt;
  return std::clamp<std::int64_t>(*value, -99, 999);
}

// Empty both for a tag without data-code and for a blank one, so a caller that must tell them
// apart checks the attribute itself.
std::string block_id_of(const html::HtmlTag& tag) {
  const std::string* code = tag.data_value("data-code");
  return code ? std::string(shared::trim_white_space(*code)) : std::string();
}

}  // namespace

const DecodeLadder& default_ladder() {
  static const DecodeLadder ladder = {{-4, 25}, {0, 50}, {5, 75}, {10, 90}};
  return ladder;
}

// Bad pieces are skipped and do not count towards the ten steps, so "0:40, x:50, 8:100" yields
// two. Reading stops at the tenth good step, before sorting, so later pieces are lost even if
// their margins are lower. The default ladder stands in when no step survives.
DecodeLadder parse_ladder(const std::string* text) {
  if (!text) return default_ladder();
  DecodeLadder steps;
  std::string_view rest = *text;
  while (steps.size() < max_ladder_steps) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      auto margin = parse_signed(shared::trim_white_space(piece.substr(0, colon)));
      auto percent = parse_percent(shared::trim_white_space(piece.substr(colon + 1)));
      if (margin && percent) steps.push_back({std::clamp<std::int64_t>(*margin, -99, 99), *percent});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (steps.empty()) return default_ladder();
  // Clamping can make margins equal, as with 500 and 99; a stable sort keeps such steps in written
  // order.
  std::stable_sort(steps.begin(), steps.end(), [](const LadderStep& a, const LadderStep& b) { return a.margin < b.margin; });
  return steps;
}

// Steps by whole characters, so the cut never splits a multi-byte one. Dropped characters do not
// use up the limit, and an escaped ampersand counts as one, so the result can be longer than 200
// bytes.
std::string clean_attribute_value(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t offset = 0;
  while (offset < text.size() && kept < max_clean_characters) {
    std::size_t start = offset;
    shared::next_scalar(text, offset);
    std::string_view character = text.substr(start, offset - start);
    if (character == "\"" || character == "<" || character == ">") continue;
    if (character == "&") out += "&amp;";
    else out += character;
    ++kept;
  }
  return out;
}

std::vector<CodeProgress> user_code_progress(const json::Value& data, std::string_view user_id) {
  std::vector<CodeProgress> progress;
  if (!data.is_object()) return progress;
  auto codes = data.find("codes");
  if (codes == data.end() || !codes->is_object()) return progress;
  std::string user_key(user_id);
  for (const auto& [block, value] : codes->items()) {
    if (!value.is_object()) continue;
    auto users = value.find("users");
    if (users == value.end() || !users->is_object()) continue;
    // The member named by the user id, as the pointer "/users/{id}" (escaped) finds it.
    auto mine = users->find(user_key);
    if (mine == users->end() || !mine->is_number()) continue;
    // Clamping comes before the cast because converting a negative or too large double to unsigned
    // is undefined. Thus 50.9 gives 50, 250 gives 100, and -3 gives 0 and is left out, which
    // progress_percent reads back as 0.
    double percent = std::clamp(mine->get<double>(), 0.0, 100.0);
    auto whole = static_cast<unsigned>(std::trunc(percent));
    if (whole > 0) progress.push_back({block, whole});
  }
  return progress;
}

unsigned progress_percent(const std::vector<CodeProgress>& progress, std::string_view block) {
  for (const auto& entry : progress) {
    if (entry.block == block) return entry.percent;
  }
  return 0;
}

// The first opening tag with the wanted id wins. Void elements and blocks nested in other blocks
// are found too, although render_coded_blocks does not treat those as blocks of their own.
std::optional<CodedBlock> find_coded_block(std::string_view html, std::string_view block_id) {
  if (!html::contains_ignoring_ascii_case(html, "data-code")) return std::nullopt;
  html::MarkupWalker walker(html);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind != html::MarkupKind::tag || markup->tag.closing) continue;
    if (!markup->tag.data_value("data-code") || block_id_of(markup->tag) != block_id) continue;
    return CodedBlock{parse_dc(markup->tag.data_value("data-dc")), parse_ladder(markup->tag.data_value("data-ladder"))};
  }
  return std::nullopt;
}

// Everything before `copied` is already in the output or replaced. While a block is open, tags
// only serve to find its end, so a data-code inside it is plain content of the outer block.
std::optional<std::string> render_coded_blocks(std::string_view html, const std::vector<CodeProgress>& progress,
                                               std::string_view entry_id) {
  if (!html::contains_ignoring_ascii_case(html, "data-code")) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  bool opened = false;
  std::optional<CodedElement> open;
  html::OpenElement extent;  // of the open block
  html::MarkupWalker walker(html);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    if (open) {
      if (!extent.ends_at(tag)) continue;
      encode_coded_text(progress, entry_id, *open, html.substr(open->content_start, markup->begin - open->content_start),
                        out);
      // encode_coded_text has written the closing tag itself, so copying resumes after the stored
      // one.
      copied = markup->end;
      open.reset();
      continue;
    }
    if (tag.closing || html::is_void_element(tag)) continue;
    std::string block = block_id_of(tag);
    if (block.empty()) continue;
    if (!opened) out.reserve(html.size());
    opened = true;
    out.append(html.substr(copied, markup->begin - copied));
    unsigned percent = progress_percent(progress, block);
    // The tag is built anew rather than copied, so the DC, the ladder and any attribute not named
    // here stay out of the reader's copy.
    out += "<" + tag.name + " class=\"code " + (percent >= 100 ? "decoded" : "coded") + "\" data-code=\"" +
           clean_attribute_value(block) + "\"";
    for (std::string_view name : {"data-check", "data-check-label", "data-script"}) {
      if (const std::string* value = tag.data_value(name)) {
        out += " " + std::string(name) + "=\"" + clean_attribute_value(*value) + "\"";
      }
    }
    out += ">";
    std::optional<std::string> script;
    if (const std::string* value = tag.data_value("data-script")) {
      script = html::ascii_lowercase(shared::trim_white_space(*value));
    }
    open = CodedElement{tag.name, std::move(block), parse_ladder(tag.data_value("data-ladder")), std::move(script),
                        markup->end};
    extent = html::OpenElement{tag.name, 1, {}};
  }
  if (!opened) return std::nullopt;
  // A block that is never closed extends to the end of the text and still gets its closing tag
  // from encode_coded_text.
  if (open) encode_coded_text(progress, entry_id, *open, html.substr(open->content_start), out);
  else out.append(html.substr(copied));
  return out;
}

}  // namespace kestu::server
