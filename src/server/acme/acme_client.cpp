/*
 * Keeps a TLS certificate for one domain served and renewed over ACME, on a worker thread of its
 * own. The worker loads the cached account key and certificate, then sleeps until an order is due,
 * places it, deploys the result and caches it; a failed order is tried again after a growing
 * pause. An order runs through a Session, which signs the requests and carries the nonce from one
 * answer to the next. The chooser hands certificates to the server's handshakes from fields that
 * the worker replaces under the client's mutex. Stopping wakes the worker from its waits and is
 * also passed to its transfers.
 */
#include "server/acme/acme_client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "assets/store.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "platform/try.hpp"
#include "server/acme/acme_answers.hpp"
#include "server/http/outbound.hpp"

namespace kestu::server::acme {

namespace {

using Clock = std::chrono::system_clock;

// Every request to the authority ends within these limits.
constexpr std::chrono::milliseconds request_time_limit{30'000};
constexpr std::chrono::milliseconds connect_time_limit{10'000};
// 1 MiB, handed to each request as its size limit, so the authority cannot make the client hold an
// answer of arbitrary length.
constexpr std::size_t max_answer_bytes = 1 << 20;
// How long a validation or the issuing may take before the order counts as failed.
constexpr std::chrono::seconds settle_time_limit{120};
constexpr std::chrono::seconds poll_pause{1};
// Also bounds what the authority may ask for through Retry-After, see pause_after.
constexpr std::chrono::seconds longest_poll_pause{10};
// A fresh nonce is fetched and the request sent again this often after "badNonce".
constexpr int nonce_retries = 5;
constexpr std::string_view system_roots = "/etc/ssl/certs/ca-certificates.crt";

// Written to a temporary name readable by the owner only, then renamed over the old file.
ApiResult<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // With an error_code, create_directories reports a failure here instead of throwing on the
  // worker thread, where an exception would end the process.
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);
  if (made)
    return std::unexpected(io_error(fmt::format("could not create {}: {}", path.parent_path().string(), made.message())));
  ::chmod(path.parent_path().c_str(), 0700);
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the old file in a single step. A reader sees either the old text or the new one.
  std::filesystem::path temporary = path;
  temporary += ".new";
  auto written = platform::write_private_file(path, temporary, text);
  if (written) return {};
  // `renaming` tells which of the two steps failed, so that the message names the right one.
  return std::unexpected(io_error(fmt::format("could not {} {}: {}", written.error().renaming ? "rename" : "write",
                                              temporary.string(), written.error().error.message())));
}

// The client's thread was asked to end; never shown, as nothing is reported after a stop.
ApiError stopped() { return api_error(503, "stopped"); }

// ---- HTTP ----

struct Answer {
  long status = 0;
  std::string body;
  // Location and nonce stay empty when the answer has no such header; the callers test for that.
  std::string location;
  std::string nonce;
  // Set only when the header is a plain number of seconds.
  std::optional<long> retry_after;
};

struct Transport {
  std::string roots;  // PEM text of the trusted roots
  // Points to the client's flag, so the client must outlive the transport. Requests get it as
  // their stop signal, which lets a stop cut a running transfer short.
  const std::atomic<bool>* stopping = nullptr;
};

// The end is also cleared of CR and LF, so a header line that still has its line ending yields a
// bare value.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

// Takes one line of the answer's head at a time. Lines without a colon, such as the status line,
// are skipped, and a repeated header replaces the earlier value.
void collect_header(Answer& answer, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  // HTTP header names are compared without regard to case.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = trimmed(line.substr(colon + 1));
  if (name == "location")
    answer.location = value;
  else if (name == "replay-nonce")
    answer.nonce = value;
  else if (name == "retry-after" && !value.empty() && std::all_of(value.begin(), value.end(), ::isdigit) && value.size() < 9)
    answer.retry_after = std::stol(value);
}

// An HTTP error status is not a failure here; it comes back in Answer::status for the caller to
// judge. Only an exchange that could not be completed returns an error.
ApiResult<Answer> exchange(const Transport& transport, std::string_view method, const std::string& url,
                           const std::string& body = {}, bool want_pem = false) {
  Answer answer;
  // The head-line callback writes into `answer` by reference while the exchange runs; status and
  // body are filled in afterwards from its result.
  http::OutboundRequest request{
      .method = std::string(method),
      .url = url,
      .headers = {method == "POST" ? "Content-Type: application/jose+json" : "Expect:",
                  want_pem ? "Accept: application/pem-certificate-chain" : "Accept: application/json"},
      .body = body,
      .protocols = "https",
      .time_limit = request_time_limit,
      .connect_limit = connect_time_limit,
      .size_limit = max_answer_bytes,
      .trusted_roots = transport.roots,
      .user_agent = "kestu-server",
      .stop = transport.stopping,
      .on_head_line = [&](std::string_view line) { collect_header(answer, line); },
  };
  // An error of the call itself is passed on as it is, while a `failure` in its result becomes a
  // 502 that names the method and the address.
  auto exchanged = TRY(http::outbound_exchange(request));
  if (exchanged.failure)
    return std::unexpected(authority_failure(fmt::format("{} {}: {}", method, url, *exchanged.failure)));
  answer.status = exchanged.status;
  answer.body = std::move(exchanged.body);
  return answer;
}

ApiResult<std::string> trusted_roots(const AcmeSettings& settings) {
  // A system without this file is tolerated and counts as having no roots of its own. An extra
  // root that is configured must be readable, as the order could not succeed as intended without
  // it.
  std::string roots = platform::read_file(std::string(system_roots)).value_or(std::string());
  if (!settings.extra_root.empty()) {
    auto extra = platform::read_file(settings.extra_root);
    if (!extra)
      return std::unexpected(
          io_error(fmt::format("could not read {}: {}", settings.extra_root.string(), extra.error().message())));
    // The line break keeps the last PEM line of the first file apart from the first line of the
    // second.
    roots += "\n" + *extra;
  }
  return roots;
}

}  // namespace

// ---- the client ----

struct AcmeClient {
  // Settings and callback are set before the worker starts and not changed after that, so they are
  // read without the mutex.
  AcmeSettings settings;
  std::function<void(AcmeEvent)> on_event;
  // Atomic because transfers and the worker's loop read it without the mutex, though it is set
  // under it.
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards the fields below and the waits
  std::condition_variable wake;
  // Null until a certificate has been deployed.
  http::ServedCertificatePtr current;
  // Certificates for validations under way, by DNS name. std::less<> lets the chooser search with
  // a string_view without building a string.
  std::map<std::string, http::ServedCertificatePtr, std::less<>> validations;
  std::thread worker;

  // Destroying a std::thread that is still joinable ends the process, so the worker has to be
  // stopped first.
  ~AcmeClient() { stop_acme_client(*this); }

  // Sleeps until `when` or a stop; false on a stop.
  bool wait_until(Clock::time_point when) {
    // The condition is tested before sleeping, so a stop that came earlier returns at once, and so
    // does a time already past. wait_until yields the condition's value, which is true on a stop,
    // hence the negation.
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, when, [&] { return stopping.load(); });
  }
  // Holds the lock just for the swap; a handshake that has already taken its copy of the pointer
  // goes on with the old certificate.
  void deploy(http::ServedCertificatePtr certificate) {
    std::lock_guard lock(mutex);
    current = std::move(certificate);
  }
  // The error kind is a mere filler here, as `kind` says that this event is not an error.
  // Callbacks run on the worker thread and without the mutex held.
  void emit(AcmeEvent::Kind kind) { on_event(AcmeEvent{kind, AcmeErrorKind::order, {}}); }
  // The event carries the failure's text, as the certificate status shows it; a storage
  // failure's cause (the file, the OS's or OpenSSL's text) is part of that text, so the
  // event's log line holds it.
  void fail(AcmeErrorKind kind, const ApiError& error) {
    on_event(AcmeEvent{AcmeEvent::Kind::error, kind, error.message});
  }
};

namespace {

// A certificate and its key, ready to serve.
struct Issued {
  http::ServedCertificatePtr served;
  Validity validity;
};

// Reads the one PEM format used both for the cache file and for a fresh download: the private key
// together with the chain. The front of the chain is taken as the domain's own certificate, so the
// order of the blocks matters.
ApiResult<Issued> read_issued(std::string_view pem, const std::string& domain) {
  auto chain = TRY(http::certificate_chain(pem));
  if (chain.empty()) return std::unexpected(unusable("no certificate in the chain"));
  auto key = TRY(http::private_key(pem));
  auto served = TRY(http::served_certificate(chain, key));
  auto validity = TRY(certificate_validity(chain.front(), domain));
  return Issued{std::move(served), validity};
}

// One conversation with the authority: its directory, the current nonce, the account.
struct Session {
  // The client and the account key are borrowed, so both must outlive the session, which lasts for
  // one order.
  AcmeClient& client;
  Transport transport;
  Directory directory;
  // The nonce for the next request, empty when a new one has to be fetched.
  std::string nonce;
  EVP_PKEY* account_key = nullptr;
  // Empty until register_account has run. It goes into the header of each signed request, so that
  // call has to come before the others.
  std::string account_url;

  // Only the header counts; the status of the answer is not looked at.
  ApiResult<void> refresh_nonce() {
    Answer answer = TRY(exchange(transport, "HEAD", directory.new_nonce));
    if (answer.nonce.empty()) return std::unexpected(authority_failure("the authority gave no nonce"));
    nonce = answer.nonce;
    return {};
  }

  // A signed POST; `payload` nullopt for POST-as-GET. Failures carry the authority's problem.
  ApiResult<Answer> post(const std::string& url, std::optional<json::Value> payload, bool want_pem = false) {
    // A POST-as-GET signs an empty payload, which is not the same as the "{}" that an empty JSON
    // object gives.
    std::string payload_text = payload ? json::write(*payload) : std::string();
    // Counts the repeats after "badNonce": with nonce_retries at 5, a request is sent at most six
    // times.
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) TRY(refresh_nonce());
      // Signed anew in each round, because the nonce is part of what is signed.
      std::string body = TRY(sign_jws(account_key, JwsHeader{nonce, url, account_url}, payload_text));
      // A nonce is good for one request. Clearing it before sending means that a failed exchange
      // leaves none behind, and the next post fetches a fresh one.
      nonce.clear();
      Answer answer = TRY(exchange(transport, "POST", url, body, want_pem));
      // Taken from error answers too, so that a repeat after "badNonce" can use the nonce which
      // came with the refusal. Without one in the answer the next round asks for it.
      nonce = answer.nonce;
      if (answer.status < 400) return answer;
      // The body may be something other than a problem document; the error then falls back to the
      // HTTP status.
      auto problem = read_problem(answer.body);
      if (problem && problem->type == "urn:ietf:params:acme:error:badNonce" && attempt < nonce_retries) continue;
      if (problem) return std::unexpected(authority_failure(problem->text()));
      return std::unexpected(authority_failure(fmt::format("the authority answered HTTP {}", answer.status)));
    }
  }

  // Runs for each order, also with a key from the cache: for a key it knows, an ACME authority
  // answers with the existing account instead of making another. The address in Location is what
  // later requests identify themselves by.
  ApiResult<void> register_account(const std::vector<std::string>& contacts) {
    json::Value payload{{"termsOfServiceAgreed", true}};
    if (!contacts.empty()) payload["contact"] = contacts;
    Answer answer = TRY(post(directory.new_account, payload));
    if (answer.location.empty()) return std::unexpected(authority_failure("the authority gave no account address"));
    account_url = answer.location;
    return {};
  }

  std::chrono::seconds pause_after(const Answer& answer) {
    if (!answer.retry_after) return poll_pause;
    // A Retry-After of 0 becomes 1 second and one of 60 becomes 10, so the polling neither spins
    // nor sleeps through most of the time limit.
    return std::clamp(std::chrono::seconds(*answer.retry_after), poll_pause, longest_poll_pause);
  }

  ApiResult<Authorization> poll_authorization(const std::string& url) {
    auto deadline = Clock::now() + settle_time_limit;
    for (;;) {
      Answer answer = TRY(post(url, std::nullopt));
      Authorization authorization = TRY(read_authorization(answer.body));
      // Tested before the deadline, so a result that arrives late still counts. Any status other
      // than "pending" is returned, "invalid" included, and the caller judges it.
      if (authorization.status != "pending") return authorization;
      if (Clock::now() > deadline) return std::unexpected(authority_failure("the validation took too long"));
      if (!client.wait_until(Clock::now() + pause_after(answer))) return std::unexpected(stopped());
    }
  }

  // Proves control of one name with a TLS-ALPN-01 challenge: serve a special certificate for the
  // name, tell the authority to look, wait for its verdict and take the certificate away again.
  ApiResult<void> authorize(const std::string& url, const std::string& thumbprint) {
    Answer answer = TRY(post(url, std::nullopt));
    Authorization authorization = TRY(read_authorization(answer.body));
    // An authority may reuse an earlier validation, in which case there is nothing to prove.
    if (authorization.status == "valid") return {};
    if (authorization.status != "pending")
      return std::unexpected(
          authority_failure(fmt::format("the authorization for {} is {}", authorization.identifier, authorization.status)));
    auto challenge = std::ranges::find(authorization.challenges, std::string("tls-alpn-01"), &Challenge::type);
    if (challenge == authorization.challenges.end())
      return std::unexpected(
          authority_failure(fmt::format("the authority offers no TLS-ALPN-01 challenge for {}", authorization.identifier)));
    // Token, dot and thumbprint form the key authorization of RFC 8555, which ties the challenge
    // to the account key.
    ValidationCertificate made = TRY(validation_certificate(authorization.identifier, challenge->token + "." + thumbprint));
    auto served = TRY(
        http::served_certificate({made.certificate_der}, http::PrivateKeyDer{"PRIVATE KEY", made.key_pkcs8_der}));
    {
      // Has to be in place before the challenge is answered below, since the authority may connect
      // as soon as it is told to.
      std::lock_guard lock(client.mutex);
      client.validations[authorization.identifier] = served;
    }
    // Inside the lambda, TRY returns from the lambda only. A failed or stopped validation
    // therefore still reaches the erase below, and the error is passed on after that.
    auto settled = [&]() -> ApiResult<Authorization> {
      // The empty object tells the authority that the challenge is ready to be checked.
      TRY(post(challenge->url, json::Value::object()));
      return poll_authorization(url);
    }();
    {
      std::lock_guard lock(client.mutex);
      client.validations.erase(authorization.identifier);
    }
    const Authorization done = TRY(std::move(settled));
    if (done.status == "valid") return {};
    // The challenge's own error says why the validation failed, so it is preferred to the bare
    // status.
    for (const auto& tried : done.challenges)
      if (tried.type == "tls-alpn-01" && tried.error) return std::unexpected(authority_failure(tried.error->text()));
    return std::unexpected(authority_failure(fmt::format("the authorization for {} is {}", done.identifier, done.status)));
  }

  // Polls the order while the authority works on it.
  ApiResult<Order> settle_order(const std::string& url, Order order) {
    // Each call has its own 120 seconds, so the wait before finalizing and the one after it are
    // limited separately.
    auto deadline = Clock::now() + settle_time_limit;
    while (order.status == "pending" || order.status == "processing") {
      if (Clock::now() > deadline) return std::unexpected(authority_failure("the order took too long"));
      // Pauses before the first poll, because the caller has only just received the order it
      // passes in.
      if (!client.wait_until(Clock::now() + poll_pause)) return std::unexpected(stopped());
      Answer answer = TRY(post(url, std::nullopt));
      order = TRY(read_order(answer.body));
    }
    // Only "invalid" fails here; any other final status goes back to the caller, which knows the
    // one it needs.
    if (order.status == "invalid")
      return std::unexpected(
          authority_failure(order.error ? order.error->text() : std::string("the authority marked the order invalid")));
    return order;
  }
};

// A cache file's distinguishing part: 32 hex digits of SHA-256 over what keeps it apart.
std::string cache_key_hash(std::string_view key) { return assets::hash_hex(assets::sha256_of(key)).substr(0, 32); }

// A line break ends each part, so contacts "ab", "c" and "a", "bc" give different keys. A change
// in the directory, a contact or their order leads to another account file.
std::string contacts_key(const AcmeSettings& settings) {
  std::string key = settings.directory + "\n";
  for (const auto& contact : settings.contacts) key += contact + "\n";
  return key;
}

}  // namespace

std::string_view AcmeEvent::name() const {
  switch (kind) {
    case Kind::deployed_cached: return "deployed the certificate from the cache";
    case Kind::deployed_new: return "deployed a newly issued certificate";
    case Kind::cert_stored: return "stored the certificate in the cache";
    case Kind::account_stored: return "stored the account in the cache";
    case Kind::error: break;
  }
  return "error";
}

namespace {

// An error kind's two names: in the message and in the log line's diagnostic.
struct ErrorNames {
  std::string_view message;
  std::string_view diagnostic;
};

ErrorNames names_of(AcmeErrorKind kind) {
  switch (kind) {
    case AcmeErrorKind::cert_cache_load: return {"cert cache load", "CertCacheLoad"};
    case AcmeErrorKind::account_cache_load: return {"account cache load", "AccountCacheLoad"};
    case AcmeErrorKind::cert_cache_store: return {"cert cache store", "CertCacheStore"};
    case AcmeErrorKind::account_cache_store: return {"account cache store", "AccountCacheStore"};
    case AcmeErrorKind::cached_cert_parse: return {"cached cert parse", "CachedCertParse"};
    case AcmeErrorKind::order: return {"order", "Order"};
    case AcmeErrorKind::new_cert_parse: return {"new cert parse", "NewCertParse"};
  }
  // Reached only by a value outside the enumerators; both names are then empty.
  return {};
}

}  // namespace

// Gives, for instance, "order: the directory answered HTTP 500".
std::string AcmeEvent::message() const { return fmt::format("{}: {}", names_of(error).message, cause); }

std::string AcmeEvent::diagnostic() const { return fmt::format("{}(\"{}\")", names_of(error).diagnostic, cause); }

std::chrono::seconds retry_wait(unsigned failures_before) {
  // Doubles from 1 second: no earlier failure waits 1, three wait 8. The cap on the exponent
  // bounds the wait and keeps the shift in range.
  return std::chrono::seconds(std::int64_t{1} << std::min(failures_before, max_retry_exponent));
}

Clock::time_point renewal_due(const Validity& validity) {
  // Due when a third of the lifetime is left. A certificate valid for 90 days is renewed after 60,
  // with 30 days remaining for retries.
  return validity.not_after - (validity.not_after - validity.not_before) / 3;
}

std::filesystem::path account_cache_file(const AcmeSettings& settings) {
  return settings.cache / fmt::format("account-{}.pem", cache_key_hash(contacts_key(settings)));
}

std::filesystem::path certificate_cache_file(const AcmeSettings& settings) {
  // The contacts are left out, unlike in the account's file name, so changing them does not lose
  // the cached certificate.
  return settings.cache / fmt::format("cert-{}.pem", cache_key_hash(settings.directory + "\n" + settings.domain + "\n"));
}

namespace {

// Loads the cached account key; none when there is no usable one.
std::optional<Key> load_account(AcmeClient& client) {
  auto pem = platform::read_file(account_cache_file(client.settings));
  // A missing file is normal on a first start and raises no event. The other failures are
  // reported, but they too end in a new key at the next order instead of stopping the client.
  if (!pem && pem.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!pem) {
    client.fail(AcmeErrorKind::account_cache_load, io_error(pem.error().message()));
    return std::nullopt;
  }
  auto key = key_from_pem(*pem);
  if (!key) {
    client.fail(AcmeErrorKind::account_cache_load, key.error());
    return std::nullopt;
  }
  return std::move(*key);
}

// Deploys the cached certificate; the time a new order is due.
Clock::time_point deploy_cached(AcmeClient& client) {
  auto pem = platform::read_file(certificate_cache_file(client.settings));
  // Returning the present time asks for an order at once; this holds for each path below that
  // deploys nothing.
  if (!pem && pem.error() == std::errc::no_such_file_or_directory) return Clock::now();
  if (!pem) {
    client.fail(AcmeErrorKind::cert_cache_load, io_error(pem.error().message()));
    return Clock::now();
  }
  auto issued = read_issued(*pem, client.settings.domain);
  if (!issued) {
    client.fail(AcmeErrorKind::cached_cert_parse, issued.error());
    return Clock::now();
  }
  // An expired certificate is not served. One that is past its renewal time but still valid is
  // deployed, and the due time returned then lies in the past, so the order follows directly while
  // visitors are served.
  if (issued->validity.not_after <= Clock::now()) return Clock::now();
  client.deploy(issued->served);
  client.emit(AcmeEvent::Kind::deployed_cached);
  return renewal_due(issued->validity);
}

// One order from directory to downloaded chain; the chain's PEM text with the key first.
ApiResult<std::string> order_certificate(AcmeClient& client, std::optional<Key>& account_key) {
  // The roots are read again for each order, so a changed file takes effect without a restart.
  Transport transport{TRY(trusted_roots(client.settings)), &client.stopping};
  Answer directory_answer = TRY(exchange(transport, "GET", client.settings.directory));
  if (directory_answer.status != 200)
    return std::unexpected(authority_failure(fmt::format("the directory answered HTTP {}", directory_answer.status)));
  Directory directory = TRY(read_directory(directory_answer.body));

  // `account_key` belongs to the caller and is filled in here once, so later orders and retries
  // use the same account.
  if (!account_key) {
    Key fresh = TRY(new_p256_key());
    std::string pem = TRY(key_to_pem(fresh.get()));
    // Stored before the key is registered, so that a restart after a failed order finds the same
    // account. A failure to store is reported but does not stop the order, as the key in memory is
    // enough for it.
    if (auto stored = write_private_file(account_cache_file(client.settings), pem); !stored)
      client.fail(AcmeErrorKind::account_cache_store, stored.error());
    else
      client.emit(AcmeEvent::Kind::account_stored);
    account_key = std::move(fresh);
  }
  Session session{client, std::move(transport), std::move(directory), {}, account_key->get(), {}};
  TRY(session.register_account(client.settings.contacts));
  // One thumbprint serves all authorizations, because it depends on the account key alone.
  const std::string thumbprint = TRY(jwk_thumbprint(TRY(public_jwk(session.account_key))));

  json::Value identifiers = json::Value::array();
  identifiers.push_back(json::Value{{"type", "dns"}, {"value", client.settings.domain}});
  Answer created = TRY(session.post(session.directory.new_order, json::Value{{"identifiers", identifiers}}));
  if (created.location.empty()) return std::unexpected(authority_failure("the authority gave no order address"));
  // Kept from the header, as the polling below needs the order's address.
  const std::string order_url = created.location;
  Order order = TRY(read_order(created.body));

  // One after the other; the first name that cannot be validated ends the order.
  for (const auto& url : order.authorizations) TRY(session.authorize(url, thumbprint));
  // `order` is still as it was on creation, usually "pending", so it is polled until the authority
  // has taken note of the validations.
  Order ready = TRY(session.settle_order(order_url, std::move(order)));
  if (ready.status != "ready" && ready.status != "valid")
    return std::unexpected(authority_failure(fmt::format("the order is {}", ready.status)));

  // A fresh key for each order, so that a renewal does not carry on the old one. It differs from
  // the account key and reaches the disk only with the finished certificate.
  Key certificate_key = TRY(new_p256_key());
  // "ready" means that the authority now waits for the signing request; after that the order is
  // polled again until the certificate is issued.
  if (ready.status == "ready") {
    std::string request = TRY(certificate_request(certificate_key.get(), client.settings.domain));
    Answer finalized = TRY(session.post(ready.finalize, json::Value{{"csr", base64url(request)}}));
    ready = TRY(session.settle_order(order_url, TRY(read_order(finalized.body))));
  }
  // Also catches an order that still says "ready" after finalizing, as settle_order returns that
  // status too.
  if (ready.status != "valid" || ready.certificate.empty())
    return std::unexpected(authority_failure(fmt::format("the order is {} without a certificate", ready.status)));
  Answer download = TRY(session.post(ready.certificate, std::nullopt, true));
  // Key and chain go into one text, which read_issued takes apart and the cache stores as it is.
  return TRY(key_to_pem(certificate_key.get())) + download.body;
}

// The worker's whole life. Failures in here end in an event and a new due time, and a stop is the
// only way out of the loop.
void run(AcmeClient& client) {
  std::optional<Key> account_key = load_account(client);
  Clock::time_point next_order = deploy_cached(client);
  unsigned failures = 0;
  auto retry_later = [&](AcmeErrorKind kind, const ApiError& error) {
    client.fail(kind, error);
    // The wait is taken before the counter goes up, so successive failures wait 1, 2, 4 seconds
    // and so on up to the cap.
    next_order = Clock::now() + retry_wait(failures);
    failures = std::min(failures + 1, max_retry_exponent);
  };
  // The first due time comes from the cache: at once without a usable certificate, otherwise at
  // its renewal.
  while (client.wait_until(next_order)) {
    auto pem = order_certificate(client, account_key);
    // Comes before the result is looked at, because a stop makes the order fail and that failure
    // is not to be reported.
    if (client.stopping) return;
    if (!pem) {
      retry_later(AcmeErrorKind::order, pem.error());
      continue;
    }
    // The download is parsed before it is deployed or stored, so a bad answer replaces neither the
    // certificate in use nor the cached one.
    auto issued = read_issued(*pem, client.settings.domain);
    if (!issued) {
      retry_later(AcmeErrorKind::new_cert_parse, issued.error());
      continue;
    }
    failures = 0;
    // Deployed before it is stored: if the disk fails, the new certificate is served all the same
    // and is missing only after a restart.
    client.deploy(issued->served);
    client.emit(AcmeEvent::Kind::deployed_new);
    if (auto stored = write_private_file(certificate_cache_file(client.settings), *pem); !stored)
      client.fail(AcmeErrorKind::cert_cache_store, stored.error());
    else
      client.emit(AcmeEvent::Kind::cert_stored);
    next_order = renewal_due(issued->validity);
  }
}

}  // namespace

std::shared_ptr<AcmeClient> start_acme_client(AcmeSettings settings, std::function<void(AcmeEvent)> on_event) {
  auto client = std::make_shared<AcmeClient>();
  client->settings = std::move(settings);
  client->on_event = std::move(on_event);
  // Started last, once the fields it reads are set. It gets a plain pointer, since a shared_ptr
  // held by the worker would keep the client alive and its destructor from ever stopping it.
  client->worker = std::thread([raw = client.get()] { run(*raw); });
  return client;
}

http::CertificateChooser certificate_chooser(std::shared_ptr<AcmeClient> client) {
  // Both functions hold the shared_ptr, so the client and its worker live at least as long as the
  // chooser. They may run on other threads than the worker, hence the lock in each.
  return http::CertificateChooser{
      [client] {
        std::lock_guard lock(client->mutex);
        return client->current;
      },
      [client](std::string_view server_name) {
        std::lock_guard lock(client->mutex);
        auto found = client->validations.find(server_name);
        // Null for a name without a validation under way, which includes the domain itself once
        // its challenge is settled.
        return found == client->validations.end() ? nullptr : found->second;
      }};
}

void stop_acme_client(AcmeClient& client) {
  {
    // Set under the mutex although it is atomic: otherwise the worker could test the flag, miss
    // the notification and then sleep on until its due time.
    std::lock_guard lock(client.mutex);
    client.stopping = true;
  }
  client.wake.notify_all();
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!client.worker.joinable()) return;
  // The callback runs on the worker, so a stop can come from there, and a thread cannot join
  // itself. From other threads the join means that the worker has ended, and no more events
  // follow, when this returns.
  if (client.worker.get_id() == std::this_thread::get_id())
    client.worker.detach();
  else
    client.worker.join();
}

}  // namespace kestu::server::acme
