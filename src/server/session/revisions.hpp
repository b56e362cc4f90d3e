#pragma once
// The history messages of an entry's text: its editors list the revisions, read one with the
// one before it, save a named revision and rename one. Every change of a history is pushed to
// all of the entry's owners. Call with the running-world lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/api_error.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

// A history message's outcome: the failure's text is what the session is told; a storage
// failure (the world database failed) is logged where it is told.
using RevisionOutcome = ApiResult<void>;

inline constexpr std::size_t revision_name_limit = 100;  // Unicode scalar values

// The name to store: trimmed of white space, none when nothing is left; refused when too long.
ApiResult<std::optional<std::string>> check_revision_name(const std::optional<std::string>& name);

// The client messages; each answers only the asking session (or all owners, for changes).
RevisionOutcome send_revisions(LiveWorld& world, std::uint64_t session, std::string_view entry);
RevisionOutcome send_revision(LiveWorld& world, std::uint64_t session, std::string_view entry, std::int64_t id);
RevisionOutcome save_named_revision(LiveWorld& world, std::uint64_t session, std::string_view entry,
                                    const std::optional<std::string>& name);
RevisionOutcome name_revision(LiveWorld& world, std::uint64_t session, std::string_view entry, std::int64_t id,
                              const std::optional<std::string>& name);

}  // namespace kestu::server
