// A player's view of a world whose texts are fuzzed, built as the server builds it: the link
// index of the documents, each document's view for the player, and the redacted copy
// (visible_documents_for, which publishing uses; the live table calls the same two steps per
// document). The same text stands in an entry's three text fields, a page's text and a chat
// message's content.
//
// The first byte chooses the mode. Raw mode reads the rest as the text. Every entry it names
// whose id begins with 'S' exists and the player sees it; every other link leads somewhere
// the player cannot see. No text of the player's copy may hold a link the player cannot
// follow (a mention or a content-link reference, as the link index reads them), and no text
// of an entry or a page may hold a secret section: revealed ones arrive as revealed.
//
// Built mode reads the rest as choices for marked markup (marked_markup.hpp), in which
// everything the player must not receive holds a marker: no byte of it may reach the player's
// copy, and no visible word may come out more often than it went in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html/markup_walker.hpp"
#include "json/json.hpp"
#include "marked_markup.hpp"
#include "server/richtext/resolve.hpp"
#include "server/richtext/view.hpp"
#include "server/world/access.hpp"
#include "server/world/data_access.hpp"
#include "server/world/link_index.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;

const SessionUser player{"Player0000000001", "Player", Role::player};
constexpr std::string_view entry_id = "Entry00000000001";

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput:  %.*s\noutput: %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

Document document(std::string_view id, DocKind kind, json::Value data, std::optional<std::string> parent = {}) {
  Document d;
  d.id = std::string(id);
  d.kind = kind;
  d.parent = std::move(parent);
  d.data = std::move(data);
  d.version = 1;
  d.ownership.default_level = AccessLevel::observer;
  return d;
}

// The world: the text in an entry (whose coded block "b1" the player has decoded in part), in a
// page of that entry and in a chat message; an entry the player sees; the entries the text names whose id begins with 'S', which the player sees too.
// Nothing else exists, so every other link is hidden. With `reveal`, the entry's sections
// "open" and "s" are revealed to the player.
DocumentMap world_with(const std::string& text, bool reveal) {
  DocumentMap docs;
  auto add = [&](Document d) { docs.emplace(d.id, std::move(d)); };
  add(document(entry_id, DocKind::entry,
               json::Value{{"name", "Entry"},
                           {"body", {{"html", text}, {"markdown", text}, {"original", text}}},
                           {"reveals", reveal ? json::Value{{"open", "all"}, {"s", json::Value::array({player.id})}}
                                              : json::Value::object()},
                           {"codes", {{"b1", {{"users", {{player.id, 60}}}}}}}}));
  add(document("Page000000000001", DocKind::page, json::Value{{"text", {{"content", text}, {"markdown", text}}}},
               std::string(entry_id)));
  add(document("Chat000000000001", DocKind::chat_message, json::Value{{"content", text}}));
  add(document(marked_markup::shown_entry, DocKind::entry, json::Value{{"name", "Shown"}}));
  for (const FoundLink& link : html_links(text).links) {
    const auto* entry = std::get_if<EntryRef>(&link.target);
    if (entry && entry->id.starts_with('S') && !docs.contains(entry->id)) {
      add(document(entry->id, DocKind::entry, json::Value{{"name", "Seen"}}));
    }
  }
  return docs;
}

bool player_sees(const DocumentMap& docs, const Document* doc) {
  return doc && access_level(docs, player, *doc) != AccessLevel::none;
}

bool holds_secret_section(std::string_view text) {
  html::MarkupWalker walker(text);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind == html::MarkupKind::tag && !markup->tag.closing && markup->tag.secret) return true;
  }
  return false;
}

// Every text of every document the player receives, with the player's copies.
template <class Check>
void each_received_text(const DocumentMap& docs, Check&& check) {
  LinkIndex index = build_link_index(docs);
  const std::array kinds{DocKind::entry, DocKind::page, DocKind::chat_message};
  for (const Document& copy : visible_documents_for(docs, index, player, kinds, nullptr)) {
    for (std::string_view pointer : linkable_text_pointers(copy.kind)) {
      if (const std::string* text = text_at(copy.data, pointer)) check(copy, *text);
    }
  }
}

void check_raw(std::string_view input) {
  const std::string text(input);
  const DocumentMap docs = world_with(text, true);
  each_received_text(docs, [&](const Document& copy, const std::string& seen) {
    const std::string base = copy.parent ? *copy.parent : copy.id;
    for (const FoundLink& link : html_links(seen).links) {
      const Document* target = nullptr;
      if (const auto* entry = std::get_if<EntryRef>(&link.target)) target = world_get(docs, entry->id);
      else if (const auto* page = std::get_if<PageRef>(&link.target)) target = link_direct_target(docs, *page);
      else target = link_direct_target(docs, PageRef{base, std::get<RelativeRef>(link.target).page});
      if (!player_sees(docs, target)) fail("a link the player cannot follow reached the player", input, seen);
    }
    if (copy.kind != DocKind::chat_message && holds_secret_section(seen)) {
      fail("a secret section reached the player", input, seen);
    }
  });
}

void check_built(const std::string& html) {
  const DocumentMap docs = world_with(html, false);
  each_received_text(docs, [&](const Document& copy, const std::string& seen) {
    // Chat content has no secret sections: only its links are hidden.
    if (copy.kind == DocKind::chat_message) return;
    if (seen.find(marked_markup::marker) != std::string::npos) fail("marked text reached the player", html, seen);
    if (marked_markup::count(seen, marked_markup::visible_word) > marked_markup::count(html, marked_markup::visible_word)) {
      fail("text was repeated", html, seen);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marked_markup::run_input(data, size, check_raw, check_built);
  return 0;
}
