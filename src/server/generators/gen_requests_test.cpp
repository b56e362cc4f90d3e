// File names of results and the prompt with the house style.
#include "server/generators/gen_requests.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(GenRequests, FileNames) {
  struct Case {
    const char* prompt;
    GenKind kind;
    const char* name;
  };
  // Six words make the name, and a hyphen parts words too: "a well-known old red dragon lair"
  // counts a, well, known, old, red, dragon and loses lair. With no letter or digit left, the name
  // falls back to "generated".
  const Case cases[] = {
      {"Portrait of a grizzled dwarf smith, head and shoulders", GenKind::image, "portrait-of-a-grizzled-dwarf-smith.png"},
      {"Ünïcode Dragon 42!", GenKind::model, "ünïcode-dragon-42.glb"},
      {"!!!", GenKind::model, "generated.glb"},
      {"a well-known old red dragon lair", GenKind::image, "a-well-known-old-red-dragon.png"},
      {"ΣΟΦΟΣ λόγος", GenKind::image, "σοφος-λόγος.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(generation_file_name(c.prompt, c.kind), c.name) << c.prompt;
}

TEST(GenRequests, PromptWithHouseStyle) {
  EXPECT_EQ(compose_prompt("a red dragon", "  ink wash "), "a red dragon. ink wash");
  // The join adds its own full stop without looking at how the prompt ends, hence two.
  EXPECT_EQ(compose_prompt("a red dragon.", "ink wash"), "a red dragon.. ink wash");
  EXPECT_EQ(compose_prompt("a red dragon", " \t"), "a red dragon");
}

}  // namespace
}  // namespace kestu::server
