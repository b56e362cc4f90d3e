#pragma once
// What a browser sends over the live-table WebSocket: one JSON object per text frame,
// tagged by `t` (a positional array is read as well).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "server/world/document.hpp"
#include "server/world/ops.hpp"

namespace kestu::server {

// Who sees a roll: everyone; the roller and the GMs; the GMs only (blind); the roller alone.
enum class RollMode : std::uint8_t { public_ = 0, gm = 1, blind = 2, self = 3 };

struct SubmitMsg { std::string batch; std::vector<Op> ops; };
struct UndoMsg {};
struct RedoMsg {};
struct PingMsg { double time = 0; };
struct BroadcastMsg { std::string scene; json::Value data; };
struct RollMsg {
  std::string batch;
  std::string formula;
  RollMode mode = RollMode::public_;
  std::optional<std::string> flavor;
  std::optional<json::Value> speaker;
  std::optional<std::string> combatant;
  std::optional<json::Value> flags;
};
// The trade request the transfer handler hands on whole.
struct TradeRequest {
  std::string from;
  std::string to;
  std::optional<std::string> item;
  std::optional<double> quantity;
  std::optional<std::map<std::string, double>> currency;
};
struct TransferMsg { std::string batch; TradeRequest trade; };
struct ShareCodeMsg { std::string batch; std::string entry; std::string block; std::vector<std::string> with; };
struct BodyOpenMsg { std::string entry; std::string sv; };
struct BodyUpdateMsg { std::string entry; std::string update; };
struct BodyInitMsg { std::string entry; std::string update; };
struct BodyAwarenessMsg { std::string entry; std::string update; };
struct BodyCloseMsg { std::string entry; };
struct BodySnapshotMsg { std::string entry; std::string html; };
struct BacklinksMsg { std::string entry; };
struct SeenMsg { std::vector<std::string> tokens; };
struct RevisionsMsg { std::string entry; };
struct RevisionMsg { std::string entry; std::int64_t id = 0; };
struct SaveRevisionMsg { std::string entry; std::optional<std::string> name; };
struct NameRevisionMsg { std::string entry; std::int64_t id = 0; std::optional<std::string> name; };

using ClientMsg = std::variant<SubmitMsg, UndoMsg, RedoMsg, PingMsg, BroadcastMsg, RollMsg, TransferMsg, ShareCodeMsg,
                               BodyOpenMsg, BodyUpdateMsg, BodyInitMsg, BodyAwarenessMsg, BodyCloseMsg,
                               BodySnapshotMsg, BacklinksMsg, SeenMsg, RevisionsMsg, RevisionMsg, SaveRevisionMsg,
                               NameRevisionMsg>;

inline constexpr std::array<std::string_view, 20> client_msg_names = {
    "submit", "undo", "redo", "ping", "broadcast", "roll", "transfer", "share_code", "body_open", "body_update",
    "body_init", "body_awareness", "body_close", "body_snapshot", "backlinks", "seen", "revisions", "revision",
    "save_revision", "name_revision",
};

struct ClientMsgRead {
  ClientMsg msg;
  std::size_t end = 0;  // just behind the message's JSON value
};

// Reads one message from the start of a frame's text; the caller decides what may follow.
// Errors met while reading the text (syntax, nesting, the tag) carry a position; errors of
// the members do not.
std::expected<ClientMsgRead, json::Error> read_client_msg(std::string_view text);

// A whole frame: the message, with only whitespace after it.
std::expected<ClientMsg, std::string> read_client_frame(std::string_view text);

}  // namespace kestu::server

namespace kestu::json {

template <>
struct Enum<kestu::server::RollMode> {
  static constexpr std::array names{
      std::pair{kestu::server::RollMode::public_, std::string_view{"public"}},
      std::pair{kestu::server::RollMode::gm, std::string_view{"gm"}},
      std::pair{kestu::server::RollMode::blind, std::string_view{"blind"}},
      std::pair{kestu::server::RollMode::self, std::string_view{"self"}},
  };
};
template <>
struct Custom<kestu::server::RollMode> : UnitEnumReader<kestu::server::RollMode> {};

}  // namespace kestu::json
