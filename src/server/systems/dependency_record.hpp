#pragma once
// The one description of a `Dependency`, shared by system.json and pack.json: read with
// unknown members skipped, `version` accepting null, the array form in member order; written
// with `version` only when given and `optional` only when true.

#include "json/record.hpp"
#include "server/systems/systems.hpp"

template <>
struct kestu::json::Record<kestu::server::Dependency> {
  using T = kestu::server::Dependency;
  static constexpr std::string_view name = "Dependency";
  static constexpr auto fields = std::make_tuple(json::required("id", &T::id), json::field("version", &T::version, json::omit_when_empty),
                                                 json::field("optional", &T::optional, json::omit_when_empty));
};
