// create_document, update_document, delete_document and set_image: the world's other documents
// changed as the key's user.

#include <fmt/format.h>

#include "assets/meta.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/accounts/auth.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/key_activity.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/state/app_state.hpp"
#include "server/world/access.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view create_document_kinds_text =
    "create_document makes actors, items, roll tables, folders, macros and playlists (create_entry makes wiki entries)";
constexpr std::string_view no_such_document_text = "no such document";
constexpr std::string_view asset_form_text = "asset must be a reference from upload_asset (asset:…)";
constexpr std::string_view no_such_asset_text = "no such asset";
// The two gaps take the kind's display name and the "as" argument, in that order.
constexpr std::string_view cannot_take_asset_text = "a {} can't take an asset as {}";
constexpr std::string_view model_must_be_glb_text = "a model must be a .glb asset";
constexpr std::string_view asset_prefix = "asset:";

// The shared last step of the changes below. TRY leaves with the refusal when the batch fails, so
// the prepared answer is returned only once the batch has been applied.
ToolOutcome applied_or_refusal(LiveWorld& world, const SessionUser& user, std::string_view batch, std::vector<Op> ops,
                               json::Value answer) {
  TRY(apply_tool_batch(world, user, std::string(batch), std::move(ops)));
  return answer;
}

// Kinds are let in by name: entry, token and any kind added later are refused until they are
// listed here. create_document_kinds_text tells the agent the same list and has to be kept in step
// with it.
bool creatable_kind(DocKind kind) {
  switch (kind) {
    case DocKind::actor:
    case DocKind::item:
    case DocKind::roll_table:
    case DocKind::macro:
    case DocKind::playlist:
    case DocKind::folder:
      return true;
    default:
      return false;
  }
}

// An empty string counts as absent, so a "parent" of "" creates a document without a parent.
std::optional<std::string> text_argument(const json::Value& args, std::string_view key) {
  auto text = member_text(args, key);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// A metadata file of the store that can't be read or parsed fails the store, not the agent: it
// hears "no such asset" all the same, the log the cause.
ApiError unreadable_meta(const std::filesystem::path& file, std::string_view cause) {
  return storage_failure(500, no_such_asset_text, fmt::format("asset metadata {}: {}", file.string(), cause));
}

// The stored asset a reference names, or the refusal. Reads its metadata file.
ApiResult<assets::AssetMeta> stored_asset_of(const assets::AssetStore& store, std::string_view reference) {
  // Longer than five characters: the bare prefix passes here and fails on its hash.
  if (reference.size() <= 5 || !reference.starts_with(asset_prefix) ||
      reference.find('/') != std::string_view::npos)
    return tool_refusal(asset_form_text);
  std::string_view rest = reference;
  while (rest.starts_with(asset_prefix)) rest.remove_prefix(asset_prefix.size());
  // The hash ends at the first dot; without a dot, find gives npos and substr takes the whole
  // rest. The typed extension plays no further part, so a reference ending in .png, in .glb or in
  // nothing names the same asset.
  std::string hash(rest.substr(0, rest.find('.')));
  if (hash.size() != 64) return tool_refusal(no_such_asset_text);
  // Upper-case digits are lowered in place: 'F' (70) becomes 70 - 65 + 97 = 102, which is 'f'. Any
  // character that is still not a hex digit ends in the refusal, so only 64 lower-case hex digits
  // go on to build the path.
  for (char& c : hash) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return tool_refusal(no_such_asset_text);
  }
  auto parsed = assets::parse_content_hash(hash);
  if (!parsed) return tool_refusal(no_such_asset_text);
  const std::filesystem::path meta_file = store.meta_path(*parsed);
  auto text = platform::read_file(meta_file);
  // A missing file is the ordinary case of an unknown hash and stays a plain refusal. It has to be
  // told apart first, because the next check treats whatever read error is left as a failure of
  // the store.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return tool_refusal(no_such_asset_text);
  if (!text) return std::unexpected(unreadable_meta(meta_file, io_error(text.error()).message));
  auto meta = assets::read_meta_json(*text);
  if (!meta) return std::unexpected(unreadable_meta(meta_file, assets::describe_asset_error(meta.error())));
  return *meta;
}

}  // namespace

// The extension is derived from the stored media type, not from what somebody typed.
// stored_asset_of reads the same prefix, hash and dot back.
std::string asset_reference_of(const assets::AssetMeta& meta) {
  return fmt::format("{}{}.{}", asset_prefix, assets::hash_hex(meta.hash), assets::media_extension(meta.mime));
}

std::string asset_url_of(const assets::AssetMeta& meta) {
  return fmt::format("/assets/{}.{}", assets::hash_hex(meta.hash), assets::media_extension(meta.mime));
}

// ---------------------------------------------------------------------------------------
// The cores, with the running-world lock held.

ApiResult<Document> document_to_create(const SessionUser& user, const json::Value& args) {
  // Works on the arguments alone, so a bad call is refused before the world is asked for. The
  // first fault found decides the refusal: kind missing, kind unknown, kind not creatable, then
  // name.
  const std::string kind_text = TRY(required_str_arg(args, "kind"));
  const DocKind kind = TRY(parse_kind(kind_text));
  if (!creatable_kind(kind)) return tool_refusal(create_document_kinds_text);
  const std::string name = TRY(required_str_arg(args, "name"));
  Document doc;
  doc.id = TRY(new_random_id());
  doc.kind = kind;
  doc.type = text_argument(args, "type");
  doc.parent = text_argument(args, "parent");
  const json::Value* data = member(args, "data");
  // Data that is missing or not an object, such as a list, becomes an empty object without a
  // refusal; setting the name below needs an object.
  doc.data = data && data->is_object() ? *data : json::Value::object();
  // Set after the data is copied, so the name argument wins over a "name" inside data.
  doc.data["name"] = name;
  doc.ownership = new_document_ownership(user);
  return doc;
}


ToolOutcome create_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch, Document doc) {
  // The id and name are copied out first, because the document is moved into the op on the next
  // line.
  json::Value answer{{"id", doc.id}, {"name", doc.data["name"]}};
  std::vector<Op> ops{CreateOp{std::move(doc)}};
  return applied_or_refusal(world, user, batch, std::move(ops), std::move(answer));
}

ToolOutcome update_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch,
                               const DocumentUpdate& update) {
  const Document* doc = find_doc(world, update.id);
  if (!doc) return tool_refusal(no_such_document_text);
  // The version is read from the document just found, under the same lock, so the op is built
  // against the state the world holds now.
  std::vector<Op> ops{UpdateOp{update.id, doc->version, update.patch, update.ownership}};
  return applied_or_refusal(world, user, batch, std::move(ops), json::Value{{"updated", update.id}});
}

ToolOutcome delete_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string_view id) {
  const Document* doc = find_doc(world, id);
  if (!doc) return tool_refusal(no_such_document_text);
  std::vector<Op> ops{DeleteOp{std::string(id), doc->version}};
  return applied_or_refusal(world, user, batch, std::move(ops), json::Value{{"deleted", id}});
}

ToolOutcome set_image_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string_view id,
                         std::string_view reference, std::string_view as, bool is_model_asset) {
  const Document* doc = find_doc(world, id);
  if (!doc) return tool_refusal(no_such_document_text);
  const DocKind kind = doc->kind;
  // Offset, rotation and scale are written along with the source, so a model set over another one
  // does not keep the earlier one's placement.
  const json::Value model{{"offset", 0}, {"rotation", 0}, {"scale", 1}, {"src", reference}};
  json::Value patch;
  std::vector<Op> token_updates;
  if (as == "image" && (kind == DocKind::entry || kind == DocKind::actor || kind == DocKind::item ||
                        kind == DocKind::token)) {
    patch = {{"img", reference}};
  } else if (as == "token" && kind == DocKind::token) {
    patch = {{"img", reference}};
  } else if (as == "token" && kind == DocKind::actor) {
    // An actor holds its token picture in the prototype, while a token holds its own in "img". The
    // tokens already placed for this actor therefore need updates of their own, collected below.
    patch = {{"prototypeToken", {{"texture", {{"src", reference}}}}}};
    for (const auto& [token_id, token] : world.docs) {
      if (token.kind != DocKind::token || !member_text_is(token.data, "actor", doc->id)) continue;
      // Below GM level, tokens the user does not own are left out instead of being put into the
      // batch. If an actor has three tokens and the user owns two, two are updated and the third
      // keeps its picture.
      if (!is_gm_level(user) && base_level(token.ownership, user.id) != AccessLevel::owner) continue;
      token_updates.push_back(
          UpdateOp{token.id, token.version, json::Value{{"framed", false}, {"img", reference}}, std::nullopt});
    }
  } else if (as == "model" && kind == DocKind::token) {
    patch = {{"model", model}};
  } else if (as == "model" && kind == DocKind::actor) {
    patch = {{"prototypeToken", {{"model", model}}}};
  } else {
    // Reached for an "as" other than image, token or model, and for a kind that has no such slot,
    // for example an item as "model".
    return tool_refusal(fmt::format(fmt::runtime(cannot_take_asset_text), kind_display_name(kind), as));
  }
  // Checked after the kind, so a kind that can't take a model hears that first, whatever the asset
  // is.
  if (as == "model" && !is_model_asset) return tool_refusal(model_must_be_glb_text);
  // Counts the placed tokens only, not the document itself: an actor with two updated tokens gives
  // a batch of three ops and the answer 2.
  const std::size_t tokens_updated = token_updates.size();
  std::vector<Op> ops{UpdateOp{std::string(id), doc->version, std::move(patch), std::nullopt}};
  // The tokens travel in the same batch as the actor, after it, so one call to apply_tool_batch
  // carries the whole change.
  for (Op& op : token_updates) ops.push_back(std::move(op));
  return applied_or_refusal(world, user, batch, std::move(ops),
                            json::Value{{"tokens_updated", tokens_updated}, {"updated", id}});
}

// ---------------------------------------------------------------------------------------
// The tool bodies.

boost::asio::awaitable<ToolOutcome> tool_create_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, const json::Value& args) {
  Document doc = CO_TRY(document_to_create(session.user, args));
  const std::string batch = CO_TRY(ai_batch_id(key));
  // The document is moved out inside the lambda, so the lambda can do its work only once.
  co_return co_await on_session_world(
      state, session, [&](LiveWorld& world) { return create_document_in(world, session.user, batch, std::move(doc)); });
}

boost::asio::awaitable<ToolOutcome> tool_update_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, DocumentUpdate update) {
  const std::string batch = CO_TRY(ai_batch_id(key));
  co_return co_await on_session_world(
      state, session, [&](LiveWorld& world) { return update_document_in(world, session.user, batch, update); });
}

boost::asio::awaitable<ToolOutcome> tool_delete_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, std::string id) {
  const std::string batch = CO_TRY(ai_batch_id(key));
  co_return co_await on_session_world(
      state, session, [&](LiveWorld& world) { return delete_document_in(world, session.user, batch, id); });
}

boost::asio::awaitable<ToolOutcome> tool_set_image(AppState& state, const AccessKey& key, const AiSession& session,
                                                   const json::Value& args) {
  const std::string id = CO_TRY(required_str_arg(args, "id"));
  const std::string reference = CO_TRY(required_str_arg(args, "asset"));
  const assets::AssetStore& store = state.assets;
  const Principal payer = signed_in_user(session.user.id);
  // stored_asset_of reads a file, so it runs on the blocking pool. The lambda refers to the
  // reference and the store by reference; both stay valid because this coroutine waits for it to
  // finish.
  auto read = co_await on_blocking_pool(payer, [&] { return stored_asset_of(store, reference); });
  const assets::AssetMeta stored = CO_TRY(std::move(read));
  const std::string as = CO_TRY(required_str_arg(args, "as"));
  const std::string batch = CO_TRY(ai_batch_id(key));
  // Documents carry the store's own form of the reference, whatever case or extension was typed.
  const std::string canonical = asset_reference_of(stored);
  // Decided by the stored media type: typing .glb after the hash of a picture does not make it a
  // model.
  const bool is_model = stored.mime == assets::MediaType::gltf_binary;
  co_return co_await on_session_world(state, session, [&](LiveWorld& world) {
    return set_image_in(world, session.user, batch, id, canonical, as, is_model);
  });
}

}  // namespace kestu::server
