#pragma once
// Agents write wiki entries in Markdown; the entry editor stores HTML. Secret blocks
// (":::secret" … ":::") become secret sections, [[Name]] and [[id|text]] become the editor's
// document-link spans, the rest is CommonMark with tables and strikethrough. Raw HTML is kept
// so the link spans survive, and the whole result then goes through the HTML sanitiser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::server {

// A link's target text → the linked document's id, or none.
using LinkResolver = std::function<std::optional<std::string>(std::string_view target)>;

// Never fails.
std::string entry_markdown_to_html(std::string_view markdown, const LinkResolver& resolve);

// One stretch between secret markers: links replaced, Markdown rendered, appended to `out`;
// `pending` is left empty. Nothing is appended for a stretch of white space only.
void markdown_to_html(const LinkResolver& resolve, std::string& pending, std::string& out);

// The link pass alone, on raw Markdown.
std::string replace_wiki_links(std::string_view markdown, const LinkResolver& resolve);

}  // namespace kestu::server
