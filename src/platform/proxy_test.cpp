/*
 * Runs proxy_for over a table of environments and compares each answer with the expected proxy.
 * The variables come from a map in the case, so the real environment of the machine cannot change
 * the result.
 */
#include "platform/proxy.hpp"

#include <map>

#include <gtest/gtest.h>

namespace kestu::platform {
namespace {

TEST(ProxyFor, ReadsTheVariablesTheWayTheClientDoes) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string scheme;
    std::string host;
    std::optional<std::string> proxy;
  };
  // The entry "other.net, .Example.org" tests several rules at once: a comma followed by a space,
  // a leading dot, letter case and a subdomain. The badexample.org case guards against matching a
  // bare suffix.
  const std::vector<Case> cases{
      {{}, "https", "example.org", std::nullopt},
      {{{"https_proxy", "http://p:1"}}, "https", "example.org", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:2"}}, "https", "example.org", "http://p:2"},
      {{{"HTTP_PROXY", "http://p:3"}}, "http", "example.org", std::nullopt},  // upper case ignored for http
      {{{"http_proxy", "http://p:3"}}, "http", "example.org", "http://p:3"},
      {{{"ALL_PROXY", "http://p:4"}}, "http", "example.org", "http://p:4"},
      {{{"all_proxy", "http://p:4"}, {"no_proxy", "*"}}, "http", "example.org", std::nullopt},
      {{{"all_proxy", "http://p:4"}, {"NO_PROXY", "other.net, .Example.org"}}, "http", "a.example.org", std::nullopt},
      {{{"all_proxy", "http://p:4"}, {"no_proxy", "example.org"}}, "http", "example.org", std::nullopt},
      {{{"all_proxy", "http://p:4"}, {"no_proxy", "example.org"}}, "http", "badexample.org", "http://p:4"},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    // The message names the request, since a failure in the loop would otherwise not tell which
    // case it was.
    EXPECT_EQ(proxy_for(c.scheme, c.host, lookup), c.proxy) << c.scheme << "://" << c.host;
  }
}

}  // namespace
}  // namespace kestu::platform
