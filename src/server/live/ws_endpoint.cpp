#include "server/live/ws_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "html/tag_scanner.hpp"
#include "server/accounts/auth.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/http/websocket.hpp"
#include "server/live/handshake.hpp"
#include "server/live/reveal.hpp"
#include "server/live/rolls.hpp"
#include "server/live/share_code.hpp"
#include "server/live/session_snapshot.hpp"
#include "server/live/transfer.hpp"
#include "server/live/undo_redo.hpp"
#include "server/session/bodies.hpp"
#include "server/session/revisions.hpp"
#include "server/session/session_table.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/client_msg.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view bad_message_prefix = "bad message: ";
constexpr std::string_view reserved_batch_reason = "batch ids beginning with \"mcp:\" are kept for AI agents";
// Failures of these messages reach the asking session as a notice with the failure after the prefix.
constexpr std::string_view snapshot_failed_prefix = "The text couldn't be saved for readers: ";
constexpr std::string_view history_failed_prefix = "The history couldn't be read: ";
constexpr std::string_view revision_read_failed_prefix = "The revision couldn't be read: ";
constexpr std::string_view revision_save_failed_prefix = "The revision couldn't be saved: ";
constexpr std::string_view revision_name_failed_prefix = "The revision couldn't be named: ";

// A storage failure is logged here, where the session hears of it; `message` names the
// client message that failed.
void notice_failure(LiveWorld& world, std::uint64_t session, std::string_view message, std::string_view entry,
                    std::string_view prefix, const ApiResult<void>& outcome) {
  if (outcome) return;
  log_failure(outcome.error(), fmt::format("`{}` for entry {}", message, entry));
  send_notice(world, session, std::string(prefix) + outcome.error().message);
}

// The AI endpoint marks its own batches with this prefix; a browser may not pass its
// changes off as an agent's.
bool reserved_batch_id(std::string_view batch) {
  constexpr std::string_view prefix = "mcp:";
  return html::equals_ignoring_ascii_case(batch.substr(0, prefix.size()), prefix);
}

double wall_clock_milliseconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(since).count();
}

struct Connection {
  AppState& state;
  http::WebSocket& socket;
  std::shared_ptr<Outbox> outbox;
  std::string world_id;
  SessionUser user;
  std::uint64_t session_id = 0;
  std::shared_ptr<TableConnection> table;  // what its messages carry to the world thread, once joined
};

// Handles one parsed message on the world thread, with the running-world lock held.
void dispatch(TableConnection& connection, LiveWorld& world, ClientMsg message) {
  Outbox& own = *connection.outbox;
  const std::uint64_t session = connection.session_id;
  const std::string_view name = client_msg_names[message.index()];
  // Batch ids that only the AI endpoint may use; a browser can't pass its batch off as an agent's.
  auto refuse_reserved = [&](const std::string& batch) {
    if (!reserved_batch_id(batch)) return false;
    send(own, RejectedMsg{batch, std::string(reserved_batch_reason)});
    return true;
  };
  std::visit(
      [&](auto& msg) {
        using Msg = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<Msg, SubmitMsg>) {
          // Never here: op batches go through run_submits, with the others of their turn.
        } else if constexpr (std::is_same_v<Msg, TransferMsg>) {
          if (refuse_reserved(msg.batch)) return;
          std::string batch = msg.batch;
          auto moved = handle_transfer(world, connection.user, std::move(msg.batch), msg.trade);
          if (!moved) send(own, RejectedMsg{std::move(batch), std::move(moved).error()});
        } else if constexpr (std::is_same_v<Msg, RollMsg>) {
          if (refuse_reserved(msg.batch)) return;
          std::string batch = msg.batch;
          auto rolled = roll_dice(world, connection.user, batch, roll_request(std::move(msg)));
          if (!rolled) send(own, RejectedMsg{std::move(batch), std::move(rolled).error()});
        } else if constexpr (std::is_same_v<Msg, UndoMsg> || std::is_same_v<Msg, RedoMsg>) {
          auto done = undo_redo(world, connection.user, std::is_same_v<Msg, UndoMsg>);
          if (!done) send(own, NoticeMsg{std::move(done).error()});
        } else if constexpr (std::is_same_v<Msg, BroadcastMsg>) {
          if (auto dropped = relay_broadcast(world, session, std::move(msg.scene), std::move(msg.data)))
            send(own, NoticeMsg{std::string(*dropped)});
        } else if constexpr (std::is_same_v<Msg, PingMsg>) {
          send(own, PongMsg{msg.time, wall_clock_milliseconds()});
        } else if constexpr (std::is_same_v<Msg, BodyOpenMsg>) {
          fail_body(world, session, own, msg.entry, body_open(world, session, msg.entry, msg.sv));
        } else if constexpr (std::is_same_v<Msg, BodyUpdateMsg>) {
          fail_body(world, session, own, msg.entry, body_update(world, session, msg.entry, std::move(msg.update)));
        } else if constexpr (std::is_same_v<Msg, BodyInitMsg>) {
          fail_body(world, session, own, msg.entry, body_init(world, session, msg.entry, std::move(msg.update)));
        } else if constexpr (std::is_same_v<Msg, BodyAwarenessMsg>) {
          fail_body(world, session, own, msg.entry, body_awareness(world, session, msg.entry, std::move(msg.update)));
        } else if constexpr (std::is_same_v<Msg, ShareCodeMsg>) {
          std::string batch = msg.batch;
          auto shared = share_code(world, connection.user, std::move(msg.batch), msg.entry, msg.block, msg.with);
          if (!shared) send(own, RejectedMsg{std::move(batch), std::move(shared).error()});
        } else if constexpr (std::is_same_v<Msg, SeenMsg>) {
          reveal_when_seen(world, session, msg.tokens);
        } else if constexpr (std::is_same_v<Msg, BodyCloseMsg>) {
          body_close(world, session, msg.entry);
        } else if constexpr (std::is_same_v<Msg, BodySnapshotMsg>) {
          notice_failure(world, session, name, msg.entry, snapshot_failed_prefix,
                         body_snapshot(world, session, msg.entry, std::move(msg.html)));
        } else if constexpr (std::is_same_v<Msg, RevisionsMsg>) {
          notice_failure(world, session, name, msg.entry, history_failed_prefix, send_revisions(world, session, msg.entry));
        } else if constexpr (std::is_same_v<Msg, RevisionMsg>) {
          notice_failure(world, session, name, msg.entry, revision_read_failed_prefix,
                         send_revision(world, session, msg.entry, msg.id));
        } else if constexpr (std::is_same_v<Msg, SaveRevisionMsg>) {
          notice_failure(world, session, name, msg.entry, revision_save_failed_prefix,
                         save_named_revision(world, session, msg.entry, msg.name));
        } else if constexpr (std::is_same_v<Msg, NameRevisionMsg>) {
          notice_failure(world, session, name, msg.entry, revision_name_failed_prefix,
                         name_revision(world, session, msg.entry, msg.id, msg.name));
        } else {
          static_assert(std::is_same_v<Msg, BacklinksMsg>, "every client message has its handler");
          send_backlinks(world, session, msg.entry);
        }
      },
      message);
}

// Whether the connection's message may act on the running world: its session is still at the
// table. A session leaves it when its world stops or another runs (session ids are never reused),
// when its user's role or name changes, or when newer tabs push it out; messages read ahead of
// that must not act with a standing the user no longer has. Once not, the connection ends as its
// reader would have: its queue is closed unsent but for the `closed` that says why, which ends
// its writer and with it the reader, and its later messages are dropped.
bool still_joined(std::optional<LiveWorld>& live, TableConnection& connection) {
  if (connection.ended) return false;
  if (live && live->world.id == connection.world_id && live->sessions &&
      live->sessions->sessions.contains(connection.session_id))
    return true;
  connection.ended = true;
  close_outbox(*connection.outbox, true);
  return false;
}

// A run of op batches, from any connections, in arrival order: the batches that reach the rules
// are applied as one group, which shares one commit. A batch refused before the rules ends the
// group so far, which is applied first: each connection's answers keep the order of its batches.
void run_submits(std::optional<LiveWorld>& live, std::span<TableMessage* const> run) {
  std::vector<GroupedBatch> batches;
  std::vector<TableMessage*> grouped;
  batches.reserve(run.size());
  grouped.reserve(run.size());
  auto apply_group = [&] {
    if (batches.empty()) return;
    apply_batch_group(
        *live, batches, Origin::submit, false,
        [&](std::size_t index, const BatchFailure& failure) {
          const TableMessage& message = *grouped[index];
          send(*message.connection->outbox,
               RejectedMsg{std::get<SubmitMsg>(std::get<ClientMsg>(message.payload)).batch, failure.text});
        },
        [&](std::size_t index) { working_on(*grouped[index]); });
    batches.clear();
    grouped.clear();
  };
  for (TableMessage* message : run) {
    TableConnection& connection = *message->connection;
    if (!still_joined(live, connection)) continue;
    auto& submit = std::get<SubmitMsg>(std::get<ClientMsg>(message->payload));
    if (reserved_batch_id(submit.batch)) {
      apply_group();
      working_on(*message);
      send(*connection.outbox, RejectedMsg{submit.batch, std::string(reserved_batch_reason)});
      continue;
    }
    batches.push_back(GroupedBatch{&connection.user, submit.batch, std::move(submit.ops)});
    grouped.push_back(message);
  }
  apply_group();
}

bool is_submit(const TableMessage& message) {
  const auto* client = std::get_if<ClientMsg>(&message.payload);
  return client && std::holds_alternative<SubmitMsg>(*client);
}

}  // namespace

// The live table's messages of a turn, in arrival order. A run of op batches shares one commit;
// every other message is handled alone in its place, so that each connection's messages are
// applied, and answered, in the order they came.
void run_table_messages(std::optional<LiveWorld>& live, std::span<TableMessage* const> messages) {
  for (std::size_t i = 0; i < messages.size();) {
    std::size_t end = i;
    while (end < messages.size() && is_submit(*messages[end])) ++end;
    if (end > i) {
      run_submits(live, messages.subspan(i, end - i));
      i = end;
      continue;
    }
    TableMessage& message = *messages[i++];
    TableConnection& connection = *message.connection;
    working_on(message);
    if (auto* notice = std::get_if<NoticeMsg>(&message.payload)) send(*connection.outbox, *notice);
    else if (still_joined(live, connection)) dispatch(connection, *live, std::move(std::get<ClientMsg>(message.payload)));
  }
}

namespace {

// Sends what has queued by the time it looks, as one group: messages relayed together leave
// with one write to the socket. Answers whether the connection's last frame (a `closed`) went
// out: then the sending side is shut down and the connection lingers, for the client to read it.
asio::awaitable<bool> session_writer(Connection& connection) {
  std::vector<OutgoingFrame> group;
  std::vector<std::string_view> texts;
  while (auto frame = co_await next_frame(*connection.outbox)) {
    group.push_back(std::move(*frame));
    take_queued_frames(*connection.outbox, group, http::send_group_byte_limit);
    for (const OutgoingFrame& taken : group) texts.push_back(taken.text());
    auto sent = co_await http::send_texts(connection.socket, texts);
    const bool last = sent && group.back().last;
    const bool ended = !sent || group.back().last;
    // What was sent is let go at once: a welcome holds its user's next join until then.
    texts.clear();
    group.clear();
    if (last) {
      http::end_sending(connection.socket);
      co_return true;
    }
    if (ended) break;
  }
  // The reader may be waiting for a frame: it fails once the socket is gone.
  http::drop(connection.socket);
  co_return false;
}

// A frame up to this size is parsed where it arrived; a larger one on the blocking pool, so
// that a runtime thread spends at most this much parsing before it serves its other
// connections again.
constexpr std::size_t parse_in_place_limit = 64 * 1024;

asio::awaitable<std::expected<ClientMsg, std::string>> parse_frame(const std::string& text) {
  if (text.size() <= parse_in_place_limit) co_return read_client_frame(text);
  co_return co_await on_blocking_pool([&] { return read_client_frame(text); });
}

// Hands each message to the world thread without waiting for it to be handled, so that reading
// goes on while the world thread works; a bad message's notice goes the same way, to leave after
// the answers to the messages before it. Messages that arrived together are handed over
// together, with one wake-up of the world thread.
asio::awaitable<void> session_reader(Connection& connection) {
  for (;;) {
    auto received = co_await http::receive(connection.socket);
    if (!received) break;
    const bool more_at_hand = http::holds_whole_message(connection.socket);
    if (!received->is_text) {
      if (!more_at_hand) hand_over_table_messages(connection.state);
      continue;
    }
    auto message = co_await parse_frame(received->data);
    TablePayload payload = message ? TablePayload(std::move(*message))
                                   : TablePayload(NoticeMsg{std::string(bad_message_prefix) + message.error()});
    if (!co_await queue_table_message(connection.state, connection.table, std::move(payload), received->data.size(),
                                      !more_at_hand))
      break;
  }
  hand_over_table_messages(connection.state);
  // Whatever is still queued is not sent; the writer ends.
  close_outbox(*connection.outbox, true);
}

// Lets a later join of the same user end this connection while its welcome has not gone out,
// from whatever thread: the socket is closed on the connection's strand, while the session runs.
struct SocketCutter {
  asio::any_io_executor strand;
  http::WebSocket* socket;  // on the strand; none once the session is over
};

struct CutterEnd {
  std::shared_ptr<SocketCutter> cutter;
  ~CutterEnd() { cutter->socket = nullptr; }
};

asio::awaitable<void> run_session(http::WebSocket& socket, AppState& state, MemberContext member) {
  using namespace asio::experimental::awaitable_operators;
  http::use_session_limits(socket);
  // The executor is awaited on its own line: an await inside an aggregate's braces is
  // miscompiled by GCC 12.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Connection connection{state, socket, make_outbox(executor), {}, SessionUser{member.user_id, member.name, member.role}, 0, nullptr};
  // The join's work on the world thread is charged to the joining user.
  const Principal joining = signed_in_user(member.user_id);
  co_await take_session_snapshot_if_due(state, joining, member.role);
  auto cutter = std::make_shared<SocketCutter>(SocketCutter{executor, &socket});
  CutterEnd cutter_end{cutter};
  auto end_connection = [cutter] {
    asio::post(cutter->strand, [cutter] {
      if (cutter->socket) http::drop(*cutter->socket);
    });
  };
  if (!co_await take_welcome_turn(*connection.outbox, member.user_id, end_connection)) co_return;
  // The member's role is read again at the join: it may have changed since the gate read it.
  std::string_view refused;
  co_await on_world_thread(state, joining, [&](std::optional<LiveWorld>& live) {
    if (!live || live->world.id != member.world_id) {
      refused = no_game_in_session_text;
      return;
    }
    auto joined = join_member_session(*live, member.user_id, connection.outbox);
    if (!joined) {
      refused = role_changed_reason;
      return;
    }
    connection.world_id = live->world.id;
    connection.session_id = joined->id;
    connection.user = std::move(joined->user);
  });
  if (!refused.empty()) {
    // No welcome follows: the user's next join need not wait for this send.
    close_outbox(*connection.outbox, true);
    std::string text;
    text.reserve(128);
    write_server_msg(text, ClosedMsg{std::string(refused)});
    if (co_await http::send_text(socket, text)) {
      http::end_sending(socket);
      co_await http::linger_and_close(socket);
    }
    co_return;
  }
  connection.table = make_table_connection(executor, connection.user, connection.outbox, &run_table_messages);
  connection.table->world_id = connection.world_id;
  connection.table->session_id = connection.session_id;
  named_logger("kestu_server::ws")->info("connected user={} conn={}", connection.user.name, connection.session_id);
  // The reader stops once the writer has sent the last frame; whatever the client still sends
  // is drained below, after the session has left.
  auto ended = co_await (session_writer(connection) || session_reader(connection));
  const bool lingers = ended.index() == 0 && std::get<0>(ended);
  // Queued after the messages the reader handed on, so the session leaves once they are handled.
  co_await run_after_table_messages(state, connection.table, [&](std::optional<LiveWorld>& live) {
    // Only the world this session joined holds it.
    if (live && live->world.id == connection.world_id) leave_session(*live, connection.session_id);
  });
  named_logger("kestu_server::ws")->info("disconnected user={} conn={}", connection.user.name, connection.session_id);
  if (lingers) co_await http::linger_and_close(socket);
}

}  // namespace

asio::awaitable<http::Reply> ws_handler(AppState& state, http::Request& request, const MemberContext& member) {
  AppState* shared = &state;
  co_return http::accept_websocket(request, [shared, member](http::WebSocket& socket) -> asio::awaitable<void> {
    // The writer and the reader share the socket: one strand keeps their steps apart.
    auto strand = asio::make_strand(http::executor_of(socket));
    co_await asio::co_spawn(strand, run_session(socket, *shared, member), asio::use_awaitable);
  });
}

namespace {

constexpr GatedRoute session_route_table[] = {
    // The handshake is checked before the cookie is read, then the member gate runs.
    route<ws_handler>("GET", "/ws", Gate::member, Rights::before_input, {}, http::BodyDelivery::whole, refuse_handshake),
};

}  // namespace

std::span<const GatedRoute> session_routes() { return session_route_table; }

}  // namespace kestu::server
