#pragma once
// Which outbound proxy a request uses, from the usual environment variables, the same way
// the HTTP client reads them: http_proxy (lower case only) or HTTPS_PROXY/https_proxy by
// scheme, then ALL_PROXY/all_proxy; NO_PROXY/no_proxy lists hosts (and their subdomains)
// that go direct, "*" meaning all.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::platform {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> environment_variable(const char* name);

// The proxy for a request to `host` over `scheme` ("http" or "https", lower case); none when
// it goes direct.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host,
                                     const EnvironmentLookup& lookup = environment_variable);

}  // namespace kestu::platform
