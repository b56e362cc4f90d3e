#pragma once
// The conversions of the asset store's and the Foundry reader's errors into ApiError, used by
// TRY and CO_TRY (found through the ApiError they convert to). The database's conversion sits
// beside DbError in db/sqlite.hpp; std::error_code's and the JSON reader's in api_error.hpp.

#include <type_traits>

#include "assets/store.hpp"
#include "foundry/error.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {

// Answered with the store's status and text (413 too large, 422 a type or picture it refuses,
// 500 otherwise); a file or metadata failure is a storage failure.
ApiError convert_error(std::type_identity<ApiError>, const assets::AssetError& error);

// Answered 400 with the reader's text ("{path}: {error}" and so on): the folder was named by
// the user. A file or LevelDB failure is a storage failure, a message about the content is a
// refusal.
ApiError convert_error(std::type_identity<ApiError>, const foundry::FoundryError& error);

}  // namespace kestu::server
