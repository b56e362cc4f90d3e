#include "server/world/ops.hpp"

#include "json/text_tree.hpp"
#include "json/writer.hpp"

namespace kestu::server {

std::expected<Op, std::string> read_op(const json::Value& value) {
  // An operation is taken in whole before it is read, as inside a `submit`: read it the
  // same way, so that the two paths accept exactly the same forms.
  const std::string text = json::write(value);
  const json::TextTree tree = json::parse_tree(text, true);
  if (tree.nodes.empty() || tree.error) return std::unexpected(json::to_error(tree, json::syntax_failure(tree)).text());
  Op op;
  json::Status status = json::read_into(json::TextRef{&tree, 0, false}, op);
  if (!status) return std::unexpected(json::to_error(std::move(status.error())).text());
  return op;
}

void write_changes(std::string& out, const std::vector<Change>& changes) {
  json::Writer writer{out};
  json::write(writer, changes);
}

}  // namespace kestu::server
