#pragma once
// The settings the server runs with, as start-up resolves them and the application state keeps
// them. How they are read and combined is in settings/config.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kestu::server {

inline constexpr std::uint16_t default_port = 30080;
inline constexpr std::string_view default_bind = "0.0.0.0";
inline constexpr std::string_view default_data = "data";
inline constexpr std::uint16_t default_https_port = 443;
inline constexpr std::string_view settings_file_name = "kestu.toml";
// The number `--version` prints and the settings API answers.
inline constexpr std::string_view program_version = "1.3.0";

// The table [https]; every member kept exactly as written.
struct HttpsFile {
  std::optional<std::string> mode{};  // "off", "acme" or "files"; absent or empty is off
  std::optional<std::string> domain{};
  std::optional<std::string> email{};
  std::optional<std::string> cert{};
  std::optional<std::string> key{};
  std::optional<std::uint16_t> port{};
  bool operator==(const HttpsFile&) const = default;
};

struct ServerSettings {
  std::uint16_t port = default_port;
  boost::asio::ip::address bind;
  std::filesystem::path data;
  HttpsFile https;
  bool fetch_private_addresses = false;
  std::optional<std::filesystem::path> settings_path;  // absent when no file was loaded
  std::filesystem::path config_path{settings_file_name};  // the file start-up read or tried: the next start reads it too
  std::vector<std::string> overridden;                 // of "port", "bind", "data", in this order
};

}  // namespace kestu::server
