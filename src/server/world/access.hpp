#pragma once
// The access level of a user to a document, derived afresh from the document's ownership,
// the user's role, a few data members of its kind and the levels of related documents.

#include <optional>
#include <string_view>

#include "server/world/document.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

// Over the running world's documents.
AccessLevel access_level(const DocumentMap& docs, const SessionUser& user, const Document& doc);

// Over a batch's staged view: documents created or changed earlier in the batch count in
// their staged form, removed ones are missing.
AccessLevel staged_access_level(const StagedView& view, const SessionUser& user, const Document& doc);

// The actor whose level a token takes when it is higher than its own: its `actor` when `link`
// is true; none for a token without one and for every other kind.
std::optional<std::string_view> linked_actor_id(const Document& doc);

// The user's entry (or the default), raised to at least the default.
AccessLevel base_level(const Ownership& ownership, std::string_view user_id);

}  // namespace kestu::server
