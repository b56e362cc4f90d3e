// upload_asset: a file from base64 or a web address into the asset store, for the GMs.

#include "assets/ingest.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/mcp/fetch_limited.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "shared/base64.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view give_source_text = "give a url or data_base64";
// One limit for both sources, so a file too large to fetch cannot be sent as base64 instead.
constexpr std::uint64_t upload_size_limit = fetch_size_limit;

// The part after the last slash or backslash.
std::string_view stored_name_of(std::string_view filename) {
  // Both separators count, whichever comes last: "art\maps/orc.png" gives "orc.png". A name ending
  // in a separator gives an empty part. The result is a view into `filename`.
  std::size_t slash = filename.find_last_of("/\\");
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

// Absent, not a text and empty are all the same to the caller, so an empty data_base64 lets the
// url be used.
std::optional<std::string> text_argument(const json::Value& args, std::string_view key) {
  auto text = member_text(args, key);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

json::Value upload_answer(const assets::AssetMeta& meta) {
  // An unknown dimension is answered as null, so height and width are present for every file.
  auto dimension = [](const std::optional<std::uint32_t>& value) { return value ? json::Value(*value) : json::Value(); };
  return json::Value{{"asset", asset_reference_of(meta)},
                     {"height", dimension(meta.height)},
                     {"mime", assets::media_type_string(meta.mime)},
                     {"url", asset_url_of(meta)},
                     {"width", dimension(meta.width)}};
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_upload_asset(AppState& state, const AiSession& session,
                                                      const json::Value& args) {
  const std::string filename = CO_TRY(required_str_arg(args, "filename"));
  const std::string stored_name(stored_name_of(filename));
  std::optional<std::string> url = text_argument(args, "url");
  std::string bytes;
  // The base64 data wins when both sources are given, and the address is then not fetched.
  if (auto base64 = text_argument(args, "data_base64")) {
    auto decoded = shared::decode_base64_limited(*base64, upload_size_limit);
    if (!decoded) co_return tool_refusal(decoded.error());
    bytes.assign(decoded->begin(), decoded->end());
  } else if (url) {
    // Fetched before the permit is taken, so a slow server does not hold up other uploads.
    auto fetched = co_await fetch_limited(*url, fetch_policy_in_effect(state));
    if (!fetched) co_return tool_refusal(fetched.error());
    bytes = std::move(*fetched);
  } else {
    co_return tool_refusal(give_source_text);
  }
  // One store at a time, shared with the upload route; held until the store has finished.
  AsyncMutex::Guard permit = co_await state.upload_permit.lock();
  const assets::AssetStore& store = state.assets;
  const Principal payer = signed_in_user(session.user.id);
  // The callback refers to locals of this coroutine, which stay alive because the store is awaited
  // here.
  auto stored = co_await on_blocking_pool(payer, [&] { return assets::store_asset(store, bytes, stored_name); });
  // Assigning an empty guard gives up the permit at once, before the outcome is opened, so a
  // failed store releases it just as a successful one does.
  permit = AsyncMutex::Guard{};
  co_return upload_answer(CO_TRY(std::move(stored)));
}

}  // namespace kestu::server
