/*
 * Builds the version of a document that one reader may see. A copy is made only at the first
 * change, so an untouched document costs no copy and is reported as an empty result. Whole members
 * are replaced or removed first, then the text passes run over each linkable text, every pass
 * working on the output of the one before. Whether secrets, codes, pins and links are filtered
 * depends on the context alone.
 */
#include "server/richtext/redact.hpp"

#include <algorithm>

#include "server/richtext/foreign_text.hpp"
#include "server/richtext/hide_passes.hpp"

namespace kestu::server {
namespace {

// Goes up one level only: a document with a parent uses the parent's id.
std::string_view base_id_of(const Document& doc) { return doc.parent ? *doc.parent : doc.id; }

}  // namespace

// Builds a new object instead of deleting members, so other members of the combatant never reach
// the reader. A "defeated" that is not a boolean becomes false, and an empty or non-string "group"
// becomes null; "initiative" is passed on as stored.
json::Value combatant_stub_data(const Document& combatant) {
  const json::Value& data = combatant.data;
  auto member = [&](const char* name) -> const json::Value* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  json::Value stub = json::Value::object();
  const json::Value* defeated = member("defeated");
  stub["defeated"] = defeated && defeated->is_boolean() ? *defeated : json::Value(false);
  const json::Value* group = member("group");
  stub["group"] = group && group->is_string() && !group->get_ref<const std::string&>().empty() ? *group : json::Value();
  const json::Value* initiative = member("initiative");
  stub["initiative"] = initiative ? *initiative : json::Value();
  stub["seen"] = false;
  stub["stub"] = true;
  return stub;
}

// Reduces each block to the reader's own percent and the keys under "tried"; the values stored
// with those keys are left out. A block with a malformed value still appears, with an empty list.
json::Value codes_for_reader(const json::Value& codes, const std::vector<CodeProgress>& progress) {
  json::Value result = json::Value::object();
  if (!codes.is_object()) return result;
  for (const auto& [block, value] : codes.items()) {
    json::Value tried = json::Value::array();
    if (value.is_object()) {
      auto it = value.find("tried");
      if (it != value.end() && it->is_object()) {
        for (const auto& [character, ignored] : it->items()) tried.push_back(character);
      }
    }
    result[block] = json::Value{{"mine", progress_percent(progress, block)}, {"tried", std::move(tried)}};
  }
  return result;
}

// The hidden ids must be sorted, as they are searched by halving. A pin to a hidden entry is
// dropped in either mode, but the pin's own "hidden" flag counts only when redacting. Elements
// that are not objects are kept.
json::Value filter_pins(const json::Value& pins, bool redact, const std::vector<std::string>& hidden) {
  json::Value result = json::Value::array();
  for (const auto& pin : pins) {
    if (!pin.is_object()) {
      result.push_back(pin);
      continue;
    }
    auto flag = pin.find("hidden");
    if (redact && flag != pin.end() && flag->is_boolean() && flag->get<bool>()) continue;
    auto entry = pin.find("entry");
    if (entry != pin.end() && entry->is_string() &&
        std::binary_search(hidden.begin(), hidden.end(), entry->get_ref<const std::string&>())) {
      continue;
    }
    json::Value kept = pin;
    if (redact) kept.erase("scene");
    result.push_back(std::move(kept));
  }
  return result;
}

std::optional<Document> redact_for_user(const Document& doc, const ViewContext& context) {
  std::optional<Document> copy;
  auto writable = [&]() -> json::Value& {
    // Copies the document on the first call; merely asking for write access therefore makes the
    // result count as changed.
    if (!copy) copy = doc;
    return copy->data;
  };
  // A stub replaces all the data, so none of the later steps has anything left to do.
  if (context.stub) {
    writable() = combatant_stub_data(doc);
    return copy;
  }
  if (!context.redact && context.hidden.empty() && context.foreign.empty()) return std::nullopt;
  const json::Value& data = doc.data;
  const bool is_object = data.is_object();

  if (doc.kind == DocKind::chat_message && !context.foreign.empty() && chat_language(data)) {
    json::Value rewritten = data;
    // This assigns the whole data and would wipe out earlier edits, so it has to run before the
    // member changes below. Working on a separate value avoids copying the document when nothing
    // was rewritten.
    if (rewrite_foreign_chat(rewritten, context.foreign, document_seed(doc.id))) writable() = std::move(rewritten);
  }
  if (context.redact && is_object && data.contains("reveals")) writable().erase("reveals");
  if (context.redact && is_object) {
    if (auto codes = data.find("codes"); codes != data.end()) writable()["codes"] = codes_for_reader(*codes, context.progress);
  }
  if (is_object) {
    if (auto pins = data.find("pins"); pins != data.end() && pins->is_array()) {
      json::Value filtered = filter_pins(*pins, context.redact, context.hidden);
      // An unchanged list must not call writable, or the document would be copied for nothing.
      if (!json::equal(filtered, *pins)) writable()["pins"] = std::move(filtered);
    }
  }

  const std::uint64_t seed = document_seed(doc.id);
  for (std::string_view pointer : linkable_text_pointers(doc.kind)) {
    // The chat rewrite may have replaced the content already: read the current copy.
    const std::string* stored = text_at(copy ? copy->data : data, pointer);
    if (!stored) continue;
    std::optional<std::string> text;
    // Until a pass changes something, this reads the stored string in place. That pointer stays
    // good because nothing writes to the document until the passes are done.
    auto current = [&]() -> std::string_view { return text ? std::string_view(*text) : std::string_view(*stored); };
    auto apply = [&](std::optional<std::string> result) {
      // An empty result keeps the text as the previous pass left it.
      if (result) text = std::move(result);
    };
    const bool rich = doc.kind != DocKind::chat_message;
    if (rich && context.redact) apply(secret_pass(current(), context.revealed));
    // Hidden links go before coded blocks and foreign passages are rewritten: those passes turn
    // the words inside into sigils or made-up words, showing some as written, and drop the tags
    // between them, so a link in there could be found no more but its words would still show.
    apply(mention_pass(current(), context.hidden, base_id_of(doc)));
    if (rich) {
      if (context.redact) apply(render_coded_blocks(current(), context.progress, doc.id));
      apply(render_foreign_text(current(), context.foreign, seed));
    }
    if (text) *text_value_at(writable(), pointer) = std::move(*text);
  }
  return copy;
}

// For callers that need a document in any case: an empty result here means unchanged, so the
// original is copied.
Document redacted_copy(const Document& doc, const ViewContext& context) {
  auto changed = redact_for_user(doc, context);
  return changed ? std::move(*changed) : doc;
}

}  // namespace kestu::server
