// upload_asset and set_image's asset checks, on a real application state and asset store.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "assets/ingest.hpp"
#include "assets/svg.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/fetch_limited.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/state/app_state.hpp"
#include "server/world/apply.hpp"
#include "shared/base64.hpp"

namespace kestu::server {
namespace {

// Drawn at 4 by 4 pixels, the width and height that the upload's answer must report. A failed
// rendering fails the test and gives an empty string.
std::string small_png() {
  auto png = assets::render_svg_png(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="red"/></svg>)", 4);
  EXPECT_TRUE(png);
  return png.value_or("");
}

std::string base64_of(const std::string& bytes) {
  return shared::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One loopback server answering every request with `body`, on its own thread.
struct OneFileServer {
  boost::asio::io_context context;
  // Port 0 lets the system choose a free port, which `url` reads back. The acceptor listens from
  // its construction on, before the thread starts, so a client can connect at once.
  boost::asio::ip::tcp::acceptor acceptor{context, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread serving;
  explicit OneFileServer(std::string body) {
    // The thread accepts a single connection and then ends, so each download needs a server of its
    // own. The body is captured by copy because the thread outlives the constructor's argument.
    serving = std::thread([this, body] {
      boost::asio::ip::tcp::socket socket(context);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      if (error) return;
      boost::asio::streambuf head;
      // Waits for the blank line that ends the request head; the path asked for makes no
      // difference to the answer.
      boost::asio::read_until(socket, head, "\r\n\r\n", error);
      boost::asio::write(socket,
                         boost::asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                         body.size(), body)),
                         error);
    });
  }
  ~OneFileServer() {
    // A connection of our own ends the wait when no download came.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(context);
    poke.connect(acceptor.local_endpoint(), ignored);
    // Closed before the join, so the server's read of a request head ends.
    poke.close(ignored);
    // A thread still joinable when destroyed would end the program, so the server must have
    // finished here, whether or not a download came.
    serving.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/ogre.png", acceptor.local_endpoint().port()); }
};

struct AssetTools : testing::AccountsFixture {
  std::string gm, player, assistant, world;
  // The user id is empty because the session, or the key user that `upload` builds, names the
  // user.
  AccessKey key{"key0000000000000", "", "Agent", 0, std::nullopt};

  void SetUp() override {
    AccountsFixture::SetUp();
    gm = add_user("Gamemaster");
    player = add_user("Player");
    assistant = add_user("Helper");
    world = add_world(gm);
    set_role(world, player, Role::player);
    set_role(world, assistant, Role::assistant_gm);
  }
  // Made by hand with the role given, bound to the running world so that the check on the
  // session's world passes.
  AiSession session(const std::string& id, Role role) { return AiSession{key, SessionUser{id, "User", role}, world}; }
  // Through tools/call, so the tool's row's gate decides who may upload.
  ToolOutcome upload(const std::string& user_id, const json::Value& args) {
    // No role is given here: the dispatch looks it up from the membership stored in `SetUp`.
    const KeyUser key_user{AccessKey{key.id, user_id, key.name, 0, std::nullopt}, "User"};
    return testing::run(call_tool("upload_asset", args, *state, key_user));
  }
  ToolOutcome set_image(const json::Value& args) {
    return testing::run(tool_set_image(*state, key, session(gm, Role::gm), args));
  }
  void allow_private_fetches(bool allowed) {
    std::unique_lock lock(state->settings_mutex);
    // The settings may not be filled in yet, so they are created with their defaults before the
    // one switch is set.
    if (!state->settings_in_effect) state->settings_in_effect.emplace();
    state->settings_in_effect->fetch_private_addresses = allowed;
  }
};

TEST_F(AssetTools, UploadFromBase64OrAddress) {
  const std::string png = small_png();
  const std::string hash = assets::hash_hex(assets::sha256_of(png));
  // Reference and address both derive from the hash of the bytes, so every upload of this image
  // must give the same answer, whatever its file name or source.
  const json::Value expected{{"asset", "asset:" + hash + ".png"}, {"height", 4}, {"mime", "image/png"},
                             {"url", "/assets/" + hash + ".png"}, {"width", 4}};

  EXPECT_EQ(upload(player, {{"filename", "x.png"}, {"data_base64", base64_of(png)}}).error().message,
            "only the GM can upload");
  // An empty `data_base64` counts as not given, which leaves the next upload but one without a
  // source; text that is present but can't be decoded is reported as such.
  EXPECT_EQ(upload(gm, {{"data_base64", base64_of(png)}}).error().message, "filename is required");
  EXPECT_EQ(upload(gm, {{"filename", "x.png"}, {"data_base64", ""}}).error().message,
            "give a url or data_base64");
  EXPECT_TRUE(upload(gm, {{"filename", "x.png"}, {"data_base64", "%%%"}}).error().message.starts_with("bad base64"));

  // Base64 wins over an address (this one would fail if it were fetched); the extension comes
  // from the bytes, the name from after the last slash or backslash.
  auto stored = upload(assistant,
                       {{"filename", "a/b\\ogre.glb"}, {"data_base64", base64_of(png)}, {"url", "http://127.0.0.1:1/"}});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, expected);
  // The original name isn't part of the answer, so it is read from the metadata on disk.
  std::ifstream meta(state->assets.meta_path(assets::sha256_of(png)));
  std::string meta_text((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
  EXPECT_NE(meta_text.find("\"original_name\": \"ogre.glb\""), std::string::npos) << meta_text;
  EXPECT_EQ(upload(gm, {{"filename", "again.png"}, {"data_base64", base64_of(png)}}).value(), expected);

  // From an address on this computer: refused unless the settings allow it.
  {
    // The refusal comes without a download, so this server's thread is still waiting when the
    // scope ends and its destructor has to release it.
    OneFileServer server(png);
    EXPECT_EQ(upload(gm, {{"filename", "x.png"}, {"data_base64", ""}, {"url", server.url()}}).error().message,
              fmt::format("{}{}", fetch_failed_prefix, fetch_local_address_text));
  }
  allow_private_fetches(true);
  // A second server, because the first has ended with its scope. Only the setting has changed
  // since the refusal.
  OneFileServer server(png);
  EXPECT_EQ(upload(gm, {{"filename", "x.png"}, {"url", server.url()}}).value(), expected);
}

TEST_F(AssetTools, SetImageChecksTheReferenceThenStoresItsCanonicalForm) {
  const std::string png = small_png();
  auto meta = assets::store_asset(state->assets, png, "red.png");
  ASSERT_TRUE(meta);
  const std::string hash = assets::hash_hex(meta->hash);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Document entry;
  entry.id = "entry00000000000";
  entry.kind = DocKind::entry;
  entry.data = {{"name", "E"}, {"type", "note"}};
  {
    // The world lock must be given back before `set_image` runs, as the tool takes it too.
    auto live = state->live_mutex.lock_blocking();
    ASSERT_TRUE(apply_changes(*state->live, SessionUser{gm, "GM", Role::gm}, std::nullopt, {CreateOp{entry}},
                              Origin::submit, false));
  }
  struct Case {
    json::Value args;
    std::string failure;
  };
  const std::string form = "asset must be a reference from upload_asset (asset:…)";
  // The cases also show the order of the checks: id, asset, form, existence, `as`, document, then
  // what its kind can take. The malformed hashes have 63 digits, or 64 characters with a "g"; both
  // count as no such asset, like the well-formed hash of 64 "c" that isn't stored. The last case
  // gets past the existence check with ".glb", so the extension isn't held against the stored
  // type.
  const std::vector<Case> cases{
      {{{"asset", "asset:" + hash + ".png"}}, "id is required"},
      {{{"id", entry.id}}, "asset is required"},
      {{{"id", entry.id}, {"asset", "asset:" + hash + "/x.png"}}, form},
      {{{"id", entry.id}, {"asset", hash + ".png"}}, form},
      {{{"id", entry.id}, {"asset", "asset"}}, form},
      {{{"id", entry.id}, {"asset", "asset:"}}, "no such asset"},
      {{{"id", entry.id}, {"asset", "asset:" + hash.substr(1) + ".png"}}, "no such asset"},
      {{{"id", entry.id}, {"asset", "asset:" + hash.substr(1) + "g.png"}}, "no such asset"},
      {{{"id", entry.id}, {"asset", "asset:" + std::string(64, 'c') + ".png"}}, "no such asset"},
      {{{"id", entry.id}, {"asset", "asset:" + hash + ".png"}}, "as is required"},
      {{{"id", "nosuch0000000000"}, {"asset", "asset:" + hash + ".png"}, {"as", "image"}}, "no such document"},
      {{{"id", entry.id}, {"asset", "asset:" + hash + ".glb"}, {"as", "model"}}, "a entry can't take an asset as model"},
  };
  for (const Case& c : cases) EXPECT_EQ(set_image(c.args).error().message, c.failure) << c.args.dump();

  // A doubled prefix, upper-case digits and the wrong extension are all accepted, but the document
  // must get one "asset:", the lower-case hash and the extension of the stored image.
  auto set = set_image({{"id", entry.id}, {"asset", "asset:asset:" + upper + ".GLB"}, {"as", "image"}});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, (json::Value{{"tokens_updated", 0}, {"updated", entry.id}}));
  // Held to the end, because `find_doc` returns a pointer into the running world.
  auto live = state->live_mutex.lock_blocking();
  EXPECT_EQ(find_doc(*state->live, entry.id)->data["img"], "asset:" + hash + ".png");
}

}  // namespace
}  // namespace kestu::server
