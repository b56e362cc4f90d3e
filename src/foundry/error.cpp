/*
 * Builds a `FoundryError`'s display text by visiting the variant with one overload per
 * alternative, so adding an alternative without an overload fails to compile.
 */
#include "foundry/error.hpp"

#include <fmt/format.h>

namespace kestu::foundry {

std::string fmt_foundry_error(const FoundryError& error) {
  struct Display {
    std::string operator()(const IoFailure& e) const { return fmt::format("{}: {}", e.path, e.error); }
    std::string operator()(const LevelDbFailure& e) const {
      return fmt::format("{}: cannot read LevelDB: {}", e.path, e.message);
    }
    std::string operator()(const MessageFailure& e) const { return e.text; }
  };
  return std::visit(Display{}, error);
}

}  // namespace kestu::foundry
