// The passes that hide secrets from players, under random input.
//
// The first byte chooses the mode. Raw mode reads the rest as HTML: the secret and mention
// passes are idempotent (their output read again is unchanged); what they hide stays hidden
// and they bring nothing out, read as the link index reads text: the links of their output,
// one pass or the two in the player's order, are links of their input in the same order and
// none is hidden, and after the secret pass no secret section reads again. When every
// document the text links to is hidden, the mention pass leaves no link at all.
//
// Built mode reads the rest as choices for marked markup (marked_markup.hpp), in which
// everything a player must not receive holds a marker. After the player's passes (secret,
// then mention, with a fixed hidden list) the marker must be gone, no visible word may come
// out more often than it went in, and the script word still stands only in script data.
// server_player_view_fuzz runs the same markup through the whole view.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/markup_walker.hpp"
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

// A link as a reader's copy holds it: where it leads, not the sections around it.
struct ShownLink {
  server::ReferenceTarget target;
  std::optional<std::string> anchor;
  bool is_mention = false;
  bool operator==(const ShownLink&) const = default;
};

std::vector<ShownLink> shown_links(std::string_view html) {
  std::vector<ShownLink> shown;
  for (auto& link : server::html_links(html).links) shown.push_back({std::move(link.target), std::move(link.anchor), link.is_mention});
  return shown;
}

bool holds_secret_section(std::string_view text) {
  html::MarkupWalker walker(text);
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind == html::MarkupKind::tag && !markup->tag.closing && markup->tag.secret) return true;
  }
  return false;
}

// The output's links are links of the input, in order, and none of them is hidden.
void check_links_kept(std::string_view html, std::string_view seen, const std::vector<std::string>& hidden) {
  const std::vector<ShownLink> before = shown_links(html);
  std::size_t at = 0;
  for (const ShownLink& link : shown_links(seen)) {
    if (std::binary_search(hidden.begin(), hidden.end(), server::hidden_reference_key(link.target, "B"))) {
      fail("a link to a hidden document survived", html, seen);
    }
    while (at < before.size() && !(before[at] == link)) ++at;
    if (at == before.size()) fail("a link the text did not hold came out", html, seen);
    ++at;
  }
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
  for (const auto* list : {&hidden, &everything}) {
    auto unlinked = server::mention_pass(html, *list, "B");
    check_links_kept(html, unlinked ? std::string_view(*unlinked) : html, *list);
    // The player's order: what the secret pass withheld stays withheld after the mention pass.
    auto secretless = server::secret_pass(html, none);
    std::string_view after_secrets = secretless ? std::string_view(*secretless) : html;
    auto both = server::mention_pass(after_secrets, *list, "B");
    std::string_view seen = both ? std::string_view(*both) : after_secrets;
    check_links_kept(html, seen, *list);
    if (holds_secret_section(seen)) fail("a secret section reads again after the mention pass", html, seen);
  }
}

void check_built(const std::string& html) {
  if (!only_in_script_data(html, script_word)) fail("the markup holds the script word outside a script", html, html);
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
  if (!only_in_script_data(seen, script_word)) fail("script data came out of its script", html, seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marked_markup::run_input(data, size, check_raw, check_built);
  return 0;
}
