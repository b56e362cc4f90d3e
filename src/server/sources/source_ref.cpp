/*
 * Reads dotted source texts into references and answers questions about them. The text is split at
 * its dots, the first part selects the form, and whatever fits neither form becomes none instead
 * of an error. The helpers that take document data build on this: they fetch the source text,
 * parse it and look at the result. While parsing, the parts are views into the caller's text; they
 * are copied into strings when the reference is made.
 */
#include "server/sources/source_ref.hpp"

#include <vector>

#include "server/world/data_access.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

// Empty parts are kept and there is always at least one, so parts[0] is valid for any text; "a..b"
// gives "a", an empty part and "b".
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool starts_with_capital(std::string_view part) { return !part.empty() && part.front() >= 'A' && part.front() <= 'Z'; }

std::string join_parts(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += '.';
    joined += parts[i];
  }
  return joined;
}

std::optional<SourceRef> parse_compendium(const std::vector<std::string_view>& parts) {
  const std::size_t n = parts.size();
  if (n < 4) return std::nullopt;
  // Starting at 2 leaves at least one part for the pack id, and the even count ensures the rest
  // splits into type and id pairs. For "Compendium.dnd5e.spells.Item.{id}", n is 5: t = 2 fails on
  // the small "s", t = 3 fits, and the pack is parts 1 to 2, "dnd5e.spells".
  for (std::size_t t = 2; t + 2 <= n; ++t) {
    if (!starts_with_capital(parts[t]) || !shared::is_valid_id(parts[t + 1]) || (n - t) % 2 != 0) continue;
    // The first position that looks like "{Type}.{id}" decides: every id after it must be one.
    for (std::size_t id_at = t + 1; id_at < n; id_at += 2)
      if (!shared::is_valid_id(parts[id_at])) return std::nullopt;
    return CompendiumRef{join_parts(parts, 1, t), std::string(parts[t + 1]), std::string(parts[n - 1])};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SourceRef> parse_source_ref(std::string_view text) {
  const std::vector<std::string_view> parts = split_at_dots(text);
  if (parts[0] == "Adventure") {
    if (parts.size() != 3 || !shared::is_valid_id(parts[2])) return std::nullopt;
    return AdventureRef{std::string(parts[1]), std::string(parts[2])};
  }
  if (parts[0] == "Compendium") return parse_compendium(parts);
  return std::nullopt;
}

// The view points into ref, so it must not outlive the reference passed in.
std::string_view source_key(const SourceRef& ref) {
  if (const auto* adventure = std::get_if<AdventureRef>(&ref)) return adventure->document;
  return std::get<CompendiumRef>(ref).entry;
}

bool same_source(const SourceRef& a, const SourceRef& b) {
  // Equal indexes are what make the std::get calls on b below valid.
  if (a.index() != b.index()) return false;
  if (const auto* adventure = std::get_if<AdventureRef>(&a)) return adventure->pack == std::get<AdventureRef>(b).pack;
  const auto& left = std::get<CompendiumRef>(a);
  const auto& right = std::get<CompendiumRef>(b);
  return left.pack == right.pack && left.document == right.document;
}

std::optional<SourceRef> own_source_ref(const json::Value& data) {
  auto text = compendium_source_text(data);
  if (!text) return std::nullopt;
  return parse_source_ref(*text);
}

std::optional<std::uint64_t> imported_at(const json::Value& data) {
  const json::Value* stats = member(data, "_stats");
  const json::Value* value = stats ? member(*stats, "importedAt") : nullptr;
  if (!value) return std::nullopt;
  // Zero is a real value here, distinct from none; fractions and texts fall through to none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

bool imported_from_adventure(std::string_view pack, const json::Value& data) {
  auto ref = own_source_ref(data);
  const auto* adventure = ref ? std::get_if<AdventureRef>(&*ref) : nullptr;
  return adventure && adventure->pack == pack;
}

}  // namespace kestu::server
