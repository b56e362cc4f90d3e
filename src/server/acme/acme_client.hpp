#pragma once
// Our ACME client (RFC 8555) for one domain: keeps an account and a certificate in its cache
// folder, deploys a cached certificate at start, orders a new one when none is usable or a
// third of the validity is left, answers TLS-ALPN-01 (RFC 8737) through the HTTPS listener's
// certificate chooser, and waits 2^n seconds (n at most 16) after n failed orders in a row.
// Its network and file work runs on a thread of its own, never on the runtime.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/acme/acme_crypto.hpp"
#include "server/http/tls_credentials.hpp"

namespace kestu::server::acme {

inline constexpr std::string_view production_directory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view staging_directory = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct AcmeSettings {
  std::string domain;
  std::vector<std::string> contacts;  // "mailto:..." entries
  std::filesystem::path cache;        // holds the account and the certificates
  std::string directory;              // the authority's directory address
  std::filesystem::path extra_root;   // a PEM root trusted besides the system's, or empty
};

enum class AcmeErrorKind {
  cert_cache_load,
  account_cache_load,
  cert_cache_store,
  account_cache_store,
  cached_cert_parse,
  order,
  new_cert_parse,
};

struct AcmeEvent {
  enum class Kind { deployed_cached, deployed_new, cert_stored, account_stored, error };
  Kind kind = Kind::error;
  AcmeErrorKind error = AcmeErrorKind::order;
  std::string cause;  // errors only

  bool is_deployment() const { return kind == Kind::deployed_cached || kind == Kind::deployed_new; }
  // A success's name for the log line.
  std::string_view name() const;
  // An error's message: "order: {cause}" and the like.
  std::string message() const;
  // An error's kind and details for the log line.
  std::string diagnostic() const;
};

// The wait after a failed order when `failures_before` orders had failed in a row before it.
std::chrono::seconds retry_wait(unsigned failures_before);
inline constexpr unsigned max_retry_exponent = 16;

// When a certificate valid over [not_before, not_after] is due for renewal: a third of its
// validity left.
std::chrono::system_clock::time_point renewal_due(const Validity& validity);

// Cache file names, apart per directory and contact list (account) and per directory and
// domain list (certificate).
std::filesystem::path account_cache_file(const AcmeSettings& settings);
std::filesystem::path certificate_cache_file(const AcmeSettings& settings);

struct AcmeClient;

// Starts the client's thread; `on_event` is called on that thread for each event.
std::shared_ptr<AcmeClient> start_acme_client(AcmeSettings settings, std::function<void(AcmeEvent)> on_event);

// What the HTTPS listener serves: the current certificate, and the validation certificates
// while a TLS-ALPN-01 challenge is open.
http::CertificateChooser certificate_chooser(std::shared_ptr<AcmeClient> client);

// Ends the thread: waits for a request under way to be aborted.
void stop_acme_client(AcmeClient& client);

}  // namespace kestu::server::acme
