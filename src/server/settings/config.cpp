/*
 * Gathers the server's settings from the command line, the environment, a TOML file and built-in
 * defaults, in that order of precedence. gather_overrides takes the flags and variables;
 * load_startup_settings then finds the file's path, loads the file or writes one with the
 * defaults, and hands both to resolve_settings. load_config and render_config are the two
 * directions of the TOML form, and what render_config writes must load again. The [https] block
 * can also be read and written as JSON. check_https_settings turns that block into a plan and is a
 * separate step, not run while resolving.
 */
#include "server/settings/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"
#include "server/core/api_error.hpp"
#include "server/core/named_logger.hpp"
#include "server/settings/toml_string.hpp"

namespace kestu::server {

namespace {

namespace fs = std::filesystem;

// Used only for the text of the unknown-field message. The keys themselves are matched one by one
// in load_config, so a new key has to be added in both places.
constexpr std::array<std::string_view, 5> top_level_keys{"port", "bind", "data", "fetch_private_addresses", "https"};
// The order matters: read_https_node uses a name's position here as the case number of its switch,
// so inserting or moving a name means renumbering the cases.
constexpr std::array<std::string_view, 6> https_keys{"mode", "domain", "email", "cert", "key", "port"};
constexpr std::string_view port_expected = "u16";
constexpr std::string_view text_expected = "a string";
constexpr std::string_view boolean_expected = "a boolean";
// Shared by the TOML and the JSON reader, so both refuse a wrong type with the same words.
constexpr std::string_view https_expected = "struct HttpsFile";

// The settings file's disk failure: "{path}: {system's text}", the same words for the user
// and, with the step in front, for the log.
ApiError settings_file_failure(const fs::path& file, const std::error_code& error) {
  return with_text_prefix(with_context(io_error(error), "reading " + file.string()), file.string() + ": ");
}

// Gives, for example, "one of `mode`, `domain`" for two names.
std::string backticked_list(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading the file

// Where a reading failure points: line and column counted from 1, and how many characters
// the marker covers.
struct Spot {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t width = 1;
};

// Positions are raised to at least 1, because toml++ uses 0 for an unknown place. The end column
// is exclusive: a region from column 8 to 11 on one line gets width 3. A region that spans lines
// gets a single marker at its start.
Spot spot_of(const toml::source_region& region) {
  Spot spot{std::max<std::size_t>(region.begin.line, 1), std::max<std::size_t>(region.begin.column, 1), 1};
  if (region.end.line == region.begin.line && region.end.column > region.begin.column)
    spot.width = region.end.column - region.begin.column;
  return spot;
}

// Lines count from 1, and a number past the last line gives an empty view. The '\r' of a Windows
// line end is dropped so that it does not reach the message.
std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    auto newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  auto end = text.find('\n', start);
  auto found = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  return found;
}

// The reader's message: where, the line itself with a marker under the spot, and why.
std::string parse_error_text(std::string_view text, Spot spot, std::string_view reason) {
  std::string number = std::to_string(spot.line);
  std::string gutter(number.size(), ' ');
  std::string marker_pad;
  auto line = line_of(text, spot.line);
  // The marker lines up under characters, not bytes; tabs keep their width.
  std::size_t column = 1;
  // Adds one pad character for each column before the spot. In `port = "x"` the value starts at
  // column 8, so seven spaces precede the marker. The loop also stops at the end of the line if
  // the spot lies beyond it.
  for (std::size_t i = 0; i < line.size() && column < spot.column; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them makes a two-byte letter
    // count as one column.
    if ((c & 0xC0) == 0x80) continue;
    marker_pad += c == '\t' ? '\t' : ' ';
    ++column;
  }
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", spot.line, spot.column,
                     gutter, number, line, gutter, marker_pad, std::string(std::max<std::size_t>(spot.width, 1), '^'),
                     reason);
}

std::string describe_toml_value(const toml::node& node) {
  // as_string() and its siblings return null for a node of another type, so each is used only
  // under its own case.
  switch (node.type()) {
    case toml::node_type::string: return json::describe_string(node.as_string()->get());
    case toml::node_type::integer: return json::describe_integer(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double value = node.as_floating_point()->get();
      // NaN and the infinities get their wording here, so only finite numbers reach
      // describe_float.
      if (std::isnan(value)) return "floating point `NaN`";
      if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
      return json::describe_float(value);
    }
    case toml::node_type::boolean: return json::describe_boolean(node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream out;
      // The three date and time types share one wording. The casts for the types that do not fit
      // return null, so exactly one branch prints.
      if (auto date = node.as_date()) out << date->get();
      else if (auto time = node.as_time()) out << time->get();
      else if (auto both = node.as_date_time()) out << both->get();
      return fmt::format("datetime `{}`", out.str());
    }
    default: return "unit value";
  }
}

// Turns single TOML nodes into typed values. It keeps a view of the whole text so that fail_at can
// quote the faulty line, so the text must outlive the reader.
struct Reader {
  std::string_view text;

  // A bad value is refused with the reader's message.
  std::unexpected<ApiError> fail_at(const toml::source_region& region, std::string_view reason) const {
    return std::unexpected(api_error(400, parse_error_text(text, spot_of(region), reason)));
  }

  // The type is checked before the range, which gives two different messages: the string "8080" is
  // an invalid type, while 70000 is an invalid value. The range includes 0 and 65535, and the
  // check comes before the cast, which would otherwise wrap 70000 to 4464.
  ApiResult<std::uint16_t> port(const toml::node& node) const {
    if (node.type() != toml::node_type::integer)
      return fail_at(node.source(), fmt::format("invalid type: {}, expected {}", describe_toml_value(node), port_expected));
    std::int64_t value = node.as_integer()->get();
    if (value < 0 || value > 65535)
      return fail_at(node.source(), fmt::format("invalid value: {}, expected {}", describe_toml_value(node), port_expected));
    return static_cast<std::uint16_t>(value);
  }

  ApiResult<std::string> string(const toml::node& node) const {
    if (node.type() != toml::node_type::string)
      return fail_at(node.source(), fmt::format("invalid type: {}, expected {}", describe_toml_value(node), text_expected));
    return node.as_string()->get();
  }

  ApiResult<bool> boolean(const toml::node& node) const {
    if (node.type() != toml::node_type::boolean)
      return fail_at(node.source(), fmt::format("invalid type: {}, expected {}", describe_toml_value(node), boolean_expected));
    return node.as_boolean()->get();
  }

  ApiResult<HttpsFile> https(const toml::node& node) const {
    if (node.type() != toml::node_type::table)
      return fail_at(node.source(), fmt::format("invalid type: {}, expected {}", describe_toml_value(node), https_expected));
    // Keys that are absent leave their fields unset, so later steps can tell "not given" from an
    // empty text.
    HttpsFile https;
    for (const auto& [key, value] : *node.as_table()) {
      std::string_view name = key.str();
      if (name == "mode") https.mode = TRY(string(value));
      else if (name == "domain") https.domain = TRY(string(value));
      else if (name == "email") https.email = TRY(string(value));
      else if (name == "cert") https.cert = TRY(string(value));
      else if (name == "key") https.key = TRY(string(value));
      else if (name == "port") https.port = TRY(port(value));
      else
        return fail_at(key.source(), fmt::format("unknown field `{}`, expected {}", name, backticked_list(https_keys)));
    }
    return https;
  }
};

// toml++ visits a table's keys in its own order; a file is judged by the first fault in
// the order it was written, so the keys are visited by their place in the text.
template <class Table>
std::vector<std::pair<const toml::key*, const toml::node*>> in_written_order(const Table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  // Stores pointers into the table instead of copies, so the result is usable only while the table
  // is alive and unchanged.
  for (const auto& [key, node] : table) members.emplace_back(&key, &node);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return members;
}

// toml++ words a key given twice in one table as a redefinition; the settings file's
// readers say "duplicate key" with the key's name.
std::string toml_reason(std::string_view description) {
  constexpr std::string_view redefinition = "cannot redefine existing ";
  // Other descriptions pass through unchanged.
  if (description.find(redefinition) == std::string_view::npos) return std::string(description);
  // Searches from the end, so the last quoted word is taken as the key. A description that ends in
  // 'port' gives "duplicate key `port`"; one without a pair of quotes is returned as it came.
  auto close = description.rfind('\'');
  auto open = close == std::string_view::npos ? close : description.rfind('\'', close - 1);
  if (open == std::string_view::npos || close <= open) return std::string(description);
  return fmt::format("duplicate key `{}`", description.substr(open + 1, close - open - 1));
}

}  // namespace

// Empty text is valid and gives a ConfigFile with nothing set. Syntax faults are found by the
// parser before a single key is looked at; after that the first bad key or value ends the reading,
// and no partly filled result is returned.
ApiResult<ConfigFile> load_config(std::string_view text) {
  Reader reader{text};
  // Declared outside the try block because the loop below works with pointers into it.
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // toml++ reports syntax faults by exception. It is turned into a result here, with the same
    // layout as the faults found by the Reader.
    return reader.fail_at(error.source(), toml_reason(error.description()));
  }
  ConfigFile config;
  for (const auto& [key, node] : in_written_order(table)) {
    std::string_view name = key->str();
    if (name == "port") config.port = TRY(reader.port(*node));
    else if (name == "bind") config.bind = TRY(reader.string(*node));
    else if (name == "data") config.data = TRY(reader.string(*node));
    else if (name == "https") config.https = TRY(reader.https(*node));
    else if (name == "fetch_private_addresses") config.fetch_private_addresses = TRY(reader.boolean(*node));
    else
      return reader.fail_at(key->source(),
                            fmt::format("unknown field `{}`, expected {}", name, backticked_list(top_level_keys)));
  }
  return config;
}

// Writes the whole file anew from the given values, with fixed comments, so notes a user added to
// an earlier file are not carried over. Texts go through quote_toml_string, so that quotes or
// backslashes in a value cannot break the syntax.
std::string render_config(std::uint16_t port, std::string_view bind, std::string_view data, const HttpsFile& https,
                          bool fetch_private_addresses) {
  // An unset value becomes a commented-out line such as `# domain = ""`. It shows the user the key
  // but still loads as unset. A value that is set but empty is written as a real line.
  auto optional_line = [](std::string_view name, const std::optional<std::string>& value) {
    return value ? fmt::format("{} = {}\n", name, quote_toml_string(*value)) : fmt::format("# {} = \"\"\n", name);
  };
  std::string out;
  out += "# Kestu server settings. Restart Kestu after changing them (the Setup screen's Server section writes\n";
  out += "# this file too). Command-line flags (--port, --bind, --data) and KESTU_* variables override it.\n";
  out += "\n";
  out += "# The port players connect to. Forward it (TCP) on your router for players outside your network.\n";
  out += fmt::format("port = {}\n", port);
  out += "\n";
  out += "# \"0.0.0.0\" listens on every network (your LAN, and the internet through your router);\n";
  out += "# \"127.0.0.1\" only on this computer.\n";
  out += fmt::format("bind = {}\n", quote_toml_string(bind));
  out += "\n";
  out += "# Where worlds, accounts and uploads are kept: relative to this file, or a full path.\n";
  out += fmt::format("data = {}\n", quote_toml_string(data));
  out += "\n";
  out += "# Whether files the AI tools and generators download from web addresses may come from this\n";
  out += "# computer or your local network. Leave it off unless you know you need it.\n";
  // False is written as a commented-out line, which loads as unset and resolves to false again.
  out += fetch_private_addresses ? "fetch_private_addresses = true\n" : "# fetch_private_addresses = false\n";
  out += "\n";
  // In TOML, keys after this header belong to the https table until the next header. The top-level
  // keys therefore have to be written above it; a `port` line below it is the HTTPS port.
  out += "[https]\n";
  out += "# \"off\"; \"acme\" for a free Let's Encrypt certificate for `domain` (port 80 or 443 must reach this\n";
  out += "# computer); or \"files\" for your own `cert` and `key` (PEM files).\n";
  // Unlike the other https values, the mode gets a real line even when unset, and then says "off".
  out += fmt::format("mode = {}\n", quote_toml_string(https.mode.value_or("off")));
  out += optional_line("domain", https.domain);
  out += optional_line("email", https.email);
  out += optional_line("cert", https.cert);
  out += optional_line("key", https.key);
  out += https.port ? fmt::format("port = {}\n", *https.port) : std::string("# port = 443\n");
  return out;
}

// Writes a temporary file next to the target, flushes it to disk and renames it over the target. A
// reader sees either the old file or the complete new one, and a failed write leaves the old file
// as it was.
ApiResult<void> write_settings_file(const fs::path& file, std::string_view text) {
  // Together with the process id this gives each call its own temporary name, even when several
  // threads or processes write at once.
  static std::atomic<unsigned> counter{0};
  fs::path temporary = file;
  // += appends to the file name without a separator, so the temporary stays in the target's
  // folder: "a.toml" becomes, for example, "a.toml.4242-0.tmp". The rename needs both on one file
  // system.
  temporary += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
  // Takes the error as a number because removing the temporary may change errno.
  auto fail = [&](int error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(with_context(io_error(std::error_code(error, std::system_category())), "writing " + file.string()));
  };
  // The "x" makes the open fail if the name already exists, so an existing file is not
  // overwritten.
  std::FILE* out = std::fopen(temporary.c_str(), "wbx");
  if (!out) return fail(errno);
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int write_error = written ? 0 : errno;
  // The flush runs even after a failed write, but its error is kept only if none came before: the
  // first fault is the one to report.
  if (std::fflush(out) != 0 && written) write_error = errno, written = false;
  // The data must be on disk before the rename. Otherwise a power cut could leave the new name on
  // an empty or partial file.
  if (written && ::fsync(::fileno(out)) != 0) write_error = errno, written = false;
  // Stands first in the condition so that the stream is closed in every case; its error counts
  // only if the steps before went well.
  if (std::fclose(out) != 0 && written) write_error = errno, written = false;
  // A short write may leave errno at 0, which would read as success, so a general I/O error stands
  // in.
  if (!written) return fail(write_error ? write_error : EIO);
  std::error_code renamed;
  fs::rename(temporary, file, renamed);
  if (renamed) return fail(renamed.value());
  return {};
}

// ---------------------------------------------------------------------------------------
// The JSON form of [https]

namespace {

template <class Node>
json::Status read_https_node(const Node& node, HttpsFile& out) {
  if (json::kind_of(node) != json::Kind::object) return std::unexpected(json::invalid_type(node, https_expected));
  // One flag for each name in https_keys, used to refuse a member that is given twice.
  std::array<bool, https_keys.size()> seen{};
  // Filled on the side and moved to out only at the end, so a failure leaves the caller's value
  // untouched.
  HttpsFile https;
  auto status = json::for_each_member(node, [&](std::string_view name, const auto& member) -> json::Status {
    std::size_t index = std::find(https_keys.begin(), https_keys.end(), name) - https_keys.begin();
    if (index == https_keys.size())
      return std::unexpected(json::failure_behind(member, json::unknown_field_message(name, https_keys)));
    if (seen[index]) return std::unexpected(json::duplicate_field(member, name));
    // Marked before the null check, so `"port": null` followed by `"port": 443` is still a
    // duplicate.
    seen[index] = true;
    // Null means the same as leaving the member out: the field stays unset.
    if (json::kind_of(member) == json::Kind::null) return {};
    // The numbers are positions in https_keys. Unknown names have already returned, so the default
    // case can only be position 5, the port.
    switch (index) {
      case 0: return json::read_into(member, https.mode);
      case 1: return json::read_into(member, https.domain);
      case 2: return json::read_into(member, https.email);
      case 3: return json::read_into(member, https.cert);
      case 4: return json::read_into(member, https.key);
      default: return json::read_into(member, https.port);
    }
  });
  if (!status) return status;
  out = std::move(https);
  return {};
}

}  // namespace


// ---------------------------------------------------------------------------------------
// Command line and environment

EnvLookup process_environment() {
  // getenv needs a terminated string and a view may lack the end mark, so the name is copied. A
  // variable that is set but empty comes back as an empty string, which callers can tell from an
  // unset one.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// Finds the first use of the flag, removes it from args and returns its value. From {"--port",
// "8080", "x"} it takes "8080" and leaves {"x"}; "--port=8080" gives the same. A second use of the
// flag stays in args.
ApiResult<std::optional<std::string>> take_flag(std::vector<std::string>& args, std::string_view flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    std::string_view arg = *it;
    if (arg == flag) {
      if (std::next(it) == args.end()) return std::unexpected(api_error(400, fmt::format("{} needs a value", flag)));
      // Taken out before the erase, which destroys both elements. The next argument is used as the
      // value whatever it looks like, even if it starts with dashes.
      std::string value = std::move(*std::next(it));
      args.erase(it, std::next(it, 2));
      return value;
    }
    // The '=' must follow directly, so "--portal" does not match "--port". "--port=" matches and
    // gives an empty value.
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
      std::string value(arg.substr(flag.size() + 1));
      args.erase(it);
      return value;
    }
  }
  // A missing flag is a success without a value, so the caller can go on to the environment.
  return std::optional<std::string>{};
}

// Accepts decimal digits with one optional '+' in front. "+80" and "0080" both give 80, and "0"
// gives 0; "", "+", "-1", " 80" and "65536" give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit and not at the end, so the value stays below 655360 and a long row
    // of digits cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // inet_pton takes exactly the standard forms: four decimal numbers without leading zeros
  // for IPv4; for IPv6 no brackets, port or zone.
  std::array<unsigned char, 4> v4{};
  // inet_pton fills the bytes in network order, which is the order the Boost.Asio address types
  // take.
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return boost::asio::ip::address_v4(v4);
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return boost::asio::ip::address_v6(v6);
  return std::nullopt;
}

// Removes the flags it knows from args and leaves the rest to the caller. For each setting the
// flag is tried first, and its variable is read only if the flag is missing. Arguments already
// removed stay removed when a later one fails.
ApiResult<CommandLineSettings> gather_overrides(std::vector<std::string>& args, const EnvLookup& env) {
  CommandLineSettings result;
  // Variables are read as Unicode text: a value that is not counts as unset.
  auto text_variable = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !shared::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };

  // The size before and after tells whether the flag was there; erase removes repeated ones as
  // well.
  auto before = args.size();
  std::erase(args, std::string("--no-browser"));
  // The variable counts by being set at all, so an empty value or "0" also turns the browser off.
  result.no_browser = args.size() != before || env("KESTU_NO_BROWSER").has_value();

  auto config = TRY(take_flag(args, "--config"));
  if (!config) config = text_variable("KESTU_CONFIG");
  if (config) result.overrides.config = fs::path(*config);

  auto port = TRY(take_flag(args, "--port"));
  if (!port) port = text_variable("KESTU_PORT");
  if (port) {
    auto parsed = parse_port(*port);
    // The same message serves flag and variable. KESTU_PORT set to an empty text ends here too and
    // does not fall back to the file.
    if (!parsed) return std::unexpected(api_error(400, fmt::format("bad port \"{}\"", *port)));
    result.overrides.port = *parsed;
  }

  auto bind = TRY(take_flag(args, "--bind"));
  if (!bind) bind = text_variable("KESTU_BIND");
  // Kept as text; resolve_settings parses it, together with addresses that come from the file.
  result.overrides.bind = bind;

  auto data = TRY(take_flag(args, "--data"));
  if (!data) data = text_variable("KESTU_DATA");
  if (data) result.overrides.data = fs::path(*data);
  return result;
}

// An explicit path wins, then the folder of the program. Without either the bare name is used,
// which means the current directory.
fs::path default_config_path(const SettingsOverrides& overrides, const std::optional<fs::path>& program_file) {
  if (overrides.config) return *overrides.config;
  if (program_file && program_file->has_parent_path()) return program_file->parent_path() / settings_file_name;
  return fs::path(settings_file_name);
}

// Gives the file's content, first creating a missing file from the defaults. If that creation
// fails, the server can still start: the problem is logged and the empty result means "no file". A
// file that exists but cannot be read or parsed is a failure.
ApiResult<std::optional<ConfigFile>> load_or_create_settings_file(const fs::path& file) {
  std::error_code error;
  auto status = fs::status(file, error);
  // A missing file is the expected first start. Other errors, such as a denied folder, must not
  // lead to writing a new file.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(settings_file_failure(file, error));

  if (!fs::exists(status)) {
    std::string text = render_config(default_port, default_bind, default_data, HttpsFile{});
    auto written = write_settings_file(file, text);
    if (!written) {
      named_logger("kestu_server")
          ->warn("could not write {}: {}; using the defaults", json::log_text(file.string()),
                 json::log_text(written.error().message));
      return std::optional<ConfigFile>{};
    }
    named_logger("kestu_server")->info("wrote {}", json::log_text(file.string()));
    // Parses the text just written instead of assuming the defaults, so a first start and a later
    // one get their values by the same route.
    auto loaded = load_config(text);
    if (!loaded) return std::unexpected(with_text_prefix(std::move(loaded).error(), file.string() + ": "));
    return std::optional<ConfigFile>{std::move(*loaded)};
  }

  auto read = TRY(read_settings_file(file));
  // Gone between the look and the read.
  if (!read) return std::unexpected(settings_file_failure(file, std::make_error_code(std::errc::no_such_file_or_directory)));
  return read;
}

// Unlike load_or_create_settings_file it leaves the disk unchanged: a missing file is a success
// with an empty result.
ApiResult<std::optional<ConfigFile>> read_settings_file(const fs::path& file) {
  // The disk failing is a storage failure; a file that does not load is refused for its content.
  auto os_failure = [&](const std::error_code& error) { return std::unexpected(settings_file_failure(file, error)); };
  const std::string prefix = file.string() + ": ";
  std::error_code error;
  auto status = fs::status(file, error);
  if (error == std::errc::no_such_file_or_directory) return std::optional<ConfigFile>{};
  if (error) return os_failure(error);
  if (!fs::exists(status)) return std::optional<ConfigFile>{};
  // A directory passes the existence check, so it is caught here and reported with the system's
  // own wording.
  if (fs::is_directory(status)) return os_failure(std::make_error_code(std::errc::is_a_directory));
  auto read = platform::read_file(file);
  if (!read) return os_failure(read.error());
  std::string text = std::move(*read);
  // Checked before parsing, because the parse message quotes the line and has to be valid text.
  if (!shared::is_valid_utf8(text)) return std::unexpected(api_error(400, prefix + "stream did not contain valid UTF-8"));
  auto loaded = load_config(text);
  // The path goes in front of the parser's message, since load_config sees only the text and
  // cannot name the file.
  if (!loaded) return std::unexpected(with_text_prefix(std::move(loaded).error(), prefix));
  return std::optional<ConfigFile>{std::move(*loaded)};
}

// ---------------------------------------------------------------------------------------
// Resolution

ApiResult<ServerSettings> resolve_settings(const SettingsOverrides& overrides, const fs::path& settings_path,
                                           const std::optional<ConfigFile>& file) {
  ServerSettings settings;
  // A port of 0 given as an override still wins, because value_or looks at whether a value is
  // present and not at what it is.
  settings.port = overrides.port.value_or(file && file->port ? *file->port : default_port);

  std::string bind_text = overrides.bind    ? *overrides.bind
                          : file && file->bind ? *file->bind
                                               : std::string(default_bind);
  auto bind = parse_ip_address(bind_text);
  // The text is quoted back without its source: it may come from the flag, the variable or the
  // file.
  if (!bind) return std::unexpected(api_error(400, fmt::format("bad bind address \"{}\"", bind_text)));
  settings.bind = *bind;

  // Set only when a file was loaded, and before the data folder is worked out, because
  // settings_folder reads it. config_path keeps the path in either case.
  if (file) settings.settings_path = settings_path;
  settings.config_path = settings_path;
  // An override is used as given. A path from the file is joined to the file's folder: "worlds" in
  // /srv/k/a.toml gives /srv/k/worlds, while a full path replaces the folder. Without a file the
  // default is relative to the current directory.
  if (overrides.data) settings.data = *overrides.data;
  else if (file) settings.data = settings_folder(settings) / fs::path(file->data.value_or(std::string(default_data)));
  else settings.data = fs::path(default_data);

  settings.https = file && file->https ? *file->https : HttpsFile{};
  settings.fetch_private_addresses = file && file->fetch_private_addresses.value_or(false);
  // Lists the settings that came from a flag or variable, even when the value equals the one in
  // the file.
  if (overrides.port) settings.overridden.emplace_back("port");
  if (overrides.bind) settings.overridden.emplace_back("bind");
  if (overrides.data) settings.overridden.emplace_back("data");
  return settings;
}

// A bare file name has an empty parent, so "." stands for the current directory.
fs::path settings_folder(const ServerSettings& settings) {
  if (!settings.settings_path || !settings.settings_path->has_parent_path()) return fs::path(".");
  return settings.settings_path->parent_path();
}

// Gives no plan when HTTPS is off, a plan for "acme" or "files", and a failure for other modes.
// Only the settings are checked: the certificate files are not opened and the domain is not looked
// up.
ApiResult<std::optional<HttpsPlan>> check_https_settings(const HttpsFile& https, const fs::path& folder) {
  std::string mode = https.mode.value_or("off");
  if (mode == "off" || mode.empty()) return std::optional<HttpsPlan>{};
  std::uint16_t port = https.port.value_or(default_https_port);
  // Keeps unset and blank apart: an unset value stays unset, while one made of spaces becomes an
  // empty string. " a.example " becomes "a.example".
  auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto first = text->find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::string();
    auto last = text->find_last_not_of(" \t\n\r\f\v");
    return text->substr(first, last - first + 1);
  };
  if (mode == "acme") {
    auto domain = trimmed(https.domain);
    // A dot is required, so "localhost" is refused, as is a blank domain.
    if (!domain || domain->find('.') == std::string::npos)
      return std::unexpected(
          api_error(400, "[https] mode \"acme\" needs `domain`, the name players will use (e.g. table.example.com)"));
    auto email = trimmed(https.email);
    // An address without '@' is dropped and does not stop the start, since the plan can do without
    // an email.
    if (email && email->find('@') == std::string::npos) email.reset();
    return std::optional<HttpsPlan>{AcmePlan{*domain, email, port}};
  }
  if (mode == "files") {
    if (!https.cert || !https.key)
      return std::unexpected(api_error(400, "[https] mode \"files\" needs `cert` and `key` (PEM files)"));
    // Relative paths are taken from the given folder; joining a full path replaces the folder.
    return std::optional<HttpsPlan>{FilesPlan{folder / fs::path(*https.cert), folder / fs::path(*https.key), port}};
  }
  return std::unexpected(api_error(400, fmt::format("[https] mode \"{}\" isn't \"off\", \"acme\" or \"files\"", mode)));
}

// Runs the start-up steps in order. The same path goes to the loading and to the resolving,
// because relative data paths depend on where the file lies.
ApiResult<StartupSettings> load_startup_settings(const CommandLineSettings& command_line,
                                                 const std::optional<fs::path>& program_file) {
  fs::path path = default_config_path(command_line.overrides, program_file);
  auto file = TRY(load_or_create_settings_file(path));
  auto settings = TRY(resolve_settings(command_line.overrides, path, file));
  return StartupSettings{command_line.no_browser, std::move(settings)};
}

}  // namespace kestu::server

// ---------------------------------------------------------------------------------------

namespace kestu::json {

// The two read functions differ only in the node type they take. Both go through one template, so
// their rules and messages cannot drift apart.
Status Custom<server::HttpsFile>::read(const ValueNode& node, server::HttpsFile& out) {
  return server::read_https_node(node, out);
}

Status Custom<server::HttpsFile>::read(const TextRef& node, server::HttpsFile& out) {
  return server::read_https_node(node, out);
}

void Custom<server::HttpsFile>::write(Writer& writer, const server::HttpsFile& value) {
  // The member list is put together at compile time and is the same for each call.
  static constexpr auto given_members = server::https_file_fields(omit_when_empty);
  writer.begin_object();
  write_members(writer, value, given_members);
  writer.end_object();
}

}  // namespace kestu::json
