#include "server/session/outbox.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace kestu::server {

namespace asio = boost::asio;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(asio::any_io_executor executor) : wake(std::move(executor), 1) {}

  std::mutex mutex;
  std::deque<OutgoingFrame> frames;
  std::size_t bytes = 0;
  bool closed = false;
  // One pending wake-up is enough: the writer looks at the whole queue when it wakes.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

namespace {

// The writers to wake when this thread's WriterWakes ends, once each, in the order first met.
struct PendingWakes {
  std::vector<std::shared_ptr<Outbox>> outboxes;
  std::unordered_set<const Outbox*> seen;
};
thread_local PendingWakes* pending_wakes = nullptr;

void wake_writer(Outbox& outbox) {
  if (pending_wakes) {
    if (pending_wakes->seen.insert(&outbox).second) pending_wakes->outboxes.push_back(outbox.shared_from_this());
    return;
  }
  outbox.wake.try_send(boost::system::error_code{});
}

void push_locked(Outbox& outbox, OutgoingFrame frame) {
  outbox.bytes += frame.text.size();
  if (frame.last) outbox.closed = true;
  outbox.frames.push_back(std::move(frame));
}

void closed_frame(OutgoingFrame& frame, std::string reason) {
  frame.text.reserve(128);
  write_server_msg(frame.text, ClosedMsg{std::move(reason)});
  frame.last = true;
}

}  // namespace

std::string server_msg_text(const ServerMsg& message) {
  std::string text;
  text.reserve(128);
  write_server_msg(text, message);
  return text;
}

std::shared_ptr<Outbox> make_outbox(asio::any_io_executor executor) {
  return std::make_shared<Outbox>(std::move(executor));
}

void send(Outbox& outbox, const ServerMsg& message) { send_text(outbox, server_msg_text(message)); }

void send_text(Outbox& outbox, std::string text) {
  OutgoingFrame frame{std::move(text)};
  {
    std::lock_guard lock(outbox.mutex);
    if (outbox.closed) return;
    if (outbox.bytes + frame.text.size() > outbox_byte_limit) {
      outbox.frames.clear();
      outbox.bytes = 0;
      OutgoingFrame last;
      closed_frame(last, std::string(fell_behind_reason));
      push_locked(outbox, std::move(last));
    } else {
      push_locked(outbox, std::move(frame));
    }
  }
  wake_writer(outbox);
}

void send_closed(Outbox& outbox, std::string reason) {
  OutgoingFrame frame;
  closed_frame(frame, std::move(reason));
  {
    std::lock_guard lock(outbox.mutex);
    if (outbox.closed) return;
    push_locked(outbox, std::move(frame));
  }
  wake_writer(outbox);
}

void close_outbox(Outbox& outbox, bool discard) {
  {
    std::lock_guard lock(outbox.mutex);
    outbox.closed = true;
    if (discard) {
      outbox.frames.clear();
      outbox.bytes = 0;
    }
  }
  wake_writer(outbox);
}

WriterWakes::WriterWakes() : outermost_(pending_wakes == nullptr) {
  if (outermost_) pending_wakes = new PendingWakes;
}

WriterWakes::~WriterWakes() {
  if (!outermost_) return;
  std::unique_ptr<PendingWakes> wakes(std::exchange(pending_wakes, nullptr));
  std::map<asio::execution_context*, std::vector<std::shared_ptr<Outbox>>> by_context;
  for (std::shared_ptr<Outbox>& outbox : wakes->outboxes) {
    asio::execution_context& context = asio::query(outbox->wake.get_executor(), asio::execution::context);
    by_context[&context].push_back(std::move(outbox));
  }
  for (auto& [context, outboxes] : by_context) {
    asio::any_io_executor executor = outboxes.front()->wake.get_executor();
    asio::post(executor, [outboxes = std::move(outboxes)] {
      for (const std::shared_ptr<Outbox>& outbox : outboxes) outbox->wake.try_send(boost::system::error_code{});
    });
  }
}

asio::awaitable<std::optional<OutgoingFrame>> next_frame(Outbox& outbox) {
  for (;;) {
    {
      std::lock_guard lock(outbox.mutex);
      if (!outbox.frames.empty()) {
        OutgoingFrame frame = std::move(outbox.frames.front());
        outbox.frames.pop_front();
        outbox.bytes -= frame.text.size();
        co_return frame;
      }
      if (outbox.closed) co_return std::nullopt;
    }
    auto [error] = co_await outbox.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
  }
}

}  // namespace kestu::server
