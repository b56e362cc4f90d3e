#pragma once
// The read-only view behind a published link: the world's title and game system, the reader's
// name, the link's switches and the entries and settings the link's reader may see, each as
// that reader sees it. From memory while the link's world runs, else from its world.sqlite.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/api_error.hpp"
#include "server/http/handler.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct AppState;
struct PublishedView {
  std::string title;
  std::string reader;  // the reader's name
  std::string system;
  bool maps = false;
  bool timelines = false;
  bool graph = false;
  std::vector<Document> docs;
};

// Everything a link shows, read afresh: the token, its world, its reader (404 "this link
// doesn't work (any more)" when any of them is gone, or the reader is now GM-level), then the
// documents. The reading runs on the blocking pool; the server database and the running world
// are never held together.
boost::asio::awaitable<ApiResult<PublishedView>> build_published_view(AppState& state, std::string token);

std::string published_view_text(const PublishedView& view);

// GET /api/published/{token}: no gate, the token is the credential.
boost::asio::awaitable<http::Reply> published_view(AppState& state, http::Request& request);

}  // namespace kestu::server
