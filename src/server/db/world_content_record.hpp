#pragma once
// How a world's content choices read and write as JSON: for worlds.content and for the
// bodies that carry choices. Kept out of server_records.hpp, which stays free of the JSON layer.

#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "server/db/server_records.hpp"

// The JSON form of the content choices: `ruleset` (left out when absent), then `packs`;
// each choice as `on`, `browse`, `take`, all three required when read.
template <>
struct kestu::json::Record<kestu::server::PackChoice> {
  static constexpr std::string_view name = "PackChoice";
  static constexpr auto fields = std::make_tuple(json::required("on", &kestu::server::PackChoice::on),
                                                 json::required("browse", &kestu::server::PackChoice::browse),
                                                 json::required("take", &kestu::server::PackChoice::take));
};
template <>
struct kestu::json::Record<kestu::server::WorldContent> {
  static constexpr std::string_view name = "WorldContent";
  static constexpr auto fields =
      std::make_tuple(json::field("ruleset", &kestu::server::WorldContent::ruleset, json::omit_when_empty),
                      json::field("packs", &kestu::server::WorldContent::packs));
};
