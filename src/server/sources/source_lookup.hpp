#pragma once
// Fetching what a source reference points at: the subtree of a compendium entry from its pack
// file, or every document of an installed adventure pack. Call it without holding the
// running-world lock: it takes the server database and reads files.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/api_error.hpp"
#include "server/sources/source_ref.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct AppState;

struct SourceDocuments {
  std::string label;  // the pack's label, or the adventure's title and version
  std::vector<Document> documents;
};

// The world a lookup is made for: compendiums imported into another world are not its own.
struct SourceWorld {
  std::string id;
  std::optional<std::string> branch_of;
};

// Not found is none; a database failure, a damaged pack file or an adventure documents file
// that is no list of documents is the error. An adventure documents file that can't be read
// counts as none too, and its storage failure is logged.
boost::asio::awaitable<ApiResult<std::optional<SourceDocuments>>> find_document_source(AppState& state,
                                                                                       const SourceRef& ref,
                                                                                       const SourceWorld& world);

}  // namespace kestu::server
