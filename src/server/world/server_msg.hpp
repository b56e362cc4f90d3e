#pragma once
// What the server sends over the live-table WebSocket: one compact JSON object per text
// frame, `t` first and then the kind's members in their fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "server/world/document.hpp"
#include "server/world/ops.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server {

struct BacklinkItem {
  std::string source;  // the linking entry
  std::string via;     // how it links
};

struct RevisionItem {
  std::int64_t id = 0;
  std::optional<std::uint64_t> created;  // milliseconds since 1970
  std::vector<std::string> authors;
  std::optional<std::string> name;
};

struct WelcomeMsg { SessionUser user; std::vector<SessionUser> users; std::uint64_t seq = 0; std::vector<Document> docs; };
struct AppliedMsg { std::uint64_t seq = 0; std::string by; std::optional<std::string> batch; std::vector<Change> changes; };
struct RejectedMsg { std::string batch; std::string reason; };
struct NoticeMsg { std::string text; };
struct PongMsg { double time = 0; double server = 0; };
struct BroadcastOutMsg { std::string from; std::string scene; json::Value data; };
struct ClosedMsg { std::string reason; };
struct PresenceMsg { std::vector<std::string> online; };
struct BodySyncMsg { std::string entry; std::string update; std::string sv; bool empty = false; };
struct BodyUpdateOutMsg { std::string entry; std::string update; };
struct BodyAwarenessOutMsg { std::string entry; std::string update; };
struct BodyClosedMsg { std::string entry; std::string reason; };
struct BacklinksOutMsg { std::string entry; std::vector<BacklinkItem> links; };
struct RevisionsOutMsg { std::string entry; std::vector<RevisionItem> revisions; };
struct RevisionOutMsg { std::string entry; std::int64_t id = 0; std::string html; std::optional<std::string> before; };
struct RevealedMsg { std::vector<std::string> entries; };
struct SystemChangedMsg { std::string id; };

using ServerMsg = std::variant<WelcomeMsg, AppliedMsg, RejectedMsg, NoticeMsg, PongMsg, BroadcastOutMsg, ClosedMsg,
                               PresenceMsg, BodySyncMsg, BodyUpdateOutMsg, BodyAwarenessOutMsg, BodyClosedMsg,
                               BacklinksOutMsg, RevisionsOutMsg, RevisionOutMsg, RevealedMsg, SystemChangedMsg>;

// Appends the message's JSON text; writing into memory never fails.
void write_server_msg(std::string& out, const ServerMsg& msg);

}  // namespace kestu::server
