#pragma once
// The error of the whole Foundry conversion; its display text is what users are shown.

#include <string>
#include <variant>

namespace kestu::foundry {

struct IoFailure {
  std::string path;
  std::string error;  // the operating system's description
};

struct LevelDbFailure {
  std::string path;
  std::string message;  // the LevelDB reader's own text
};

struct MessageFailure {
  std::string text;
};

using FoundryError = std::variant<IoFailure, LevelDbFailure, MessageFailure>;

// "{path}: {error}", "{path}: cannot read LevelDB: {message}" or the message itself.
std::string fmt_foundry_error(const FoundryError& error);

}  // namespace kestu::foundry
