#pragma once
// The two passes that keep hidden things out of a reader's copy of a text. Both read the
// markup as the reader's browser will (html/markup_walker.hpp), so a region the server
// removes is the region the browser would have shown inside the hidden element.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestu::server {

// Secret sections: a section whose id is in `revealed` (sorted by bytes) keeps its content and
// gets class="revealed" in place of its class attribute; every other one is removed with its
// content (an unclosed one takes the rest of the text). Markup a browser reads without
// showing it and which could hide a section (an unclosed comment, a bogus comment, a tag cut
// off by the end of the text) is dropped as well. Nothing when the text is unchanged.
std::optional<std::string> secret_pass(std::string_view text, std::span<const std::string> revealed);

// Mentions and content-link references of documents in `hidden` (sorted by bytes; see
// `hidden_reference_key` for references) become the hidden placeholder, a mention element
// with everything inside it, a reference with its label. `base_id` is the journal a relative
// reference belongs to. Nothing when the text is unchanged.
std::optional<std::string> mention_pass(std::string_view text, std::span<const std::string> hidden,
                                        std::string_view base_id);

inline constexpr std::string_view hidden_mention_placeholder = R"(<span data-mention="">(hidden)</span>)";
inline constexpr std::string_view revealed_class_attribute = R"(class="revealed")";

}  // namespace kestu::server
