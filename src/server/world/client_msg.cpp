/*
 * Turns the text of one WebSocket frame into a ClientMsg. The text is parsed once into a tree,
 * which is then walked twice: the first walk finds the tag and turns it into an index, the second
 * reads the members of the variant alternative at that index. The index is the only link between
 * the walks, so client_msg_names, client_msg_type_names and the alternatives of ClientMsg must
 * keep the same order. read_client_frame adds the check that nothing but whitespace follows the
 * message.
 */
#include "server/world/client_msg.hpp"

#include "json/text_tree.hpp"

namespace kestu::json {

// `__VA_OPT__` drops the comma when a message has no members, as with Undo. `T` in the member
// pointers is not declared here; it comes from the expansion of KESTU_JSON_RECORD.
#define KESTU_RECORD(Type, Name, ...) KESTU_JSON_RECORD(kestu::server::Type, Name __VA_OPT__(, ) __VA_ARGS__)

// The order of the fields is also the order of the positional form, so `["ping",5]` sets `time`.
// Reordering them changes what such a frame means.
KESTU_RECORD(SubmitMsg, "Submit", required("batch", &T::batch), required("ops", &T::ops));
KESTU_RECORD(UndoMsg, "Undo");
KESTU_RECORD(RedoMsg, "Redo");
KESTU_RECORD(PingMsg, "Ping", required("time", &T::time));
KESTU_RECORD(BroadcastMsg, "Broadcast", required("scene", &T::scene), required("data", &T::data));
// A missing `mode` keeps the default public_. A null `flavor` reads as absent because the member
// is optional, but a null `mode` is refused.
KESTU_RECORD(RollMsg, "Roll", required("batch", &T::batch), required("formula", &T::formula), field("mode", &T::mode),
             field("flavor", &T::flavor), field("speaker", &T::speaker), field("combatant", &T::combatant),
             field("flags", &T::flags));
KESTU_RECORD(TradeRequest, "TradeRequest", required("from", &T::from), required("to", &T::to), field("item", &T::item),
             field("quantity", &T::quantity), field("currency", &T::currency));
// `with` may be left out and is then empty, but a null in its place is refused.
KESTU_RECORD(ShareCodeMsg, "ShareCode", required("batch", &T::batch), required("entry", &T::entry),
             required("block", &T::block), field("with", &T::with));
KESTU_RECORD(BodyOpenMsg, "BodyOpen", required("entry", &T::entry), required("sv", &T::sv));
KESTU_RECORD(BodyUpdateMsg, "BodyUpdate", required("entry", &T::entry), required("update", &T::update));
KESTU_RECORD(BodyInitMsg, "BodyInit", required("entry", &T::entry), required("update", &T::update));
KESTU_RECORD(BodyAwarenessMsg, "BodyAwareness", required("entry", &T::entry), required("update", &T::update));
KESTU_RECORD(BodyCloseMsg, "BodyClose", required("entry", &T::entry));
KESTU_RECORD(BodySnapshotMsg, "BodySnapshot", required("entry", &T::entry), required("html", &T::html));
KESTU_RECORD(BacklinksMsg, "Backlinks", required("entry", &T::entry));
KESTU_RECORD(SeenMsg, "Seen", required("tokens", &T::tokens));
KESTU_RECORD(RevisionsMsg, "Revisions", required("entry", &T::entry));
KESTU_RECORD(RevisionMsg, "Revision", required("entry", &T::entry), required("id", &T::id));
KESTU_RECORD(SaveRevisionMsg, "SaveRevision", required("entry", &T::entry), field("name", &T::name));
KESTU_RECORD(NameRevisionMsg, "NameRevision", required("entry", &T::entry), required("id", &T::id),
             field("name", &T::name));

// Only the `batch` of a transfer, read before its trade members.
struct TransferBatch {
  std::string batch;
};
// Written out by hand because KESTU_RECORD would look for the type in kestu::server, while this
// one lives in kestu::json.
template <>
struct Record<TransferBatch> {
  static constexpr std::string_view name = "Transfer";
  static constexpr auto fields = std::make_tuple(required("batch", &TransferBatch::batch));
};

#undef KESTU_RECORD

}  // namespace kestu::json

namespace kestu::server {
namespace {

// Used only to word length failures of positional frames, such as "struct variant
// ClientMsg::Submit". A name out of order would put the wrong message in that text.
constexpr std::array<std::string_view, 20> client_msg_type_names = {
    "Submit", "Undo", "Redo", "Ping", "Broadcast", "Roll", "Transfer", "ShareCode", "BodyOpen", "BodyUpdate",
    "BodyInit", "BodyAwareness", "BodyClose", "BodySnapshot", "Backlinks", "Seen", "Revisions", "Revision",
    "SaveRevision", "NameRevision",
};

// The kind named by the tag's value.
json::Status read_tag(const json::TextRef& tag, std::size_t& index) {
  if (json::kind_of(tag) != json::Kind::string) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  std::string_view name = json::string_of(tag);
  for (std::size_t i = 0; i < client_msg_names.size(); ++i) {
    if (client_msg_names[i] == name) {
      index = i;
      return {};
    }
  }
  return std::unexpected(json::failure_behind(tag, json::unknown_variant_message(name, client_msg_names)));
}

// First pass: the frame's form and its kind, with positions.
json::Status read_kind(const json::TextRef& root, std::size_t& index) {
  json::Status status;
  if (json::kind_of(root) == json::Kind::object) {
    bool have_tag = false;
    status = json::for_each_member(root, [&](std::string_view key, const json::TextRef& member) -> json::Status {
      if (key != "t") return {};
      // A second tag is refused even when it repeats the same value, so a frame can't name two
      // kinds.
      if (have_tag) return std::unexpected(json::duplicate_field(member, "t"));
      have_tag = true;
      return read_tag(member, index);
    });
    if (status && !have_tag) status = std::unexpected(json::failure_at_close(root, json::missing_field_message("t")));
  } else if (json::kind_of(root) == json::Kind::array) {
    bool have_tag = false;
    status = json::for_each_element(root, [&](const json::TextRef& element, std::size_t i) -> json::Status {
      // Only element 0 is the tag; the elements after it wait for the second pass.
      if (i != 0) return {};
      have_tag = true;
      return read_tag(element, index);
    });
    if (status && !have_tag) status = std::unexpected(json::failure_at_close(root, json::missing_field_message("t")));
  } else {
    return std::unexpected(json::invalid_type(root, "internally tagged enum ClientMsg"));
  }
  if (!status) json::place(root, status.error());
  return status;
}

// A transfer is read twice from the same members: once for `batch`, once for the trade, so that
// TradeRequest stays a record of its own. Each read is told which key to pass over. As `batch`
// goes first, a frame lacking both `batch` and `from` reports `batch`. The positional form is
// refused.
json::Status read_transfer(const json::TextRef& body, bool positional, ClientMsg& out) {
  if (positional) {
    return std::unexpected(json::Failure{"invalid type: sequence, expected struct variant ClientMsg::Transfer", {}, {}});
  }
  json::TransferBatch batch;
  if (auto status = json::detail::read_record_members(body, batch, "t"); !status) return status;
  TransferMsg transfer{std::move(batch.batch), {}};
  if (auto status = json::detail::read_record_members(body, transfer.trade, std::string_view("batch")); !status) {
    return status;
  }
  out = std::move(transfer);
  return {};
}

template <class T>
json::Status read_members(const json::TextRef& body, bool positional, std::size_t index, ClientMsg& out) {
  if constexpr (std::is_same_v<T, TransferMsg>) {
    (void)index;
    return read_transfer(body, positional, out);
  } else {
    T value{};
    json::Status status;
    if (positional) {
      std::string expecting = "struct variant ClientMsg::";
      expecting += client_msg_type_names[index];
      status = json::detail::read_record_elements_after_tag(body, value, expecting);
    } else {
      status = json::detail::read_record_members(body, value, "t");
    }
    // `out` changes only on success; a failed read leaves it as it was.
    if (status) out = std::move(value);
    return status;
  }
}

template <std::size_t... I>
json::Status read_body(const json::TextRef& body, bool positional, std::size_t index, ClientMsg& out,
                       std::index_sequence<I...>) {
  json::Status status;
  ((index == I ? (void)(status = read_members<std::variant_alternative_t<I, ClientMsg>>(body, positional, index, out))
               : void()),
   ...);
  return status;
}

}  // namespace

std::expected<ClientMsgRead, json::Error> read_client_msg(std::string_view text) {
  const json::TextTree tree = json::parse_tree(text, false);
  // Node 0 is the root of both passes, so a tree without nodes, as for an empty frame, has to stop
  // here.
  if (tree.nodes.empty()) return std::unexpected(json::to_error(tree, json::syntax_failure(tree)));
  // Client messages name a found null "null"; the operations inside keep "unit value".
  const json::TextRef root{&tree, 0, true, true};
  std::size_t index = 0;
  // A failure of the kind is returned before the tree's own syntax error is looked at. A tree can
  // hold both nodes and an error, so the second check must also come before any member is read.
  if (auto kind = read_kind(root, index); !kind) return std::unexpected(json::to_error(tree, std::move(kind.error())));
  if (tree.error) return std::unexpected(json::to_error(tree, json::syntax_failure(tree)));

  // Second pass: the members, read from what the first pass took in, without positions.
  const json::TextRef body{&tree, 0, false, true};
  const bool positional = json::kind_of(root) == json::Kind::array;
  // UndoMsg only fills the variant until read_body replaces it; on failure `read` is not returned.
  ClientMsgRead read{UndoMsg{}, tree.end};
  json::Status status =
      read_body(body, positional, index, read.msg, std::make_index_sequence<std::variant_size_v<ClientMsg>>{});
  if (!status) return std::unexpected(json::to_error(std::move(status.error())));
  return read;
}

std::expected<ClientMsg, std::string> read_client_frame(std::string_view text) {
  auto read = read_client_msg(text);
  if (!read) return std::unexpected(read.error().text());
  for (std::size_t i = read->end; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // In `{"t":"undo"} x` the value ends at 12, the space at index 12 is skipped and `x` at index
    // 13 gives column 14. Member failures were returned earlier, so they win over trailing text.
    json::Error trailing{"trailing characters", json::position_at(text, i + 1)};
    return std::unexpected(trailing.text());
  }
  return std::move(read->msg);
}

}  // namespace kestu::server
