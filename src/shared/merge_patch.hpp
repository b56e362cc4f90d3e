#pragma once
// JSON Merge Patch (RFC 7396) on the server's JSON values. Every update of a document's data
// arrives as a merge patch; the op engine keeps the patch from the new data back to the old
// one as the update's undo.

#include "json/json.hpp"

namespace kestu::shared {

// Applies `patch` to `target` in place: null removes a member, objects merge recursively,
// anything else (arrays included) replaces whole.
void apply_merge_patch(json::Value& target, const json::Value& patch);

// The merge patch that turns `from` into `to`. Values that are not both objects give `to`
// whole, even when equal. A member holding null in `to` cannot be expressed (null removes).
json::Value diff_merge_patch(const json::Value& from, const json::Value& to);

}  // namespace kestu::shared
