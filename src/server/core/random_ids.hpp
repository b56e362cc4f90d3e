#pragma once
// Fresh random ids and tokens as the server makes them. The operating system's random source
// failing is a fault of the server, never the user's doing: 500 "OS randomness", logged where
// it is answered, and nothing is made.

#include <string>

#include "server/core/api_error.hpp"

namespace kestu::server {

// A fresh 16-character id (A–Z a–z 0–9): worlds, users, snapshots, work folders.
ApiResult<std::string> new_random_id();
// A fresh 64-digit lower-case hexadecimal token: sessions, invitations, links.
ApiResult<std::string> new_hex_token();

}  // namespace kestu::server
