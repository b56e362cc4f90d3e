/*
 * Downloads a link's body under limits on size, time, redirects and reachable addresses. The
 * blocking function follows redirects itself, one exchange per hop, so that the scheme, the
 * address rule and the proxy are decided afresh for each target while one deadline covers them
 * all. Header lines are fed into a small record as they arrive, and the body callback reads its
 * status to decide whether the body is wanted. The awaitable wrapper runs the same function on a
 * thread of its own.
 */
#include "server/mcp/fetch_limited.hpp"

#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/proxy.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/http/outbound.hpp"
#include "server/http/reason_phrase.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

using FetchResult = std::expected<std::string, std::string>;

constexpr std::string_view too_many_redirects_text = "Maximum ({}) redirects followed";
constexpr std::string_view redirect_scheme_text = "a redirect led to an address that is not http(s)";
constexpr std::string_view timed_out_text = "Operation timed out";

std::string too_large_text() { return fmt::format("it's larger than {} MB", fetch_size_limit / (1024 * 1024)); }
std::string failed(std::string_view reason) { return fmt::format("{}{}", fetch_failed_prefix, reason); }

// The head of one hop, as its status lines and blank line tell it.
struct HopHead {
  long status = 0;
  std::string reason;
  bool done = false;  // a final (non-1xx) head has arrived
};

// A status line starts a new head and a blank line ends it. An interim 1xx head never counts as
// done, and the next status line overwrites it.
void read_head_line(HopHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found"; HTTP/2 has no reason phrase.
    head.done = false;
    std::size_t code_start = line.find(' ');
    std::size_t reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    head.reason = reason_start == std::string_view::npos ? std::string() : std::string(line.substr(reason_start + 1));
    head.status = 0;
    // Takes at most three characters after the first space: "404" builds up as 4, 40, 404. A
    // character that is not a digit counts as 0.
    if (code_start != std::string_view::npos)
      for (char c : line.substr(code_start + 1, 3)) head.status = head.status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  } else if (line.empty() && head.status >= 200) {
    head.done = true;
  }
}

std::string standard_reason(long status) {
  return std::string(http::standard_reason_phrase(status).value_or("Unknown Status"));
}

// The redirect's target resolved against the address that answered it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  // Setting the URL a second time on the same handle makes curl resolve a relative one against the
  // first: from /docs/a, the location "b" becomes /docs/b.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string resolved(text);
  // The text belongs to curl, so it is copied before it is released with curl's own function.
  curl_free(text);
  return resolved;
}

}  // namespace

// The port is part of the result. The comparison in fetch_limited_blocking builds its string in
// the same format, and the two must stay alike or no origin would match.
std::optional<std::string> origin_of(std::string_view url) {
  auto parts = http::url_parts(url);
  if (!parts) return std::nullopt;
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

FetchResult fetch_limited_blocking(const std::string& url, const FetchPolicy& policy) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(std::string(fetch_scheme_text));
  using Clock = std::chrono::steady_clock;
  // One deadline for all hops: with a limit of 10 seconds and 7 spent on the first hop, the second
  // gets 3.
  const Clock::time_point deadline = Clock::now() + policy.time_limit;

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto parts = http::url_parts(current);
    if (!parts) return std::unexpected(failed(fmt::format("URL rejected: Malformed input to a URL function")));
    if (parts->scheme != "http" && parts->scheme != "https") return std::unexpected(failed(redirect_scheme_text));

    // Worked out again for each hop, so a redirect away from the policy's origin loses the
    // exemption from the local address rule.
    const bool trusted = policy.trusted_origin &&
                         *policy.trusted_origin == fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a whole millisecond rounds down to 0 and counts as timed out.
    if (remaining.count() <= 0) return std::unexpected(failed(timed_out_text));

    // Fresh for each hop, so a status from the previous one can't be mistaken for this answer.
    // Both callbacks refer to it during the exchange.
    HopHead head;
    http::OutboundRequest request{
        .url = current,
        .protocols = "http,https",
        .time_limit = remaining,
        .size_limit = fetch_size_limit,
        .refuse_local_addresses = !policy.allow_private_addresses && !trusted,
        .proxy = platform::proxy_for(parts->scheme, parts->host).value_or(""),
        .on_head_line = [&](std::string_view line) { read_head_line(head, line); },
        // An error or redirect body is not wanted.
        .on_body = [&](std::string_view, long) { return head.status < 200 || head.status > 299 ? http::BodyStep::stop
                                                                                               : http::BodyStep::keep; },
    };
    auto exchanged = http::outbound_exchange(request);
    if (!exchanged) {
      // Only the text goes on to the download's asker: the failure is logged here.
      log_failure(exchanged.error(), "fetching a link");
      return std::unexpected(std::move(exchanged).error().message);
    }
    http::OutboundAnswer& answer = *exchanged;

    if (answer.too_large) return std::unexpected(too_large_text());
    // Without a complete head there is no status to judge. A refused address is named before the
    // general failure text.
    if (!head.done) {
      if (answer.address_refused) return std::unexpected(failed(fetch_local_address_text));
      return std::unexpected(failed(answer.failure.value_or("no answer")));
    }
    if (head.status >= 300 && head.status <= 399) {
      std::optional<std::string> next;
      // A 3xx without a usable target is not followed; it falls through to the status check and is
      // reported like other unwanted statuses.
      if (answer.redirect_url) next = resolve_location(current, *answer.redirect_url);
      if (next) {
        // The count starts at 0, so with a limit of 3, three redirects are followed and the fourth
        // is refused.
        if (redirects == fetch_redirect_limit)
          return std::unexpected(failed(fmt::format(fmt::runtime(too_many_redirects_text), fetch_redirect_limit)));
        current = std::move(*next);
        continue;
      }
    }
    // Comes before the check of answer.failure, so a bad status is reported as such even if the
    // exchange also noted a failure.
    if (head.status < 200 || head.status > 299) {
      std::string reason = head.reason.empty() ? standard_reason(head.status) : head.reason;
      return std::unexpected(failed(fmt::format("{} {}", head.status, reason)));
    }
    if (answer.failure) return std::unexpected(std::move(*answer.failure));  // broken off while the body streamed
    return std::move(answer.body);
  }
}

FetchPolicy fetch_policy_in_effect(AppState& state) {
  // The lock is held while the flag is copied, so the returned policy no longer depends on the
  // settings. Without settings in effect, private addresses stay refused.
  std::shared_lock lock(state.settings_mutex);
  return FetchPolicy{.allow_private_addresses =
                         state.settings_in_effect && state.settings_in_effect->fetch_private_addresses};
}

boost::asio::awaitable<FetchResult> fetch_limited(std::string url, FetchPolicy policy) {
  // A download may wait minutes: it gets a thread of its own so the runtime's workers and the
  // blocking pool never wait for a slow server.
  co_return co_await on_own_thread(fetch_limited_blocking, std::move(url), std::move(policy));
}

}  // namespace kestu::server
