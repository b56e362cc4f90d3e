/*
 * Turns a generator tool's JSON result into decoded bytes, an address or a failure message. A
 * reported error ends the search first; then embedded data is taken in item order, and only
 * without any are addresses gathered from the items, the structured content and the texts. Among
 * the addresses, one that looks like a file of the wanted kind beats an earlier one that doesn't.
 * The items' texts are collected up front because both the error message and the "nothing found"
 * message quote them, with the server's header value hidden.
 */
#include "server/generators/extraction.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "server/generators/header_rules.hpp"
#include "shared/base64.hpp"
#include "shared/first_characters.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

// Applied after the header value is hidden, so it counts characters of the hidden text.
constexpr std::size_t quoted_characters = 300;

struct KindRules {
  std::string_view word;
  std::vector<std::string_view> endings;
  std::string_view data_prefix;
};

// The rules are static, so the returned reference stays valid; every kind other than image gets
// the model rules.
const KindRules& rules_of(GenKind kind) {
  static const KindRules image{"image", {".png", ".jpg", ".jpeg", ".webp"}, "data:image/"};
  static const KindRules model{"model", {".glb"}, "data:model/"};
  return kind == GenKind::image ? image : model;
}

// Answers null for a non-object as well as for an absent key, so callers can look into untrusted
// shapes without checking first. A member holding JSON null still gives a pointer. The pointer
// leads into the value and lasts no longer than it.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const json::Value* at_pointer(const json::Value& item, std::string_view outer, std::string_view inner) {
  const json::Value* first = member_of(item, outer);
  return first ? member_of(*first, inner) : nullptr;
}

// The item's own member when it has one, else the one inside "resource".
const json::Value* own_or_resource(const json::Value& item, std::string_view key) {
  // Presence decides, not type: an item with "mimeType":7 hides the resource's own "mimeType", and
  // the caller then treats the type as not given.
  if (const json::Value* own = member_of(item, key)) return own;
  return at_pointer(item, "resource", key);
}

// A missing type fits either kind, since many answers leave it out; application/octet-stream is
// accepted for models only.
bool media_fits(std::string_view media, GenKind kind) {
  if (media.empty()) return true;
  if (kind == GenKind::image) return media.starts_with("image/");
  return media.starts_with("model/") || media == "application/octet-stream";
}

// The size limit goes into the decoder, so its refusal arrives here as an ordinary error and
// becomes the failure message.
GeneratedFile decode(std::string_view base64) {
  auto bytes = shared::decode_base64_limited(base64, max_generated_file_bytes);
  if (!bytes) return GeneratedFailure{std::move(bytes).error()};
  return GeneratedBytes{std::move(*bytes)};
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

// Sets next past the scalar whether or not it ends the link, so the caller can step over whole
// characters instead of single bytes.
bool ends_link(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t offset = at;
  char32_t c = shared::next_scalar(text, offset);
  next = offset;
  if (shared::is_white_space(c)) return true;
  return c == U'"' || c == U'\'' || c == U')' || c == U'<' || c == U'>' || c == U']';
}

void add_links(std::string_view text, std::vector<std::string>& candidates) {
  for (std::string_view opening : {std::string_view("https://"), std::string_view("http://"), std::string_view("data:")}) {
    std::size_t from = 0;
    for (std::size_t start = text.find(opening, from); start != std::string_view::npos;
         start = text.find(opening, from)) {
      std::size_t end = start;
      while (end < text.size()) {
        std::size_t next = end;
        if (ends_link(text, end, next)) break;
        end = next;
      }
      std::string_view link = text.substr(start, end - start);
      while (!link.empty() && (link.back() == '.' || link.back() == ',')) link.remove_suffix(1);
      candidates.emplace_back(link);
      from = end;
      if (from == start) ++from;
    }
  }
}

// The ending is tested on the part before any query or fragment, with ASCII letters lowered, so
// "x/Dragon.PNG?sig=1" counts as a .png. The data prefix is compared as written.
bool looks_like_file(std::string_view candidate, const KindRules& rules) {
  if (candidate.starts_with(rules.data_prefix)) return true;
  std::string_view path = candidate.substr(0, candidate.find_first_of("?#"));
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ending : rules.endings)
    if (lower.ends_with(ending)) return true;
  return false;
}

// Addresses from "uri" members arrive unfiltered and may have another scheme or none; those are
// never chosen.
bool usable(std::string_view candidate) {
  return candidate.starts_with("http://") || candidate.starts_with("https://") || candidate.starts_with("data:");
}

}  // namespace

// Recurses one call per nesting level. Object keys are not collected, and numbers, booleans and
// nulls add nothing.
void collect_json_strings(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const json::Value& element : value) collect_json_strings(element, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) collect_json_strings(member, out);
  }
}

GeneratedFile extract_generated_file(const json::Value& result, GenKind kind, const GenServer& server) {
  const KindRules& rules = rules_of(kind);
  // Gives the reference below something lasting to bind to, so a missing or non-array "content"
  // behaves like an empty one.
  static const json::Value no_items = json::Value::array();
  const json::Value* content = member_of(result, "content");
  const json::Value& items = content && content->is_array() ? *content : no_items;

  std::vector<std::string> texts;
  // Any item with a string "text" counts, whatever its type.
  for (const json::Value& item : items)
    if (const json::Value* text = member_of(item, "text"); text && text->is_string()) texts.push_back(text->get<std::string>());

  // Checked before any data, so a result marked as an error fails even if it holds an image. Only
  // the boolean true counts; the string "true" is ignored.
  if (const json::Value* error = member_of(result, "isError"); error && error->is_boolean() && error->get<bool>())
    return GeneratedFailure{fmt::format("the generator said: {}",
                                        texts.empty() ? std::string("an error") : hide_header_value(joined(texts), server))};

  // The first fitting item settles the outcome: if its base64 is bad, that failure is returned and
  // later items are not tried.
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    const json::Value* media_value = own_or_resource(item, "mimeType");
    std::string_view media = media_value && media_value->is_string() ? std::string_view(media_value->get_ref<const std::string&>()) : "";
    const json::Value* type = member_of(item, "type");
    if (!type || !type->is_string()) continue;
    if (*type == "image") {
      if (kind != GenKind::image) continue;
      const json::Value* data = member_of(item, "data");
      if (!data || !data->is_string()) continue;
      return decode(data->get_ref<const std::string&>());
    }
    // A resource without a blob is not lost, since its "uri" is picked up as a candidate below.
    if (*type == "resource") {
      const json::Value* blob = at_pointer(item, "resource", "blob");
      if (!blob || !blob->is_string() || !media_fits(media, kind)) continue;
      return decode(blob->get_ref<const std::string&>());
    }
  }

  // The order of filling is the order of preference within each pass below: item addresses, then
  // links in the structured content, then links in the texts.
  std::vector<std::string> candidates;
  for (const json::Value& item : items)
    if (const json::Value* uri = own_or_resource(item, "uri"); uri && uri->is_string()) candidates.push_back(uri->get<std::string>());
  std::vector<std::string> searched;
  if (const json::Value* structured = member_of(result, "structuredContent")) collect_json_strings(*structured, searched);
  searched.insert(searched.end(), texts.begin(), texts.end());
  for (const std::string& text : searched) add_links(text, candidates);

  // Points into candidates, which must not change from here on. The first pass wants a fitting
  // file; the second takes any usable address, so a lone page link is still returned.
  const std::string* chosen = nullptr;
  for (const std::string& candidate : candidates)
    if (usable(candidate) && looks_like_file(candidate, rules)) {
      chosen = &candidate;
      break;
    }
  if (!chosen)
    for (const std::string& candidate : candidates)
      if (usable(candidate)) {
        chosen = &candidate;
        break;
      }
  if (!chosen) {
    // Hiding comes before the cut: a header value split at the 300th character would no longer
    // match and its first part would be shown.
    std::string quoted = hide_header_value(joined(texts), server);
    std::string tail = texts.empty() ? std::string() : ": " + std::string(shared::first_characters(quoted, quoted_characters));
    return GeneratedFailure{fmt::format("the generator's answer had no {} in it{}", rules.word, tail)};
  }
  if (chosen->starts_with("data:")) {
    // Everything after the first comma is decoded as base64, whatever the part before it declares.
    std::size_t comma = chosen->find(',');
    if (comma == std::string::npos) return GeneratedFailure{"a malformed data address"};
    return decode(std::string_view(*chosen).substr(comma + 1));
  }
  return GeneratedUrl{*chosen};
}

}  // namespace kestu::server
