#include "server/startup/https.hpp"

#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/http/server.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view low_port_hint =
    " Ports below 1024 need administrator rights on Linux and macOS: use a port such as 8443, and forward port 443 "
    "on your router to it.";

struct HttpsFailure {
  std::string message;
  std::string hint;
};

boost::asio::awaitable<std::expected<void, HttpsFailure>> serve_https(const HttpsPlan& plan, boost::asio::ip::address address,
                                                                      std::shared_ptr<AppState> state,
                                                                      std::shared_ptr<const http::Router> router,
                                                                      std::shared_ptr<HttpsHandle> handle) {
  const auto* files = std::get_if<FilesPlan>(&plan);
  if (!files) co_return std::unexpected(HttpsFailure{"the ACME client is not part of this build yet", ""});
  auto tls = co_await on_blocking_pool([&] { return http::load_tls_files(files->cert, files->key); });
  if (!tls) co_return std::unexpected(HttpsFailure{tls.error(), ""});
  set_https_status(*state, fmt::format("Serving HTTPS with {}", files->cert.string()));

  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = http::bind_https_server(executor, address.to_string(), files->port, std::move(*tls));
  if (!bound)
    co_return std::unexpected(HttpsFailure{
        bound.error().message, listen_failure_hint(bound.error().permission_denied, bound.error().address_in_use, files->port)});
  {
    std::lock_guard lock(handle->mutex);
    handle->server = *bound;
    if (handle->stop_asked) http::request_stop(**bound);
  }
  co_await http::serve(*bound, std::move(router), std::move(state));
  co_return std::expected<void, HttpsFailure>{};
}

}  // namespace

void set_https_status(AppState& state, std::string text) {
  std::unique_lock lock(state.https_status_mutex);
  state.https_status = std::move(text);
}

void stop_https(HttpsHandle& handle) {
  std::lock_guard lock(handle.mutex);
  handle.stop_asked = true;
  if (handle.server) http::request_stop(*handle.server);
}

std::string listen_failure_hint(bool permission_denied, bool address_in_use, std::uint16_t port) {
  if (permission_denied) return std::string(low_port_hint);
  if (address_in_use) return fmt::format(" Something else is using port {}.", port);
  return {};
}

boost::asio::awaitable<void> https_task(HttpsPlan plan, boost::asio::ip::address address, std::shared_ptr<AppState> state,
                                        std::shared_ptr<const http::Router> router, std::shared_ptr<HttpsHandle> handle) {
  auto served = co_await serve_https(plan, address, state, std::move(router), std::move(handle));
  if (served) co_return;
  std::string text = fmt::format("HTTPS isn't running: {}.{}", served.error().message, served.error().hint);
  named_logger("kestu_server")->error("{}", json::log_text(text));
  set_https_status(*state, std::move(text));
}

}  // namespace kestu::server
