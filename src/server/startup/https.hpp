#pragma once
// The HTTPS listener beside plain HTTP: started once at start-up when [https] asks for it,
// serving the same router. Its failures never stop the server: they are logged and shown as
// the HTTPS status text.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/http/router.hpp"
#include "server/settings/config.hpp"

namespace kestu::server {

namespace http {
struct HttpServer;
}
namespace acme {
struct AcmeClient;
struct AcmeEvent;
}
struct AppState;

// The one writer of the HTTPS status text.
void set_https_status(AppState& state, std::string text);

// Lets the shutdown path stop the HTTPS listener, whether it is bound yet or not.
struct HttpsHandle {
  std::mutex mutex;
  std::shared_ptr<http::HttpServer> server;
  bool stop_asked = false;
  std::shared_ptr<acme::AcmeClient> acme;  // mode "acme": runs on past the listener's end
  // Where its connections run (see http::spread_connections); set before https_task starts.
  std::vector<boost::asio::any_io_executor> connection_executors;
};
void stop_https(HttpsHandle& handle);

// The hint that follows "HTTPS isn't running: {}." for a listener failure.
std::string listen_failure_hint(bool permission_denied, bool address_in_use, std::uint16_t port);

// Turns one ACME client event into its log line and, where it changes it, the status text.
void log_acme_event(AppState& state, const std::string& domain, const acme::AcmeEvent& event);

// Runs the HTTPS server for `plan` on `address` until the handle stops it; a failure is logged
// at error level and becomes the status "HTTPS isn't running: {}.{}".
boost::asio::awaitable<void> https_task(HttpsPlan plan, boost::asio::ip::address address, std::shared_ptr<AppState> state,
                                        std::shared_ptr<const http::Router> router, std::shared_ptr<HttpsHandle> handle);

}  // namespace kestu::server
