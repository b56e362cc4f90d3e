/*
 * Runs the dependency check over a table of wanted and available packs, comparing the complete
 * list of problem texts, so wording, order and the absence of extra entries are all tested.
 */
#include "server/content/dependencies.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using Problems = std::vector<std::string>;

TEST(CheckPackDependencies, Table) {
  const Dependency needs_v2{"core-rules", "^2.0.0", false};
  const Dependency optional_v2{"core-rules", "^2.0.0", true};
  // Without a version, presence alone satisfies it, even when the available text is not a version.
  const Dependency any_core{"core-rules", std::nullopt, false};
  struct Case {
    std::vector<Dependency> dependencies;
    AvailableVersions available;
    Problems problems;
  };
  // In the last row 2.1.0-rc.1 is refused although it sorts between the two bounds: a pre-release
  // matches only beside a bound naming a pre-release of the same 2.1.0.
  const Case cases[] = {
      {{needs_v2}, {{"core-rules", "1.4.0"}}, {"core-rules is 1.4.0, not ^2.0.0"}},
      {{needs_v2}, {{"core-rules", "2.1.0"}}, {}},
      {{needs_v2}, {}, {"core-rules isn't installed"}},
      {{optional_v2}, {{"core-rules", "1.4.0"}}, {}},
      {{optional_v2}, {}, {}},
      {{any_core}, {{"core-rules", "not semver"}}, {}},
      // a compendium pack provides the id without a version
      {{{"bestiary", ">=1.0.0", false}}, {{"bestiary", ""}}, {"bestiary is unversioned, not >=1.0.0"}},
      // an available version that is not semver, and a requirement that does not parse
      {{needs_v2}, {{"core-rules", "1.0"}}, {"core-rules is 1.0, not ^2.0.0"}},
      {{{"core-rules", "two", false}}, {{"core-rules", "2.0.0"}}, {"core-rules is 2.0.0, not two"}},
      {{{"maps", ">=2.0.0-beta.1, <3", false}, any_core, {"gone", std::nullopt, false}},
       {{"maps", "2.1.0-rc.1"}, {"core-rules", "1.0.0"}},
       {"maps is 2.1.0-rc.1, not >=2.0.0-beta.1, <3", "gone isn't installed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_pack_dependencies(c.dependencies, c.available), c.problems);
}

}  // namespace
}  // namespace kestu::server
