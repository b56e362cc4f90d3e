/*
 * Applies and computes merge patches by walking two JSON trees in step, recursing where both sides
 * hold objects.
 */
#include "shared/merge_patch.hpp"

namespace kestu::shared {

void apply_merge_patch(json::Value& target, const json::Value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  // A target that is no object is dropped first, so 7 patched with `{}` becomes `{}`.
  if (!target.is_object()) target = json::Value::object();
  auto& members = target.get_ref<json::Value::object_t&>();
  for (const auto& [name, value] : patch.get_ref<const json::Value::object_t&>()) {
    if (value.is_null()) {
      members.erase(name);
      continue;
    }
    // `members[name]` creates a missing member as null. Recursing even then strips nulls nested in
    // the patch instead of storing them.
    apply_merge_patch(members[name], value);
  }
}

json::Value diff_merge_patch(const json::Value& from, const json::Value& to) {
  if (!from.is_object() || !to.is_object()) return to;
  json::Value result = json::Value::object();
  auto& out = result.get_ref<json::Value::object_t&>();
  const auto& old_members = from.get_ref<const json::Value::object_t&>();
  const auto& new_members = to.get_ref<const json::Value::object_t&>();
  for (const auto& [name, old_value] : old_members) {
    auto found = new_members.find(name);
    if (found == new_members.end()) out.emplace(name, nullptr);
    else if (!json::equal(old_value, found->second)) out.emplace(name, diff_merge_patch(old_value, found->second));
  }
  for (const auto& [name, new_value] : new_members) {
    if (!old_members.contains(name)) out.emplace(name, new_value);
  }
  return result;
}

}  // namespace kestu::shared
