/*
 * Turns applied edits into JSON text through the descriptions in ops.hpp.
 */
#include "server/world/ops.hpp"

#include "json/writer.hpp"

namespace kestu::server {

void write_changes(std::string& out, const std::vector<Change>& changes) {
  json::Writer writer{out};
  json::write(writer, changes);
}

}  // namespace kestu::server
