/*
 * Runs literal arguments, variables and file texts through the settings functions and compares the
 * values, the messages and what is left over. The tests follow the path of a setting: flags and
 * variables are gathered first, resolved against a loaded file, then the file itself is read,
 * rendered and written, and last the HTTPS table becomes a plan. Variables come from a map handed
 * in as a lookup function, so the cases here don't depend on the process environment. The tests
 * that create files do it inside a scratch folder. Many messages are compared in full, so a change
 * of wording or marker position shows up here.
 */
#include "server/settings/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "json/record.hpp"
#include "testing/shell.hpp"
#include "testing/fixtures.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

using test_support::read_file;

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays valid when the caller passes a
// temporary such as lookup({}). A name missing from the map gives none while a name with an empty
// text gives "", a difference the tests below rely on.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// ---------------------------------------------------------------------------------------
// The command line

TEST(TakeFlag, ValueFormsAndWhatIsLeftBehind) {
  // With neither `value` nor `error` set, the flag is expected to be absent, which is a success.
  // `left` is compared in every case, refusals included.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
    std::optional<std::string> error;
    std::vector<std::string> left;
  };
  // The text is split at the first equals sign only, so "--port=a=b" gives "a=b", and "--port="
  // gives an empty text, not a refusal. In the two-word form the next argument is taken whatever
  // it looks like, so "--port --bind" gives "--bind". Names that merely begin with the flag, such
  // as "--portable", are left alone.
  const std::vector<Case> cases{
      {{"--port", "8080"}, "8080", {}, {}},
      {{"--port=8080"}, "8080", {}, {}},
      {{"--port="}, "", {}, {}},
      {{"--port=a=b"}, "a=b", {}, {}},
      {{"x", "--port"}, {}, "--port needs a value", {"x", "--port"}},
      {{"--port", "1", "--port", "2"}, "1", {}, {"--port", "2"}},
      {{"import", "w", "--port", "--bind"}, "--bind", {}, {"import", "w"}},
      {{"--portable", "--ports=1"}, {}, {}, {"--portable", "--ports=1"}},
  };
  for (const auto& c : cases) {
    // take_flag edits the list it is given, so it works on a copy and the trace still shows the
    // original arguments.
    auto args = c.args;
    auto taken = take_flag(args, "--port");
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message, *c.error);
    } else {
      ASSERT_TRUE(taken);
      // The result holds an optional of its own, so this one comparison covers both a value that
      // was found and a flag that was not there.
      EXPECT_EQ(*taken, c.value);
    }
    // On a refusal the list must be untouched: {"x", "--port"} still holds both arguments.
    EXPECT_EQ(args, c.left);
  }
}

TEST(ParsePort, DecimalWithOptionalPlusUpTo65535) {
  // Leading zeros are allowed, so "065535" passes with six digits and length alone can't decide
  // the range. The twenty nines don't fit in 64 bits either, so a sum that wrapped round could not
  // be trusted to refuse them. A plus sign needs a digit after it, and spaces are not trimmed.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
      {"80", 80},  {"+80", 80}, {"0", 0},   {"65535", 65535}, {"065535", 65535}, {"65536", {}},
      {"-1", {}}, {"x", {}},   {"", {}},   {"+", {}},        {"++1", {}},       {" 80", {}},
      {"99999999999999999999", {}}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(ParseIpAddress, StandardFormsOnly) {
  for (auto good : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "2001:db8::8a2e:370:7334"})
    EXPECT_TRUE(parse_ip_address(good)) << good;
  // Each text has one departure from the accepted forms: a host name, a leading zero, too few
  // parts, a part above 255, brackets, a zone, a port, nothing at all, or a space in front.
  for (auto bad : {"localhost", "01.2.3.4", "1.2.3", "256.0.0.1", "[::1]", "fe80::1%eth0", "1.2.3.4:80", "", " ::1"})
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  EXPECT_TRUE(parse_ip_address("::1")->is_v6());
}

TEST(GatherOverrides, FlagsComeOutInOrderWithTheirVariablesBehindThem) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> error;
    std::vector<std::string> left;
  };
  // An empty value counts as given, so "--port=" is refused as a bad port and not treated as
  // missing. A bad variable gets the same message as a bad flag. Both plain "--no-browser"
  // arguments are removed, but only the first "--port" with its value; "--no-browser=1" is not
  // recognised and stays for the caller to deal with.
  const std::vector<Case> cases{
      // The settings path is taken first, so it swallows the text "--port".
      {{"--config", "--port"}, {}, {}, {}},
      // The port is taken before the data folder, and is then last without a value.
      {{"--data", "--port"}, {}, "--port needs a value", {}},
      {{"--port="}, {}, "bad port \"\"", {}},
      {{}, {{"KESTU_PORT", "-1"}}, "bad port \"-1\"", {}},
      {{"--no-browser", "--no-browser", "--no-browser=1"}, {}, {}, {"--no-browser=1"}},
      {{"--port", "1", "--port", "2"}, {}, {}, {"--port", "2"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto gathered = gather_overrides(args, lookup(c.env));
    if (c.error) {
      ASSERT_FALSE(gathered);
      EXPECT_EQ(gathered.error().message, *c.error);
      // A refused case ends here, so its `left` column is not compared.
      continue;
    }
    ASSERT_TRUE(gathered) << gathered.error().message;
    EXPECT_EQ(args, c.left);
  }
  // The table only shows that this pair is accepted and used up; here the swallowed text is shown
  // to have become the settings path.
  std::vector<std::string> args{"--config", "--port"};
  EXPECT_EQ(gather_overrides(args, lookup({}))->overrides.config, fs::path("--port"));
}

TEST(GatherOverrides, NoBrowserFromTheFlagOrAnyValueOfItsVariable) {
  // One empty list serves several calls, because gathering only takes arguments out and never adds
  // any.
  std::vector<std::string> none;
  EXPECT_FALSE(gather_overrides(none, lookup({}))->no_browser);
  // The presence of the variable decides, not its text, so even "0" and "false" turn the browser
  // off.
  for (auto value : {"", "0", "false"}) EXPECT_TRUE(gather_overrides(none, lookup({{"KESTU_NO_BROWSER", value}}))->no_browser);
  std::vector<std::string> flag{"--no-browser"};
  EXPECT_TRUE(gather_overrides(flag, lookup({}))->no_browser);
  // A variable that is not Unicode text counts as unset; an empty one as set.
  EXPECT_FALSE(gather_overrides(none, lookup({{"KESTU_PORT", "\xff"}}))->overrides.port);
  EXPECT_EQ(gather_overrides(none, lookup({{"KESTU_DATA", ""}}))->overrides.data, fs::path(""));
}

// ---------------------------------------------------------------------------------------
// Precedence

TEST(ResolveSettings, FlagOverVariableOverFileOverDefault) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string file;  // settings text; "-" for no file loaded
    std::uint16_t port;
    std::string bind;
    // A relative folder from the file or the default counts from the folder of the settings file,
    // but one from a flag or variable is kept as given. So "saves" in the file becomes
    // "/games/saves", while "--data saves" stays "saves". With no file loaded the default stays
    // plain "data".
    std::string data;
    // The settings that a flag or variable supplied, in the order port, bind, data, whatever order
    // they were given in: the last case passes --data first and still expects "port" first.
    std::vector<std::string> overridden;
  };
  const std::vector<Case> cases{
      {{"--port", "9000"}, {{"KESTU_PORT", "7000"}}, "port = 8000", 9000, "0.0.0.0", "/games/data", {"port"}},
      {{}, {{"KESTU_PORT", "7000"}}, "port = 8000", 7000, "0.0.0.0", "/games/data", {"port"}},
      {{}, {}, "port = 8000", 8000, "0.0.0.0", "/games/data", {}},
      {{}, {}, "", 30080, "0.0.0.0", "/games/data", {}},
      {{"--port=8000"}, {}, "port = 8000", 8000, "0.0.0.0", "/games/data", {"port"}},  // equal still counts
      {{"--bind", "::1"}, {{"KESTU_BIND", "10.0.0.1"}}, "bind = \"127.0.0.1\"", 30080, "::1", "/games/data", {"bind"}},
      {{}, {{"KESTU_BIND", "10.0.0.1"}}, "bind = \"127.0.0.1\"", 30080, "10.0.0.1", "/games/data", {"bind"}},
      {{}, {}, "bind = \"127.0.0.1\"", 30080, "127.0.0.1", "/games/data", {}},
      {{"--data", "saves"}, {{"KESTU_DATA", "/env"}}, "data = \"file\"", 30080, "0.0.0.0", "saves", {"data"}},
      {{}, {{"KESTU_DATA", "/env"}}, "data = \"file\"", 30080, "0.0.0.0", "/env", {"data"}},
      {{}, {}, "data = \"saves\"", 30080, "0.0.0.0", "/games/saves", {}},
      {{}, {}, "data = \"/full/path\"", 30080, "0.0.0.0", "/full/path", {}},
      {{}, {}, "-", 30080, "0.0.0.0", "data", {}},
      {{"--data=d", "--bind=::", "--port=1"}, {}, "", 1, "::", "d", {"port", "bind", "data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} | {}", fmt::join(c.args, " "), c.file));
    auto args = c.args;
    auto gathered = gather_overrides(args, lookup(c.env));
    ASSERT_TRUE(gathered);
    std::optional<ConfigFile> file;
    // No file and an empty file are different things: "-" leaves the optional unset and the data
    // folder is "data", while "" loads a file without keys and the default becomes "/games/data".
    if (c.file != "-") file = load_config(c.file).value();
    auto settings = resolve_settings(gathered->overrides, "/games/kestu.toml", file);
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->bind.to_string(), c.bind);
    EXPECT_EQ(settings->data, fs::path(c.data));
    EXPECT_EQ(settings->overridden, c.overridden);
    // The path is passed in for every case but kept in the result only when a file was loaded. Its
    // presence therefore tells later code whether there is a settings file at all.
    EXPECT_EQ(settings->settings_path.has_value(), c.file != "-");
  }
}

TEST(ResolveSettings, BadBindAddressFromAnySourceAndTheSettingsFolder) {
  SettingsOverrides overrides;
  overrides.bind = "localhost";
  // The address is kept as text until resolution, so a bad one from an override and a bad one from
  // the file fail at the same point with the same wording.
  auto refused = resolve_settings(overrides, "kestu.toml", ConfigFile{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "bad bind address \"localhost\"");
  ConfigFile file;
  file.bind = "example.com";
  EXPECT_EQ(resolve_settings({}, "kestu.toml", file).error().message, "bad bind address \"example.com\"");

  // A settings path without a folder part counts from the working directory.
  auto here = resolve_settings({}, "kestu.toml", ConfigFile{});
  ASSERT_TRUE(here);
  EXPECT_EQ(settings_folder(*here), fs::path("."));
  // Paths compare element by element without being normalised, so "./data" is not equal to the
  // plain "data" that a start without a file gives.
  EXPECT_EQ(here->data, fs::path("./data"));
  // Although the path names /etc, no file was loaded from there, so relative paths must not count
  // from it.
  auto none = resolve_settings({}, "/etc/kestu.toml", std::nullopt);
  EXPECT_EQ(settings_folder(*none), fs::path("."));
  // The last part of the program's path is replaced, so the settings file sits beside the program.
  // An explicit path, as in the last check, wins over this and is not joined to the program's
  // folder.
  EXPECT_EQ(default_config_path({}, fs::path("/opt/kestu/kestu-server")), fs::path("/opt/kestu/kestu.toml"));
  EXPECT_EQ(default_config_path({}, std::nullopt), fs::path("kestu.toml"));
  EXPECT_EQ(default_config_path(SettingsOverrides{.config = "x.toml"}, fs::path("/opt/k")), fs::path("x.toml"));
}

// ---------------------------------------------------------------------------------------
// Reading the settings file

TEST(LoadConfig, ReadsEveryKeyAndLeavesAbsentOnesAbsent) {
  // Loading doesn't fill in defaults. Absent keys must stay absent so that resolve_settings can
  // still tell them from values the file really sets.
  EXPECT_EQ(load_config("").value(), ConfigFile{});
  // The data path is in TOML's single quotes, where backslashes are not escapes, so a Windows path
  // can be typed as it is. The doubled backslash belongs to the C++ literal only.
  auto full = load_config(
      "port = 0\nbind = \"::\"\ndata = 'D:\\Games'\n[https]\nmode = \"files\"\ndomain = \"d\"\nemail = \"e\"\n"
      "cert = \"c\"\nkey = \"k\"\nport = 8443\n");
  ASSERT_TRUE(full) << full.error().message;
  // Zero is a port that was set, not a sign that the key is missing.
  EXPECT_EQ(full->port, 0);
  EXPECT_EQ(full->data, "D:\\Games");
  EXPECT_EQ(full->https, (HttpsFile{"files", "d", "e", "c", "k", 8443}));
  // A bare table header gives a present table with no members, which is not the same as having no
  // table.
  EXPECT_EQ(load_config("[https]\n")->https, HttpsFile{});
  EXPECT_EQ(load_config("fetch_private_addresses = true\n")->fetch_private_addresses, true);
  EXPECT_TRUE(resolve_settings({}, "k.toml", ConfigFile{.fetch_private_addresses = true})->fetch_private_addresses);
  EXPECT_FALSE(resolve_settings({}, "k.toml", ConfigFile{})->fetch_private_addresses);
  // The line break at the front of the searched text keeps the commented form from matching. The
  // [https] behind it pins the order: in TOML a key written after a table header belongs to that
  // table, so this one has to come first.
  EXPECT_NE(render_config(1, "::", "d", {}, true).find("\nfetch_private_addresses = true\n\n[https]"), std::string::npos);
  EXPECT_EQ(load_config(render_config(1, "::", "d", {}, true))->fetch_private_addresses, true);
  // An inline table is read like a [https] section, and an empty mode is kept as an empty text,
  // not dropped.
  EXPECT_EQ(load_config("https = { mode = \"\" }")->https->mode, "");
}

TEST(LoadConfig, RefusalsNameTheSpotAndTheReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. The marker covers the key when the name is unknown and the value when
  // the value is wrong: in "port = 70000" seven characters come before the number, so it starts at
  // column 8 and gets five carets. A number outside the range is an "invalid value"; anything of
  // another kind, 1.5 included, is an "invalid type".
  const std::vector<Case> cases{
      {"Port = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | Port = 1\n  | ^^^^\n"
       "unknown field `Port`, expected one of `port`, `bind`, `data`, `fetch_private_addresses`, `https`"},
      {"fetch_private_addresses = 1\n",
       "TOML parse error at line 1, column 27\n  |\n1 | fetch_private_addresses = 1\n  |                           ^\n"
       "invalid type: integer `1`, expected a boolean"},
      {"bind = \"0.0.0.0\"\nport = \"30080\"\n",
       "TOML parse error at line 2, column 8\n  |\n2 | port = \"30080\"\n  |        ^^^^^^^\n"
       "invalid type: string \"30080\", expected u16"},
      {"port = 70000\n",
       "TOML parse error at line 1, column 8\n  |\n1 | port = 70000\n  |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16"},
      {"port = -1\n",
       "TOML parse error at line 1, column 8\n  |\n1 | port = -1\n  |        ^^\n"
       "invalid value: integer `-1`, expected u16"},
      {"port = 1.5\n",
       "TOML parse error at line 1, column 8\n  |\n1 | port = 1.5\n  |        ^^^\n"
       "invalid type: floating point `1.5`, expected u16"},
      {"data = 5\n",
       "TOML parse error at line 1, column 8\n  |\n1 | data = 5\n  |        ^\n"
       "invalid type: integer `5`, expected a string"},
      {"https = true\n",
       "TOML parse error at line 1, column 9\n  |\n1 | https = true\n  |         ^^^^\n"
       "invalid type: boolean `true`, expected struct HttpsFile"},
      {"[https]\nmode = \"off\"\nhost = \"x\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | host = \"x\"\n  | ^^^^\n"
       "unknown field `host`, expected one of `mode`, `domain`, `email`, `cert`, `key`, `port`"},
      {"[https]\nport = 99999\n",
       "TOML parse error at line 2, column 8\n  |\n2 | port = 99999\n  |        ^^^^^\n"
       "invalid value: integer `99999`, expected u16"},
  };
  for (const auto& c : cases) {
    auto loaded = load_config(c.text);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message, c.message);
  }
}

TEST(LoadConfig, RepeatedKeysAreRefusedByTheTomlLayer) {
  // The spot is in the second occurrence, with a single caret: at the value for a repeated key, at
  // the opening bracket for a repeated table.
  EXPECT_EQ(load_config("port = 1\nport = 2\n").error().message,
            "TOML parse error at line 2, column 8\n  |\n2 | port = 2\n  |        ^\nduplicate key `port`");
  EXPECT_EQ(load_config("[https]\nmode = \"off\"\n[https]\n").error().message,
            "TOML parse error at line 3, column 1\n  |\n3 | [https]\n  | ^\nduplicate key `https`");
}

TEST(LoadConfig, TomlLayerRefusalsKeepTheSameFirstLine) {
  // For syntax errors only the start of the message is fixed; the column and the reason are left
  // open.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"port = \n", "TOML parse error at line 1, column "},
      {"bind = \"unterminated\n", "TOML parse error at line 1, column "},
  };
  for (const auto& [text, first] : cases) {
    auto loaded = load_config(text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().message.starts_with(first)) << loaded.error().message;
    // Four line breaks mean five lines: the position, an empty margin line, the offending line,
    // the marker and the reason. The reason itself must stay on one line.
    EXPECT_EQ(std::count(loaded.error().message.begin(), loaded.error().message.end(), '\n'), 4) << loaded.error().message;
  }
}

// ---------------------------------------------------------------------------------------
// Writing the settings file

constexpr std::string_view first_start_text =
    "# Kestu server settings. Restart Kestu after changing them (the Setup screen's Server section writes\n"
    "# this file too). Command-line flags (--port, --bind, --data) and KESTU_* variables override it.\n"
    "\n"
    "# The port players connect to. Forward it (TCP) on your router for players outside your network.\n"
    "port = 30080\n"
    "\n"
    "# \"0.0.0.0\" listens on every network (your LAN, and the internet through your router);\n"
    "# \"127.0.0.1\" only on this computer.\n"
    "bind = \"0.0.0.0\"\n"
    "\n"
    "# Where worlds, accounts and uploads are kept: relative to this file, or a full path.\n"
    "data = \"data\"\n"
    "\n"
    "# Whether files the AI tools and generators download from web addresses may come from this\n"
    "# computer or your local network. Leave it off unless you know you need it.\n"
    "# fetch_private_addresses = false\n"
    "\n"
    "[https]\n"
    "# \"off\"; \"acme\" for a free Let's Encrypt certificate for `domain` (port 80 or 443 must reach this\n"
    "# computer); or \"files\" for your own `cert` and `key` (PEM files).\n"
    "mode = \"off\"\n"
    "# domain = \"\"\n"
    "# email = \"\"\n"
    "# cert = \"\"\n"
    "# key = \"\"\n"
    "# port = 443\n";

TEST(RenderConfig, FirstStartTextIsTheCommentedDefaults) {
  // The expected text is spelled out in full, so a change to the template has to be made in both
  // places. Absent members appear as commented defaults, except `mode`, which is written as a live
  // "off".
  EXPECT_EQ(render_config(30080, "0.0.0.0", "data", HttpsFile{}), first_start_text);
  // A member that is set replaces its commented line in the same place, and the others stay
  // commented around it.
  auto acme = render_config(30080, "0.0.0.0", "data", HttpsFile{"acme", "play.example.org", "gm@example.org", {}, {}, {}});
  EXPECT_NE(acme.find("mode = \"acme\"\ndomain = \"play.example.org\"\nemail = \"gm@example.org\"\n# cert = \"\"\n"
                      "# key = \"\"\n# port = 443\n"),
            std::string::npos);
  EXPECT_TRUE(render_config(1, "::", "d", HttpsFile{.port = 8443}).ends_with("# key = \"\"\nport = 8443\n"));
  // An empty mode is written back as it is; only an absent one turns into "off".
  EXPECT_NE(render_config(1, "::", "d", HttpsFile{.mode = ""}).find("mode = \"\"\n"), std::string::npos);
}

// Values that need quoting come back unchanged through our reader and through Python's
// tomllib, an independent TOML reader.
TEST(RenderConfig, AwkwardValuesReadBackExactly) {
  // These hold what a quoted TOML string can't carry unescaped: double quotes, backslashes, line
  // breaks and control characters, among them 0x7f, which lies above the printable ASCII range.
  HttpsFile https{"files", "a\"quoted\"domain", "tab\there", "C:\\Users\\Gm\\cert.pem", "line\nbreak\rreturn\x01\x1f\x7f",
                  443};
  const std::string bind = "::1";
  const std::string data = "D:\\Spiele\\Kestu Welten\\ünïcødé ✓ \\\\server\\share";
  std::string text = render_config(8080, bind, data, https);

  auto ours = load_config(text);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->port, 8080);
  EXPECT_EQ(ours->bind, bind);
  EXPECT_EQ(ours->data, data);
  EXPECT_EQ(ours->https, https);

  test_support::ScratchFolder scratch{"config"};
  const fs::path& folder = scratch.path;
  auto file = folder / "kestu.toml";
  std::ofstream(file, std::ios::binary) << text;
  auto script = folder / "read.py";
  // The script prints JSON with non-ASCII characters escaped, so the accented letters and the
  // check mark don't depend on the output encoding Python picks.
  std::ofstream(script) << "import json, sys, tomllib\n"
                           "with open(sys.argv[1], 'rb') as f:\n"
                           "    doc = tomllib.load(f)\n"
                           "sys.stdout.write(json.dumps(doc, sort_keys=True, ensure_ascii=True))\n";
  // Needs a python3 that has tomllib, which is in the standard library from 3.11 on. The single
  // quotes keep the shell from splitting the two paths.
  auto command = fmt::format("python3 '{}' '{}'", script.string(), file.string());
  const auto [output, exit_code] = kestu::test_support::run_shell(command);
  ASSERT_EQ(exit_code, 0) << output;

  auto parsed = json::parse(output);
  ASSERT_TRUE(parsed) << output;
  const json::Value& doc = *parsed;
  EXPECT_EQ(doc["port"].get<int>(), 8080);
  EXPECT_EQ(doc["bind"].get<std::string>(), bind);
  EXPECT_EQ(doc["data"].get<std::string>(), data);
  EXPECT_EQ(doc["https"]["mode"].get<std::string>(), "files");
  EXPECT_EQ(doc["https"]["domain"].get<std::string>(), *https.domain);
  EXPECT_EQ(doc["https"]["email"].get<std::string>(), *https.email);
  EXPECT_EQ(doc["https"]["cert"].get<std::string>(), *https.cert);
  EXPECT_EQ(doc["https"]["key"].get<std::string>(), *https.key);
  EXPECT_EQ(doc["https"]["port"].get<int>(), 443);
}

// The order of the members matters: `folder` is initialised from `scratch`, and members are
// initialised in the order they are declared. GoogleTest builds a new fixture object for each
// test.
struct SettingsFileTest : ::testing::Test {
  test_support::ScratchFolder scratch{"config"};
  fs::path folder = scratch.path;
};

TEST_F(SettingsFileTest, MissingFileIsWrittenWithTheDefaultsAndLoaded) {
  auto file = folder / "kestu.toml";
  auto loaded = load_or_create_settings_file(file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // There are two layers to look through: the outer result says whether start-up may go on, the
  // inner optional whether there is a settings file.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, load_config(first_start_text).value());
  EXPECT_EQ(read_file(file), first_start_text);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // An existing file is read, not replaced by the defaults: the port is 9 and not 30080.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "port = 9\n";
  EXPECT_EQ(load_or_create_settings_file(file).value()->port, 9);
}

TEST_F(SettingsFileTest, UnwritableFolderRunsOnTheDefaults) {
  // The parent folder doesn't exist, so the defaults can't be written. That counts as a success
  // without a file, not as a failure.
  auto loaded = load_or_create_settings_file(folder / "missing" / "kestu.toml");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  std::vector<std::string> args;
  auto startup = load_startup_settings(args, lookup({{"KESTU_CONFIG", (folder / "missing" / "kestu.toml").string()}}),
                                       std::nullopt);
  ASSERT_TRUE(startup) << startup.error().message;
  // Without a settings path the data folder is not joined to anything, so it stays "data" and
  // counts from the working directory.
  EXPECT_FALSE(startup->settings.settings_path);
  EXPECT_EQ(startup->settings.data, fs::path("data"));
  EXPECT_EQ(startup->settings.port, 30080);
}

TEST_F(SettingsFileTest, UnreadableOrBrokenFileIsFatalAndNamesThePath) {
  auto file = folder / "kestu.toml";
  std::ofstream(file, std::ios::binary) << "port = \"x\"\n";
  // A bad value is refused for its content; a file the disk won't give is a storage failure,
  // the step and the file in its cause.
  auto broken = load_or_create_settings_file(file);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with(file.string() + ": TOML parse error at line 1, column 8\n")) << broken.error().message;
  EXPECT_EQ(broken.error().kind, ErrorKind::refusal);

  // The byte 0xff can't occur in UTF-8. The message has the path and the reason but no TOML
  // position.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "data = \"\xff\"\n";
  auto not_text = load_or_create_settings_file(file);
  EXPECT_EQ(not_text.error().message, file.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(not_text.error().kind, ErrorKind::refusal);

  auto folder_named_like_it = folder / "dir.toml";
  // A folder of that name exists, so this is not the missing-file case that writes the defaults;
  // it fails when it is read. The message names the path, and the cause also names the step.
  fs::create_directory(folder_named_like_it);
  auto unreadable = load_or_create_settings_file(folder_named_like_it);
  EXPECT_EQ(unreadable.error().message, folder_named_like_it.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(unreadable.error().kind, ErrorKind::storage);
  EXPECT_EQ(unreadable.error().cause, "reading " + folder_named_like_it.string() + ": Is a directory (os error 21)");

  // A path through a plain file fails at the first look, as a storage failure too.
  auto through_file = file / "kestu.toml";
  auto looked = load_or_create_settings_file(through_file);
  EXPECT_EQ(looked.error().message, through_file.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(looked.error().kind, ErrorKind::storage);
}

TEST_F(SettingsFileTest, RewriteReplacesTheWholeFile) {
  auto file = folder / "kestu.toml";
  // The file is rendered from values alone, so comments someone added by hand are lost when it is
  // rewritten.
  std::ofstream(file) << "# my own notes\nport = 1\n";
  ASSERT_TRUE(write_settings_file(file, render_config(2, "::", "d", {})));
  EXPECT_EQ(load_config(read_file(file))->port, 2);
  EXPECT_EQ(read_file(file).find("my own notes"), std::string::npos);
  // One entry in the folder shows that the temporary file is gone after the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The message here is only the system's text; the path is found in the cause. This differs from
  // the loading functions, which put the path in front of the message.
  auto failed = write_settings_file(folder / "no" / "kestu.toml", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(failed.error().kind, ErrorKind::storage);
  EXPECT_EQ(failed.error().cause,
            "writing " + (folder / "no" / "kestu.toml").string() + ": No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------
// HTTPS

TEST(CheckHttpsSettings, ModesAndTheirNeeds) {
  // "/games" stands for the settings file's folder, from which relative certificate and key paths
  // count.
  auto check = [](HttpsFile https) { return check_https_settings(https, "/games"); };
  EXPECT_EQ(check({}).value(), std::nullopt);
  EXPECT_EQ(check({.mode = ""}).value(), std::nullopt);
  // With the mode off the other members are not checked, so a leftover domain does no harm.
  EXPECT_EQ(check({.mode = "off", .domain = "x"}).value(), std::nullopt);

  const std::string needs_domain =
      "[https] mode \"acme\" needs `domain`, the name players will use (e.g. table.example.com)";
  EXPECT_EQ(check({.mode = "acme"}).error().message, needs_domain);
  // The name is trimmed before it is judged, and "localhost" gets the same refusal as no name at
  // all.
  EXPECT_EQ(check({.mode = "acme", .domain = "  localhost  "}).error().message, needs_domain);
  // An e-mail text that isn't an address is dropped without a refusal, since the address is
  // optional in the plan. With no port given, 443 is used.
  EXPECT_EQ(check({.mode = "acme", .domain = " play.example.org ", .email = "not-an-address"}).value(),
            HttpsPlan(AcmePlan{"play.example.org", std::nullopt, 443}));
  EXPECT_EQ(check({.mode = "acme", .domain = "a.b", .email = " gm@a.b ", .port = 8443}).value(),
            HttpsPlan(AcmePlan{"a.b", "gm@a.b", 8443}));

  const std::string needs_files = "[https] mode \"files\" needs `cert` and `key` (PEM files)";
  // One of the two files is not enough. In the next check the relative "c.pem" is joined to the
  // folder while the absolute key path is kept.
  EXPECT_EQ(check({.mode = "files", .cert = "c.pem"}).error().message, needs_files);
  EXPECT_EQ(check({.mode = "files", .cert = "c.pem", .key = "/etc/k.pem"}).value(),
            HttpsPlan(FilesPlan{"/games/c.pem", "/etc/k.pem", 443}));
  EXPECT_TRUE(check({.mode = "files", .cert = "", .key = ""}));  // empty texts count as present

  // Modes are matched with their case, and the message quotes the text as it was given.
  EXPECT_EQ(check({.mode = "ACME"}).error().message, "[https] mode \"ACME\" isn't \"off\", \"acme\" or \"files\"");
}

TEST(ReadHttpsFile, JsonFormRefusesUnknownAndRepeatedMembers) {
  // The null domain must come out as absent: the expected value below doesn't set it.
  auto value = json::parse(R"({"mode":"acme","domain":null,"port":8443})").value();
  auto read = read_https_file(value);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (HttpsFile{.mode = "acme", .port = 8443}));

  // The reasons have the same wording as those for the settings file, but without the position
  // lines, as there is no TOML text to point into.
  EXPECT_EQ(read_https_file(json::parse(R"({"host":"x"})").value()).error().message,
            "unknown field `host`, expected one of `mode`, `domain`, `email`, `cert`, `key`, `port`");
  EXPECT_EQ(read_https_file(json::parse(R"({"port":70000})").value()).error().message,
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_https_file(json::parse(R"({"cert":5})").value()).error().message,
            "invalid type: integer `5`, expected a string");
  // This reads from the text itself and not from a value parsed beforehand. The second `mode` is
  // refused; it doesn't quietly win over the first.
  auto repeated = json::read_text<HttpsFile>(R"({"mode":"off","mode":"acme"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `mode`");
  // Absent members are left out and not written as null, and the rest keep the fixed order of the
  // fields.
  EXPECT_EQ(json::to_text(HttpsFile{.mode = "files", .port = 1}), R"({"mode":"files","port":1})");
}

}  // namespace
}  // namespace kestu::server
