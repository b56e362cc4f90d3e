/*
 * Turns server messages into JSON. Each message struct is described by a record that pairs JSON
 * keys with members, and the union description gives each kind of message its tag.
 * write_server_msg hands a ServerMsg to the JSON library, which works from these descriptions, so
 * they have to stand before it.
 */
#include "server/world/server_msg.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/db/user_role_json.hpp"

namespace kestu::json {

// Only the id, name and role are handed on, so a member added to SessionUser stays out of the JSON
// until it is passed here.
template <>
struct Custom<kestu::server::SessionUser> {
  static void write(Writer& writer, const kestu::server::SessionUser& user) {
    kestu::server::write_user_role(writer, user.id, user.name, user.role);
  }
};

// Adds the namespace to the type. __VA_OPT__ drops the comma when a record has no fields, so an
// empty message can be described too.
#define KESTU_RECORD(Type, Name, ...) KESTU_JSON_RECORD(kestu::server::Type, Name __VA_OPT__(, ) __VA_ARGS__)

// The quoted keys are what clients read, so a C++ member can be renamed freely but a key cannot.
// This record and the next are not in the variant list: they are parts of messages, not messages.
KESTU_RECORD(BacklinkItem, "Backlink", field("source", &T::source), field("via", &T::via));
KESTU_RECORD(RevisionItem, "RevisionInfo", field("id", &T::id), field("created", &T::created),
             field("authors", &T::authors), field("name", &T::name));
KESTU_RECORD(WelcomeMsg, "Welcome", field("user", &T::user), field("users", &T::users), field("seq", &T::seq),
             field("docs", &T::docs));
// An empty batch leaves the key out here, while Rejected has no such option on its batch, so
// readers of Applied must cope without it.
KESTU_RECORD(AppliedMsg, "Applied", field("seq", &T::seq), field("by", &T::by),
             field("batch", &T::batch, omit_when_empty), field("changes", &T::changes));
KESTU_RECORD(RejectedMsg, "Rejected", field("batch", &T::batch), field("reason", &T::reason));
KESTU_RECORD(NoticeMsg, "Notice", field("text", &T::text));
KESTU_RECORD(PongMsg, "Pong", field("time", &T::time), field("server", &T::server));
KESTU_RECORD(BroadcastOutMsg, "Broadcast", field("from", &T::from), field("scene", &T::scene), field("data", &T::data));
KESTU_RECORD(ClosedMsg, "Closed", field("reason", &T::reason));
KESTU_RECORD(PresenceMsg, "Presence", field("online", &T::online));
KESTU_RECORD(BodySyncMsg, "BodySync", field("entry", &T::entry), field("update", &T::update), field("sv", &T::sv),
             field("empty", &T::empty));
KESTU_RECORD(BodyUpdateOutMsg, "BodyUpdate", field("entry", &T::entry), field("update", &T::update));
// Has the same keys as BodyUpdate, so only the tag tells the two apart.
KESTU_RECORD(BodyAwarenessOutMsg, "BodyAwareness", field("entry", &T::entry), field("update", &T::update));
KESTU_RECORD(BodyClosedMsg, "BodyClosed", field("entry", &T::entry), field("reason", &T::reason));
KESTU_RECORD(BacklinksOutMsg, "Backlinks", field("entry", &T::entry), field("links", &T::links));
KESTU_RECORD(RevisionsOutMsg, "Revisions", field("entry", &T::entry), field("revisions", &T::revisions));
KESTU_RECORD(RevisionOutMsg, "Revision", field("entry", &T::entry), field("id", &T::id), field("html", &T::html),
             field("before", &T::before));
KESTU_RECORD(RevealedMsg, "Revealed", field("entries", &T::entries));
KESTU_RECORD(SystemChangedMsg, "SystemChanged", field("id", &T::id));

#undef KESTU_RECORD

template <>
struct Union<kestu::server::ServerMsg> {
  static constexpr std::string_view name = "ServerMsg";
  static constexpr std::string_view tag = "t";
  // Each entry pairs a tag value with a record name from above, in the same order as the records.
  // The record name is not always the struct's: BroadcastOutMsg is listed as Broadcast. A new
  // message needs both a record and an entry.
  static constexpr std::array variants{
      variant("welcome", "Welcome"),       variant("applied", "Applied"),
      variant("rejected", "Rejected"),     variant("notice", "Notice"),
      variant("pong", "Pong"),             variant("broadcast", "Broadcast"),
      variant("closed", "Closed"),         variant("presence", "Presence"),
      variant("body_sync", "BodySync"),    variant("body_update", "BodyUpdate"),
      variant("body_awareness", "BodyAwareness"), variant("body_closed", "BodyClosed"),
      variant("backlinks", "Backlinks"),   variant("revisions", "Revisions"),
      variant("revision", "Revision"),     variant("revealed", "Revealed"),
      variant("system_changed", "SystemChanged"),
  };
};

}  // namespace kestu::json

namespace kestu::server {

// Takes the whole union, not a single struct, because the tag belongs to the union: the record of
// PongMsg alone lists only time and server.
void write_server_msg(std::string& out, const ServerMsg& msg) {
  json::Writer writer{out};
  json::write(writer, msg);
}

}  // namespace kestu::server
