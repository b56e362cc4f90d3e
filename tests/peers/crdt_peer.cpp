// A line-oriented front for the co-edited text store, so that tests in Node can hold it against
// the real Yjs and y-protocols. One request a line, one answer a line ("ok ..." or "err ...").
// Byte strings travel as base64, "-" standing for the empty one.
//   merge U...         the document built from the updates, as one update
//   diff SV U...       what a peer with state vector SV lacks of that document
//   sv U...            that document's state vector
//   awareness A        the entries as client:clock:base64(state), comma-separated
//   leave A...         records the awareness updates of one session; the removal it announces

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/awareness.hpp"
#include "crdt/document.hpp"
#include "shared/base64.hpp"

namespace {

using namespace kestu;

std::expected<crdt::Bytes, std::string> decode(const std::string& word) {
  if (word == "-") return crdt::Bytes{};
  return shared::decode_base64_limited(word, 64 << 20);
}

std::string encode(const crdt::Bytes& bytes) {
  return bytes.empty() ? "-" : shared::encode_base64(bytes);
}

std::expected<crdt::Document, std::string> build(const std::vector<std::string>& words,
                                                 std::size_t first) {
  crdt::Document doc;
  for (std::size_t i = first; i < words.size(); ++i) {
    auto bytes = decode(words[i]);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto applied = crdt::apply_update(doc, *bytes); !applied)
      return std::unexpected("bad update: " + applied.error());
  }
  return doc;
}

std::expected<std::string, std::string> answer(const std::vector<std::string>& words) {
  const std::string& command = words.at(0);
  if (command == "merge") {
    auto doc = build(words, 1);
    if (!doc) return std::unexpected(doc.error());
    return encode(crdt::encode_state_as_update(*doc));
  }
  if (command == "sv") {
    auto doc = build(words, 1);
    if (!doc) return std::unexpected(doc.error());
    return encode(crdt::encode_state_vector(*doc));
  }
  if (command == "diff" && words.size() >= 2) {
    auto doc = build(words, 2);
    if (!doc) return std::unexpected(doc.error());
    auto sv_bytes = decode(words[1]);
    if (!sv_bytes) return std::unexpected(sv_bytes.error());
    auto sv = crdt::decode_state_vector(*sv_bytes);
    if (!sv) return std::unexpected("bad state vector: " + sv.error());
    return encode(crdt::encode_diff(*doc, *sv));
  }
  if (command == "awareness" && words.size() == 2) {
    auto bytes = decode(words[1]);
    if (!bytes) return std::unexpected(bytes.error());
    auto entries = crdt::parse_awareness_update(*bytes);
    if (!entries) return std::unexpected(entries.error());
    std::string out;
    for (const auto& entry : *entries) {
      if (!out.empty()) out += ',';
      out += std::to_string(entry.client) + ':' + std::to_string(entry.clock) + ':' +
             encode(crdt::Bytes(entry.state.begin(), entry.state.end()));
    }
    return out.empty() ? "-" : out;
  }
  if (command == "leave") {
    crdt::AwarenessClocks clocks;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto bytes = decode(words[i]);
      if (!bytes) return std::unexpected(bytes.error());
      auto entries = crdt::parse_awareness_update(*bytes);
      if (!entries) return std::unexpected(entries.error());
      crdt::record_awareness(clocks, *entries);
    }
    return encode(crdt::encode_awareness_removal(clocks));
  }
  return std::unexpected("unknown request");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    if (words.empty()) continue;
    auto result = answer(words);
    std::cout << (result ? "ok " + *result : "err " + result.error()) << std::endl;
  }
}
