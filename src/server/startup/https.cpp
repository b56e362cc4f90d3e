/*
 * Runs the HTTPS listener, with certificate files or with certificates from an ACME client, and
 * keeps a status text on how it stands. https_task passes the plan to serve_https, which prepares
 * the TLS settings, binds the port, publishes the server in the shared HttpsHandle and serves
 * until it is stopped. A stop may come before or after the bind, and the handle's mutex and
 * stop_asked flag make both orders work. ACME events arrive through a callback and change the
 * status on their own, beside the serving coroutine.
 */
#include "server/startup/https.hpp"

#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/acme/acme_client.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/http/server.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

// Begins with a space because https_task puts the hint directly after a full stop.
constexpr std::string_view low_port_hint =
    " Ports below 1024 need administrator rights on Linux and macOS: use a port such as 8443, and forward port 443 "
    "on your router to it.";

// Where the ACME client finds its authority: the production or staging directory, or the
// address in KESTU_ACME_DIRECTORY; KESTU_ACME_CA_FILE adds a trusted root for the authority's
// own TLS certificate (a test authority's).
acme::AcmeSettings acme_settings(const AcmePlan& plan, const std::filesystem::path& data_folder) {
  acme::AcmeSettings settings;
  settings.domain = plan.domain;
  if (plan.email) settings.contacts.push_back("mailto:" + *plan.email);
  settings.cache = data_folder / "acme";
  // Being set is enough here, even to an empty value, while the two variables below count only
  // when non-empty. A directory given there replaces this choice.
  settings.directory = std::getenv("KESTU_ACME_STAGING") ? acme::staging_directory : acme::production_directory;
  if (const char* directory = std::getenv("KESTU_ACME_DIRECTORY"); directory && *directory) settings.directory = directory;
  if (const char* roots = std::getenv("KESTU_ACME_CA_FILE"); roots && *roots) settings.extra_root = roots;
  return settings;
}

// The "Getting a certificate" text comes first, so no event's text is overwritten by it.
std::shared_ptr<acme::AcmeClient> start_acme(const AcmePlan& plan, const std::shared_ptr<AppState>& state) {
  set_https_status(*state, fmt::format("Getting a certificate for {} from Let's Encrypt\u2026", plan.domain));
  // The callback outlives this call and may outlive the plan, so it owns a copy of the domain and
  // a share of the state instead of references.
  return acme::start_acme_client(acme_settings(plan, state->data),
                                 [state, domain = plan.domain](acme::AcmeEvent event) { log_acme_event(*state, domain, event); });
}

struct HttpsFailure {
  std::string message;
  std::string hint;
};

boost::asio::awaitable<std::expected<void, HttpsFailure>> serve_https(const HttpsPlan& plan, boost::asio::ip::address address,
                                                                      std::shared_ptr<AppState> state,
                                                                      std::shared_ptr<const http::Router> router,
                                                                      std::shared_ptr<HttpsHandle> handle) {
  http::TlsSettingsPtr tls;
  std::uint16_t port = 0;
  if (const auto* files = std::get_if<FilesPlan>(&plan)) {
    // Reading the files could block, so it is done off the coroutine's own thread. Capturing by
    // reference works because this frame waits for the result.
    auto loaded = co_await on_blocking_pool([&] { return http::load_tls_files(files->cert, files->key); });
    if (!loaded) co_return std::unexpected(HttpsFailure{std::move(loaded).error().message, ""});
    tls = std::move(*loaded);
    port = files->port;
    set_https_status(*state, fmt::format("Serving HTTPS with {}", files->cert.string()));
  } else {
    const auto& acme_plan = std::get<AcmePlan>(plan);
    port = acme_plan.port;
    auto client = start_acme(acme_plan, state);
    // The certificate is looked up at handshake time, so the port can be bound before the first
    // one has arrived.
    tls = http::tls_settings_chosen_per_handshake(acme::certificate_chooser(client));
    std::lock_guard lock(handle->mutex);
    handle->acme = std::move(client);
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = http::bind_https_server(executor, address.to_string(), port, std::move(tls));
  if (!bound)
    co_return std::unexpected(HttpsFailure{
        bound.error().message, listen_failure_hint(bound.error().permission_denied, bound.error().address_in_use, port)});
  {
    // Publishing the server and reading stop_asked happen under one lock. A stop that came earlier
    // found no server and left only the flag, which is acted on here; a later one finds the server
    // itself. Split in two, a stop could fall between them and be lost.
    std::lock_guard lock(handle->mutex);
    http::spread_connections(**bound, handle->connection_executors);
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

void log_acme_event(AppState& state, const std::string& domain, const acme::AcmeEvent& event) {
  auto logger = named_logger("kestu_server::https");
  if (event.kind != acme::AcmeEvent::Kind::error) {
    logger->info("HTTPS: {}", event.name());
    // Other events are logged but leave the status as it is, so progress messages don't replace a
    // text that still holds.
    if (event.is_deployment())
      set_https_status(state, fmt::format("Serving HTTPS for {} with a Let's Encrypt certificate", domain));
    return;
  }
  logger->warn("HTTPS: {}", json::log_text(event.diagnostic()));
  set_https_status(state, fmt::format("Couldn't get a certificate for {0}: {1}. Check that {0} points at this network's "
                                      "public address and that port 443 is forwarded to this computer.",
                                      domain, event.message()));
}

void stop_https(HttpsHandle& handle) {
  std::lock_guard lock(handle.mutex);
  handle.stop_asked = true;
  if (handle.server) http::request_stop(*handle.server);
}

// The refused permission is checked first and wins if both flags are set. With neither, the hint
// is empty and the message stands alone.
std::string listen_failure_hint(bool permission_denied, bool address_in_use, std::uint16_t port) {
  if (permission_denied) return std::string(low_port_hint);
  if (address_in_use) return fmt::format(" Something else is using port {}.", port);
  return {};
}

boost::asio::awaitable<void> https_task(HttpsPlan plan, boost::asio::ip::address address, std::shared_ptr<AppState> state,
                                        std::shared_ptr<const http::Router> router, std::shared_ptr<HttpsHandle> handle) {
  // The plan stays in this frame because serve_https takes it by reference and uses it across
  // suspensions. The state is copied, not moved, since the failure path below still needs it.
  auto served = co_await serve_https(plan, address, state, std::move(router), std::move(handle));
  if (served) co_return;
  std::string text = fmt::format("HTTPS isn't running: {}.{}", served.error().message, served.error().hint);
  named_logger("kestu_server")->error("{}", json::log_text(text));
  set_https_status(*state, std::move(text));
}

}  // namespace kestu::server
