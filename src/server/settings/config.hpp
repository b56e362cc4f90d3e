#pragma once
// The server's settings: the settings file `kestu.toml` (read strictly, written whole from
// a fixed commented template), the command-line flags and the KESTU_* variables, and how
// they combine. Flags win over variables, variables over the file, the file over the
// built-in defaults. Settings are read once at start-up; changes apply at the next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "json/json.hpp"
#include "json/record.hpp"
#include "server/core/api_error.hpp"
#include "server/settings/server_settings.hpp"

namespace kestu::server {

// ---------------------------------------------------------------------------------------
// The settings file

struct ConfigFile {
  std::optional<std::uint16_t> port{};
  std::optional<std::string> bind{};
  std::optional<std::string> data{};
  std::optional<HttpsFile> https{};
  // Lets downloads of web addresses reach this computer and its local network.
  std::optional<bool> fetch_private_addresses{};
  bool operator==(const ConfigFile&) const = default;
};

// Reads the settings file's text. A failure is refused (400) with the TOML reader's message:
// the line "TOML parse error at line {}, column {}", the offending line with a marker, the reason.
ApiResult<ConfigFile> load_config(std::string_view text);

// The whole text of the settings file for these values, comments included.
// A true `fetch_private_addresses` is written as set; false stays a commented default.
std::string render_config(std::uint16_t port, std::string_view bind, std::string_view data, const HttpsFile& https,
                          bool fetch_private_addresses = false);

// The six members of [https] in their order, as its JSON forms write them. With
// json::omit_when_empty an absent member is left out (a body's form); without, it is null
// (the settings answer shows every member).
constexpr auto https_file_fields(json::FieldOptions options) {
  return std::make_tuple(json::field("mode", &HttpsFile::mode, options), json::field("domain", &HttpsFile::domain, options),
                         json::field("email", &HttpsFile::email, options), json::field("cert", &HttpsFile::cert, options),
                         json::field("key", &HttpsFile::key, options), json::field("port", &HttpsFile::port, options));
}

// Writes the settings file whole under a temporary name and renames it into place, so a
// crash mid-write never leaves a file that stops the next start. A failure is a storage
// failure answered 500 with the system's error text.
ApiResult<void> write_settings_file(const std::filesystem::path& file, std::string_view text);

// ---------------------------------------------------------------------------------------
// Command line and environment

// Looks a variable up; none when unset. The value is the raw bytes.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_environment();

struct SettingsOverrides {
  std::optional<std::filesystem::path> config{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> bind{};  // parsed at resolution
  std::optional<std::filesystem::path> data{};
};

// Takes the first "--flag VALUE" or "--flag=VALUE" out of the arguments. None when the flag
// is not there; refused with "{} needs a value" when it is last without a value.
ApiResult<std::optional<std::string>> take_flag(std::vector<std::string>& args, std::string_view flag);

// "+"? digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Dotted-decimal IPv4 or standard-form IPv6 (no brackets, port or zone); no host names.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

struct CommandLineSettings {
  bool no_browser = false;
  SettingsOverrides overrides;
};

// Removes --no-browser, --config, --port, --bind and --data (in this order) from the
// arguments, each falling back to its KESTU_* variable. A flag without a value or a bad port
// is refused.
ApiResult<CommandLineSettings> gather_overrides(std::vector<std::string>& args, const EnvLookup& env);

// The settings path: the override, else kestu.toml beside the program file (when given),
// else kestu.toml in the working directory.
std::filesystem::path default_config_path(const SettingsOverrides& overrides,
                                          const std::optional<std::filesystem::path>& program_file);

// Reads the settings file; a missing one is written with the defaults first. None when it
// could not be written (start-up then runs on the built-in defaults). The failure's text is
// the fatal message "{path}: {reason}", a storage failure when the disk failed and a refusal
// when the file does not load.
ApiResult<std::optional<ConfigFile>> load_or_create_settings_file(const std::filesystem::path& file);

// Reads an existing settings file; none when it is missing. The failure's text is
// "{path}: {reason}": a storage failure (500) when the file can't be read, a refusal (400)
// when it is not UTF-8 or not a valid settings file.
ApiResult<std::optional<ConfigFile>> read_settings_file(const std::filesystem::path& file);

// ---------------------------------------------------------------------------------------
// Resolution

// Refused when the bind address is not an IP address.
ApiResult<ServerSettings> resolve_settings(const SettingsOverrides& overrides,
                                           const std::filesystem::path& settings_path,
                                           const std::optional<ConfigFile>& file);

// The folder relative data, cert and key paths count from: the settings file's folder, or
// "." when it has none or no file was loaded.
std::filesystem::path settings_folder(const ServerSettings& settings);

struct AcmePlan {
  std::string domain;
  std::optional<std::string> email;
  std::uint16_t port = default_https_port;
  bool operator==(const AcmePlan&) const = default;
};

struct FilesPlan {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::uint16_t port = default_https_port;
  bool operator==(const FilesPlan&) const = default;
};

using HttpsPlan = std::variant<AcmePlan, FilesPlan>;

// None: HTTPS off. Refused when the table asks for something it cannot have.
ApiResult<std::optional<HttpsPlan>> check_https_settings(const HttpsFile& https,
                                                         const std::filesystem::path& settings_folder);

// Everything start-up needs from the command line, the environment and the settings file,
// in the order the steps run.
struct StartupSettings {
  bool no_browser = false;
  ServerSettings settings;
};
// From what gather_overrides took out of the arguments and the environment (the arguments
// left over are start-up's to refuse) and the settings file they lead to.
ApiResult<StartupSettings> load_startup_settings(
    const CommandLineSettings& command_line, const std::optional<std::filesystem::path>& program_file);

}  // namespace kestu::server

// The JSON form of HttpsFile, [https] in the body of the server-settings API: the same six
// members, null counting as absent; other members and repeated ones are refused.
template <>
struct kestu::json::Custom<kestu::server::HttpsFile> {
  static Status read(const ValueNode& node, kestu::server::HttpsFile& out);
  static Status read(const TextRef& node, kestu::server::HttpsFile& out);
  static void write(Writer& writer, const kestu::server::HttpsFile& value);
};
