// The passes that hide secrets from players, under random input.
//
// The first byte chooses the mode. Raw mode reads the rest as HTML: the secret and mention
// passes are idempotent (their output read again is unchanged), and when every document the
// text links to is hidden, the mention pass leaves no link at all.
//
// Built mode reads the rest as choices for marked markup (marked_markup.hpp), in which
// everything a player must not receive holds a marker. After the player's passes (secret,
// then mention, with a fixed hidden list) the marker must be gone, and no visible word may come
// out more often than it went in. server_player_view_fuzz runs the same markup through the
// whole view.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "marked_markup.hpp"
#include "server/richtext/hide_passes.hpp"
#include "server/world/link_text.hpp"

namespace {

using namespace kestu;
using namespace marked_markup;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput:  %.*s\noutput: %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

// Every document the text links to, under the key the mention pass looks it up by.
std::vector<std::string> every_link_key(std::string_view html, std::string_view base) {
  std::vector<std::string> keys;
  for (const auto& link : server::html_links(html).links) keys.push_back(server::hidden_reference_key(link.target, base));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void check_raw(std::string_view html) {
  const std::vector<std::string> none;
  const std::vector<std::string> revealed{"s"};
  for (const auto* list : {&none, &revealed}) {
    auto once = server::secret_pass(html, *list);
    if (once && server::secret_pass(*once, *list)) fail("the secret pass is not idempotent", html, *once);
  }
  const std::vector<std::string> hidden{"A", "B.C"};
  auto mentioned = server::mention_pass(html, hidden, "B");
  if (mentioned && server::mention_pass(*mentioned, hidden, "B")) fail("the mention pass is not idempotent", html, *mentioned);

  const std::vector<std::string> everything = every_link_key(html, "B");
  auto unlinked = server::mention_pass(html, everything, "B");
  std::string_view seen = unlinked ? std::string_view(*unlinked) : html;
  if (!server::html_links(seen).links.empty()) fail("a link to a hidden document survived", html, seen);
}

void check_built(const std::string& html) {

  const std::vector<std::string> none;
  std::vector<std::string> hidden{std::string(hidden_entry), std::string(hidden_entry) + std::string(braced_suffix),
                                  std::string(hidden_journal) + "." + std::string(hidden_page)};
  std::sort(hidden.begin(), hidden.end());
  auto secretless = server::secret_pass(html, none);
  std::string_view after_secrets = secretless ? std::string_view(*secretless) : std::string_view(html);
  auto mentionless = server::mention_pass(after_secrets, hidden, hidden_journal);
  std::string_view seen = mentionless ? std::string_view(*mentionless) : after_secrets;
  if (seen.find(marker) != std::string_view::npos) fail("marker survived", html, seen);
  if (count(seen, visible_word) > count(html, visible_word)) fail("text was repeated", html, seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marked_markup::run_input(data, size, check_raw, check_built);
  return 0;
}
