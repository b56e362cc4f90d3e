/*
 * Answers what agents ask about the running world: a summary of it, a search through its
 * documents, and one document with its children. Each tool body reaches the world through
 * on_session_world, and the documents it answers with come from visible(), which selects them for
 * the session's user. Search has two stages: candidates are copied while the world is held, then
 * filtered, sorted and matched on the blocking pool without it. The text helpers step by whole
 * characters, so a cut does not split a UTF-8 sequence.
 */
#include "server/mcp/world_tools.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/session_world.hpp"
#include "server/publish/published_view.hpp"
#include "server/richtext/view.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view unknown_kind_text = "unknown kind {}";
constexpr std::string_view no_such_document_text = "no such document (or you can't see it)";
constexpr std::string_view text_cut_note = "the text was cut short";
constexpr std::string_view too_large_note = "too large to return whole; read its parts with search(parent=…)";
constexpr std::string_view world_notes =
    "Date fields hold the world calendar's dates: copy the shape from an existing entry. Link fields hold entry ids.";

// Compared with json::compact_size of the data, whereas the next limit counts characters of the
// text alone. Cutting the text therefore does not ensure that the data fits, and read_document
// measures a second time.
constexpr std::size_t read_data_limit = 200'000;
constexpr std::size_t read_text_keep_chars = 100'000;
constexpr std::uint64_t default_search_limit = 50;
constexpr std::uint64_t max_search_limit = 500;
// Part of the 160 characters, not added to them: up to 60 stand before the match, which leaves at
// least 100 from its start on.
constexpr std::size_t snippet_chars_before = 60;
constexpr std::size_t snippet_chars = 160;

// Has to include settings and scenes, since world_info_of takes the world's own entry types and
// the scene list from the same documents it counts.
constexpr std::array<DocKind, 9> counted_kinds{DocKind::entry,   DocKind::actor, DocKind::item,
                                               DocKind::roll_table, DocKind::scene, DocKind::journal,
                                               DocKind::macro,   DocKind::playlist, DocKind::setting};
// Differs from the counted kinds in its last place: folders are searched and settings are not,
// unless the caller asks for a kind by name.
constexpr std::array<DocKind, 9> default_search_kinds{DocKind::entry,   DocKind::actor, DocKind::item,
                                                      DocKind::roll_table, DocKind::scene, DocKind::journal,
                                                      DocKind::macro,   DocKind::playlist, DocKind::folder};

struct BuiltInEntryType {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> fields;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The views inside point to string literals.
const std::vector<BuiltInEntryType>& built_in_entry_types() {
  static const std::vector<BuiltInEntryType> types{
      {"note", "Note", {}},
      {"person",
       "Person",
       {"title", "pronouns", "ancestry", "occupation", "status", "portrait", "memberOf", "locatedIn"}},
      {"location", "Location", {"kind", "partOf", "ruler", "population", "map"}},
      {"faction", "Faction", {"kind", "leader", "headquarters", "motto", "emblem"}},
      {"deity", "Deity", {"domains", "alignment", "symbol", "status"}},
      {"item", "Item", {"kind", "owner", "location", "image"}},
      {"event", "Event", {"date", "ends", "location", "participants"}},
      {"era", "Era", {"date", "ends", "colour"}},
      {"map", "Map", {"image", "region"}},
      {"timeline", "Timeline", {}},
  };
  return types;
}

std::vector<Document> visible(const LiveWorld& world, const SessionUser& user, std::span<const DocKind> kinds) {
  return visible_documents_for(world.docs, world.links, user, kinds, world_languages(world));
}

// A document without a text name gets "", which puts it ahead of the others in the search order.
std::string name_of(const Document& doc) { return std::string(member_text(doc.data, "name").value_or("")); }

// The document's own type comes first, then a text `type` in its data. Search filters and answers
// by this, whereas read answers with the document's own type or null.
std::optional<std::string> search_type_of(const Document& doc) {
  if (doc.type) return doc.type;
  if (auto type = member_text(doc.data, "type")) return std::string(*type);
  return std::nullopt;
}

// The entry text: data.body.html when body is an object and html a text.
const json::Value* entry_text_of(const json::Value& data) {
  const json::Value* body = member(data, "body");
  if (!body || !body->is_object()) return nullptr;
  const json::Value* html = member(*body, "html");
  return html && html->is_string() ? html : nullptr;
}

json::Value type_or_null(const Document& doc) { return doc.type ? json::Value(*doc.type) : json::Value(nullptr); }

// Offset of the character `count` characters before `offset` (the text's start when fewer).
std::size_t back_characters(std::string_view text, std::size_t offset, std::size_t count) {
  // Each round steps back one byte, then over continuation bytes (10xxxxxx) to the start of the
  // character. In "aé", from offset 3 with a count of 1, it passes the second byte of é at 2 and
  // stops at 1.
  while (offset > 0 && count > 0) {
    --offset;
    while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
    --count;
  }
  return offset;
}

std::size_t forward_characters(std::string_view text, std::size_t offset, std::size_t count) {
  // next_scalar moves the offset past one character. A text with fewer characters than asked for
  // gives its size, which callers use directly as an end.
  while (offset < text.size() && count > 0) {
    shared::next_scalar(text, offset);
    --count;
  }
  return offset;
}

}  // namespace

ApiResult<DocKind> parse_kind(std::string_view text) {
  auto kind = kind_from_name(text);
  if (!kind) return tool_refusal(fmt::format(fmt::runtime(unknown_kind_text), text));
  return *kind;
}

// ---------------------------------------------------------------------------------------
// world_info

ToolOutcome world_info_of(const LiveWorld& world, const SessionUser& user) {
  // One pass over the visible documents fills the counts, the entry types and the scenes, so the
  // numbers are what this user can see and not what the world holds.
  std::vector<Document> docs = visible(world, user, counted_kinds);
  json::Value counts = json::Value::object();
  json::Value entry_types = json::Value::array();
  json::Value scenes = json::Value::array();
  for (const BuiltInEntryType& type : built_in_entry_types()) {
    json::Value fields = json::Value::array();
    for (std::string_view field : type.fields) fields.push_back(field);
    entry_types.push_back({{"fields", std::move(fields)}, {"id", type.id}, {"label", type.label}});
  }
  for (const Document& doc : docs) {
    // Indexing creates a null member for a kind met for the first time, which the next line turns
    // into 1. A kind with no visible documents is absent from the counts rather than 0.
    json::Value& count = counts[std::string(kind_name(doc.kind))];
    count = count.is_null() ? 1 : count.get<std::uint64_t>() + 1;
    if (doc.kind == DocKind::setting && doc.type == "entityType") {
      const json::Value* extends = member(doc.data, "extends");
      const json::Value* label = member(doc.data, "label");
      json::Value fields = json::Value::array();
      // Listed fields without a text `key` are skipped; a `fields` that is missing or not an array
      // leaves the list empty.
      if (const json::Value* listed = member(doc.data, "fields"); listed && listed->is_array())
        for (const json::Value& field : *listed)
          if (auto key = member_text(field, "key")) fields.push_back(*key);
      // A type that extends another is listed under the id it extends: a setting with extends
      // "person" appears as a second "person" row, after the built-in one and marked as the
      // world's own. Otherwise the setting's document id serves.
      entry_types.push_back({{"fields", std::move(fields)},
                             {"id", extends && extends->is_string() ? *extends : json::Value(doc.id)},
                             {"label", label ? *label : json::Value(nullptr)},
                             {"world's own", true}});
    }
    if (doc.kind == DocKind::scene) scenes.push_back({{"id", doc.id}, {"name", name_of(doc)}});
  }
  return json::Value{
      {"counts", std::move(counts)},
      {"entry_types", std::move(entry_types)},
      {"notes", world_notes},
      {"scenes", std::move(scenes)},
      {"world", {{"system", world.world.system}, {"title", world.world.title}}},
      {"you", {{"gm", is_gm_level(user)}, {"name", user.name}, {"role", role_wire_name(user.role)}}},
  };
}

// ---------------------------------------------------------------------------------------
// search

namespace {

// White_Space as Unicode defines it; the ASCII ones are answered here, without the character
// tables, since entry texts are mostly ASCII.
bool is_space_character(char32_t c) {
  // The range from tab to carriage return covers the codes 9 to 13.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return shared::is_white_space(c);
}

// The text lower-cased one character at a time into `out`; with `offsets`, also the start of
// the character each lower-cased byte came from.
void lower_into(std::string_view text, std::string& out, std::vector<std::uint32_t>* offsets) {
  out.reserve(text.size());
  if (offsets) offsets->reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
      // One offset per lower-cased byte keeps the list parallel to `out`, so a position found
      // there can be used directly as an index. Offsets are held in 32 bits, which bounds the
      // text's length.
      if (offsets) offsets->push_back(static_cast<std::uint32_t>(start));
      ++at;
      continue;
    }
    shared::next_scalar(text, at);
    // Lower-casing a character by itself leaves its neighbours out of account, so a piece of a
    // text comes out the same in a query as inside a longer text.
    std::string lowered = shared::to_lower(text.substr(start, at - start));
    out += lowered;
    // The lower-cased form can differ in length: the Kelvin sign takes three bytes and becomes a
    // one-byte "k". For that sign followed by "5" the offsets are 0 and 3, so the "5" found at 1
    // leads back to byte 3.
    if (offsets) offsets->insert(offsets->end(), lowered.size(), static_cast<std::uint32_t>(start));
  }
}

}  // namespace

std::string clean_entry_text(std::string_view html) {
  // Markup out first: a tag is one space, a stray '>' too, and a '<' that never closes ends
  // the text.
  std::string stripped;
  stripped.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      // Searching byte by byte is sound in UTF-8, as no byte of a longer character equals '<' or
      // '>'. "<p>Hi</p><b>there" becomes " Hi  there" here and "Hi there" after the second pass.
      // Character references such as &amp; are left as written.
      std::size_t close = html.find('>', i + 1);
      if (close == std::string_view::npos) break;
      stripped += ' ';
      i = close;
    } else if (c == '>') {
      stripped += ' ';
    } else {
      stripped += c;
    }
  }
  std::string cleaned;
  cleaned.reserve(stripped.size());
  bool in_space = false;
  for (std::size_t at = 0; at < stripped.size();) {
    std::size_t start = at;
    char32_t c = static_cast<unsigned char>(stripped[at]) < 0x80 ? static_cast<unsigned char>(stripped[at++])
                                                                  : shared::next_scalar(stripped, at);
    if (is_space_character(c)) {
      in_space = true;
      continue;
    }
    // A run of spaces is written only when a visible character follows, and then as one. Spaces at
    // the start are dropped by the check for an empty result, those at the end because nothing
    // follows them.
    if (in_space && !cleaned.empty()) cleaned += ' ';
    in_space = false;
    cleaned.append(stripped, start, at - start);
  }
  return cleaned;
}

LoweredText lower_by_character(std::string_view text) {
  LoweredText out;
  lower_into(text, out.text, &out.source_offsets);
  return out;
}

std::optional<std::string> find_snippet(std::string_view cleaned, std::string_view lowered_query) {
  // Most texts do not match: the offsets are worked out only for one that does.
  std::string lowered;
  lower_into(cleaned, lowered, nullptr);
  // The query must already be lower-cased character by character, as search_among does; text
  // lower-cased another way might not be found.
  std::size_t found = lowered.find(lowered_query);
  if (found == std::string::npos) return std::nullopt;
  std::size_t match = lower_by_character(cleaned).source_offsets[found];
  // In plain ASCII text a match at 200 gives the piece from 140 to 300, and a match at 10 gives 0
  // to 160. The end is counted from the start of the piece, not from the match, so its length
  // stays the same near the beginning.
  std::size_t start = back_characters(cleaned, match, snippet_chars_before);
  std::size_t end = forward_characters(cleaned, start, snippet_chars);
  return std::string(cleaned.substr(start, end - start));
}

ApiResult<std::vector<Document>> search_candidates(const LiveWorld& world, const SessionUser& user,
                                                  const json::Value& args) {
  std::vector<DocKind> kinds(default_search_kinds.begin(), default_search_kinds.end());
  // A given kind replaces the whole default list, and an unknown one ends the search with a
  // refusal naming it.
  if (auto kind_text = text_arg(args, "kind")) kinds = {TRY(parse_kind(*kind_text))};
  return visible(world, user, kinds);
}

// Works only on the copies it is given and touches no world, which is what lets tool_search run it
// on the blocking pool.
ToolOutcome search_among(const std::vector<Document>& docs, const json::Value& args) {
  std::optional<std::string_view> query = text_arg(args, "query");
  std::optional<std::string_view> type_filter = text_arg(args, "type");
  std::optional<std::string_view> parent_filter = text_arg(args, "parent");
  const json::Value* in_text_value = member(args, "in_text");
  const bool in_text = in_text_value && in_text_value->is_boolean() && in_text_value->get<bool>();
  std::uint64_t limit = default_search_limit;
  // Only a whole number that is not negative is taken, then brought into range: 0 becomes 1 and
  // 1000 becomes 500. A negative, fractional or text limit leaves the default of 50.
  if (const json::Value* given = member(args, "limit"); given && given->is_number_unsigned())
    limit = std::clamp<std::uint64_t>(given->get<std::uint64_t>(), 1, max_search_limit);

  // Two forms of one query, each lower-cased the way of what it is looked for in: names as a
  // whole, entry texts character by character.
  const std::string name_query = query ? shared::to_lower(*query) : std::string();
  const std::string text_query = query ? lower_by_character(*query).text : std::string();

  // Pointers into `docs` spare copying the documents to sort them; `docs` must not change while
  // they are in use.
  std::vector<std::pair<std::string, const Document*>> sorted;
  sorted.reserve(docs.size());
  for (const Document& doc : docs) sorted.emplace_back(shared::to_lower(name_of(doc)), &doc);
  // Documents whose lower-cased names are equal keep the order in which the candidates came.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  json::Value results = json::Value::array();
  std::uint64_t more = 0;
  for (const auto& [lowered_name, doc] : sorted) {
    std::optional<std::string> search_type = search_type_of(*doc);
    // An absent type or parent is unequal to any filter given, so untyped documents drop out under
    // a type filter and top-level ones under a parent filter.
    if (type_filter && search_type != type_filter) continue;
    if (parent_filter && doc->parent != parent_filter) continue;
    std::optional<std::string> snippet;
    // The name is tried first, and a text is cleaned only when the name misses and in_text is
    // true. A hit by name therefore carries no snippet. An empty query is found in every name, so
    // find_snippet is not reached with one.
    if (query && lowered_name.find(name_query) == std::string::npos) {
      const json::Value* text = in_text ? entry_text_of(doc->data) : nullptr;
      if (!text) continue;
      snippet = find_snippet(clean_entry_text(text->get_ref<const std::string&>()), text_query);
      if (!snippet) continue;
    }
    // Matching goes on past the limit to count what was left out: 120 matches with a limit of 50
    // give 50 results and a `more` of 70.
    if (results.size() >= limit) {
      ++more;
      continue;
    }
    json::Value result{{"id", doc->id}, {"kind", kind_name(doc->kind)}, {"name", name_of(*doc)}};
    if (search_type) result["type"] = *search_type;
    if (doc->parent) result["parent"] = *doc->parent;
    if (snippet) result["snippet"] = std::move(*snippet);
    results.push_back(std::move(result));
  }
  return json::Value{{"more", more}, {"results", std::move(results)}};
}

// ---------------------------------------------------------------------------------------
// read

ToolOutcome read_document(const LiveWorld& world, const SessionUser& user, std::string_view id) {
  // This look ignores who is asking and serves only to learn which kinds to filter. The answer is
  // made from the visible copies, and a document the user can't see is refused in the same words
  // as one that doesn't exist.
  const Document* stored = find_doc(world, id);
  if (!stored) return tool_refusal(no_such_document_text);
  // Just the kinds of the document and its direct children, each once, so that the visibility pass
  // need not cover the rest of the world.
  std::vector<DocKind> kinds{stored->kind};
  for (const Document* child : children_of(world, id))
    if (std::find(kinds.begin(), kinds.end(), child->kind) == kinds.end()) kinds.push_back(child->kind);
  std::vector<Document> docs = visible(world, user, kinds);
  auto seen = std::find_if(docs.begin(), docs.end(), [&](const Document& doc) { return doc.id == id; });
  if (seen == docs.end()) return tool_refusal(no_such_document_text);

  json::Value children = json::Value::array();
  for (const Document& doc : docs)
    if (doc.parent == id)
      children.push_back({{"id", doc.id}, {"kind", kind_name(doc.kind)}, {"name", name_of(doc)}, {"type", type_or_null(doc)}});

  // A copy, because the text in it may be shortened while `seen` is still read below.
  json::Value data = seen->data;
  bool cut = false;
  if (json::compact_size(data) > read_data_limit) {
    if (const json::Value* text = entry_text_of(data)) {
      const std::string& html = text->get_ref<const std::string&>();
      // Cut into a string of its own before the assignment, since `html` refers to the very value
      // being replaced.
      std::string kept = html.substr(0, forward_characters(html, 0, read_text_keep_chars));
      data["body"]["html"] = std::move(kept);
      cut = true;
    }
  }
  // Measured again after the cut: data without an entry text, or large in its other members, is
  // still over the limit. The answer then leaves out data, parent and version and points to search
  // for the children.
  if (json::compact_size(data) > read_data_limit)
    return json::Value{{"children", std::move(children)}, {"id", seen->id},         {"kind", kind_name(seen->kind)},
                       {"name", name_of(*seen)},          {"note", too_large_note}, {"type", type_or_null(*seen)}};
  json::Value answer{{"children", std::move(children)},
                     {"data", std::move(data)},
                     {"id", seen->id},
                     {"kind", kind_name(seen->kind)},
                     {"parent", seen->parent ? json::Value(*seen->parent) : json::Value(nullptr)},
                     {"type", type_or_null(*seen)},
                     {"version", seen->version}};
  if (cut) answer["note"] = text_cut_note;
  return answer;
}

// ---------------------------------------------------------------------------------------
// The tool bodies: each holds the session's running world, locked, for the whole call.

boost::asio::awaitable<ToolOutcome> tool_world_info(AppState& state, const AiSession& session) {
  co_return co_await on_session_world(state, session, [&](LiveWorld& world) { return world_info_of(world, session.user); });
}

boost::asio::awaitable<ToolOutcome> tool_search(AppState& state, const AiSession& session, const json::Value& args) {
  auto found = co_await on_session_world(state, session,
                                         [&](LiveWorld& world) { return search_candidates(world, session.user, args); });
  // A refusal from the first stage, such as an unknown kind, ends the call before any work goes to
  // the pool.
  const std::vector<Document> docs = CO_TRY(std::move(found));
  // The candidates are copies: matching their texts needs neither the world nor its lock.
  const Principal payer = signed_in_user(session.user.id);
  // `docs` lives in this coroutine and the callback refers to it, so the matching has to be
  // awaited here and not left to run by itself.
  co_return co_await on_blocking_pool(payer, [&] { return search_among(docs, args); });
}

// The id is taken by value, so the coroutine owns it while waiting for the world and does not
// depend on the caller's string.
boost::asio::awaitable<ToolOutcome> tool_read(AppState& state, const AiSession& session, std::string id) {
  co_return co_await on_session_world(state, session, [&](LiveWorld& world) { return read_document(world, session.user, id); });
}

}  // namespace kestu::server
