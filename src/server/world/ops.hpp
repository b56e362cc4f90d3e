/*
 * Declares edit requests and applied edits as plain structs gathered in two variants, then
 * describes their JSON form to the json library. The rule steps take Ops as input and also push
 * Ops as the inverse of what they stage. The Record blocks map members to JSON names, and the
 * Union blocks name the tag member and its texts. Those texts follow the order of the variant's
 * alternatives, so a new operation has to be added at the same place in both.
 */
#pragma once
// Operations (requested edits) and changes (applied edits, as broadcast and logged).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

// The version inside the document does not count: create_step sets it to 1, also when the
// operation is the inverse of a delete.
struct CreateOp {
  Document doc;
};
// The two parts work differently: the patch is merged into the data, where a null member removes
// that member, while the ownership replaces the old one whole.
struct UpdateOp {
  std::string id;
  std::uint64_t base_version = 0;  // required on the wire, compared with nothing
  json::Value patch;               // a JSON Merge Patch of `data`; null when absent
  std::optional<Ownership> ownership;
};
struct DeleteOp {
  std::string id;
  std::uint64_t base_version = 0;
};
struct MoveOp {
  std::string id;
  std::uint64_t base_version = 0;
  std::optional<std::string> parent;  // none: top level
};

// Variant order is the tag number: create 0, update 1, delete 2, move 3.
using Op = std::variant<CreateOp, UpdateOp, DeleteOp, MoveOp>;

// Carries the whole document, so applying it needs no earlier version.
struct UpsertChange {
  Document doc;
};
struct RemoveChange {
  std::string id;
  DocKind kind = DocKind::setting;
};
using Change = std::variant<UpsertChange, RemoveChange>;

// Appends the change list as one compact JSON array.
void write_changes(std::string& out, const std::vector<Change>& changes);

}  // namespace kestu::server

namespace kestu::json {

template <>
struct Record<kestu::server::CreateOp> {
  using T = kestu::server::CreateOp;
  static constexpr std::string_view name = "Create";
  static constexpr auto fields = std::make_tuple(required("doc", &T::doc));
};
template <>
struct Record<kestu::server::UpdateOp> {
  using T = kestu::server::UpdateOp;
  static constexpr std::string_view name = "Update";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("base_version", &T::base_version),
                                                 field("patch", &T::patch), field("ownership", &T::ownership));
};
template <>
struct Record<kestu::server::DeleteOp> {
  using T = kestu::server::DeleteOp;
  static constexpr std::string_view name = "Delete";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("base_version", &T::base_version));
};
template <>
struct Record<kestu::server::MoveOp> {
  using T = kestu::server::MoveOp;
  static constexpr std::string_view name = "Move";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("base_version", &T::base_version),
                                                 field("parent", &T::parent));
};
template <>
struct Union<kestu::server::Op> {
  static constexpr std::string_view name = "Op";
  static constexpr std::string_view tag = "op";
  // The first text is the value of the tag, the second the name of the Record that describes the
  // rest.
  static constexpr std::array variants{variant("create", "Create"), variant("update", "Update"),
                                       variant("delete", "Delete"), variant("move", "Move")};
};

template <>
struct Record<kestu::server::UpsertChange> {
  using T = kestu::server::UpsertChange;
  static constexpr std::string_view name = "Upsert";
  static constexpr auto fields = std::make_tuple(required("doc", &T::doc));
};
template <>
struct Record<kestu::server::RemoveChange> {
  using T = kestu::server::RemoveChange;
  static constexpr std::string_view name = "Remove";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("kind", &T::kind));
};
template <>
struct Union<kestu::server::Change> {
  static constexpr std::string_view name = "Change";
  static constexpr std::string_view tag = "c";
  static constexpr std::array variants{variant("upsert", "Upsert"), variant("remove", "Remove")};
};

}  // namespace kestu::json
