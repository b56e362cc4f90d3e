#pragma once
// The one reader of a `Dependency`, shared by system.json and pack.json: unknown members
// skipped, `version` accepting null, the array form in member order.

#include "json/record.hpp"
#include "server/systems/systems.hpp"

template <>
struct kestu::json::Record<kestu::server::Dependency> {
  using T = kestu::server::Dependency;
  static constexpr std::string_view name = "Dependency";
  static constexpr auto fields = std::make_tuple(json::required("id", &T::id), json::field("version", &T::version),
                                                 json::field("optional", &T::optional));
};
