// The readers of an ACME authority's JSON answers on arbitrary bytes: none may crash, and what
// they read holds together (a problem always has a text to show).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/acme/acme_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestu::server::acme;
  (void)read_directory(text);
  if (auto problem = read_problem(text); problem && problem->text().empty()) __builtin_trap();
  if (auto order = read_order(text); order && order->error && order->error->text().empty()) __builtin_trap();
  if (auto authorization = read_authorization(text)) {
    for (const auto& challenge : authorization->challenges)
      if (challenge.error && challenge.error->text().empty()) __builtin_trap();
  }
  return 0;
}
