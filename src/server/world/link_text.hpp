#pragma once
// Links as they stand in an entry's text: mentions (any element carrying data-mention) and
// content-link references in the Foundry syntax (@UUID[JournalEntry.A]{Label}), with the
// secret sections that enclose each. Pure text work: the link index and the per-reader
// passes read the text the same way through these functions, and the sections through
// html::SecretSections, so a link the index finds in a withheld section is one the secret
// pass removes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestu::server {

struct EntryRef {
  std::string id;
  bool operator==(const EntryRef&) const = default;
};
struct PageRef {
  std::string entry;
  std::string page;
  bool operator==(const PageRef&) const = default;
};
// A page of the same journal entry as the text holding the reference.
struct RelativeRef {
  std::string page;
  bool operator==(const RelativeRef&) const = default;
};
using ReferenceTarget = std::variant<EntryRef, PageRef, RelativeRef>;

struct ParsedReference {
  ReferenceTarget target;
  std::optional<std::string> anchor;
  bool operator==(const ParsedReference&) const = default;
};

// Ids of the secret sections around a link, outermost first; nothing for a section without id.
using SecretBlocks = std::vector<std::optional<std::string>>;

struct FoundLink {
  SecretBlocks blocks;
  ReferenceTarget target;
  std::optional<std::string> anchor;
  bool is_mention = false;
  bool operator==(const FoundLink&) const = default;
};

struct HtmlLinks {
  std::vector<FoundLink> links;          // text order
  std::vector<std::string> secret_ids;   // ids of secret sections, text order, repeats kept
};

HtmlLinks html_links(std::string_view html);

// A content-link reference inside a run of text: [begin, end) covers the '@' to the ']' and,
// when one follows at once, the braced label. A bracket holds no '[': every '@' is read from
// the bytes after it alone, up to the first bracket byte, so a broken reference swallows no
// other and one written inside another's label is found as well. The mention pass reads text
// this way, and markup it writes in place of a span leaves every reference around it as it
// was: a second pass finds nothing more to hide. Spans come in the order of their '@' and may
// nest or overlap.
struct ReferenceSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  ParsedReference reference;
};
std::vector<ReferenceSpan> find_references(std::string_view run);

// The '@' of every place in a run where the reading above runs into the run's end before its
// type word or bracket is done: text joined on there could finish a reference the run did not
// hold. A pass that removes markup between two runs escapes these first.
std::vector<std::size_t> unfinished_references(std::string_view run);

// Appends the references of a run of text between tags.
void scan_references(std::string_view run, const SecretBlocks& blocks, std::vector<FoundLink>& out);

// Type word UUID, Embed or JournalEntry and the bracket's content; nothing for other targets.
std::optional<ParsedReference> parse_reference(std::string_view type_word, std::string_view content);

// The key under which a per-reader view lists a reference it hides: the entry id, or the
// journal entry id, '.', and the page id (`base_id` standing for the journal of a relative one).
std::string hidden_reference_key(const ReferenceTarget& target, std::string_view base_id);

}  // namespace kestu::server
