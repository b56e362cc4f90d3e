/*
 * Declares the JSON bodies that the adventure endpoints accept and hands out their routes as one
 * table. Each body is a plain struct whose Record specialization ties JSON names to members, so a
 * new member also needs an entry in its fields tuple before a request can set it.
 */
#pragma once
// Adventures over HTTP: the GM's preview and export of chosen documents as an adventure pack,
// the pack's zip download and its import into the running world.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "server/accounts/gated_route.hpp"

namespace kestu::server {

struct PreviewRequest {
  std::vector<std::string> roots;
};

struct ExportRequest {
  std::string id;
  std::string title;
  std::string version{"1.0.0"};
  std::string author;
  std::string description;
  std::vector<std::string> roots;
  // Left false, an export under an id this world has already exported is refused with a question
  // instead of overwriting the pack.
  bool replace = false;
};

struct AdventureImportRequest {
  // Left false, a pack already imported into the running world answers 409; true adds a second set
  // under fresh ids.
  bool again = false;
};

std::span<const GatedRoute> adventure_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::PreviewRequest> {
  using T = kestu::server::PreviewRequest;
  static constexpr std::string_view name = "PreviewRequest";
  // Leaving roots out is a 422, while an empty list previews as nothing.
  static constexpr auto fields = std::make_tuple(json::required("roots", &T::roots));
};

template <>
struct kestu::json::Record<kestu::server::ExportRequest> {
  using T = kestu::server::ExportRequest;
  static constexpr std::string_view name = "ExportRequest";
  static constexpr auto fields =
      std::make_tuple(json::required("id", &T::id), json::required("title", &T::title),
                      json::field("version", &T::version), json::field("author", &T::author),
                      json::field("description", &T::description), json::required("roots", &T::roots),
                      json::field("replace", &T::replace));
};

template <>
struct kestu::json::Record<kestu::server::AdventureImportRequest> {
  using T = kestu::server::AdventureImportRequest;
  static constexpr std::string_view name = "AdventureImportRequest";
  static constexpr auto fields = std::make_tuple(json::field("again", &T::again));
};
