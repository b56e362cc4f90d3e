#pragma once
// Pictures that installed game systems carry in their `art` folders, served to the members
// of the running game under /system-assets/{system}/{path below art}.

#include <optional>
#include <span>
#include <string_view>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

std::span<const GatedRoute> system_art_routes();

// The content type of an art file's extension (ASCII case ignored); none for any other.
std::optional<std::string_view> system_art_mime(std::string_view extension);

}  // namespace kestu::server
