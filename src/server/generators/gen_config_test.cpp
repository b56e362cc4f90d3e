// The generator configuration: reading rules, writer, view, the save's rules (ids, addresses,
// header carry-over, header checks, tools) and header values at rest.
#include "server/generators/gen_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/generators/gen_admin.hpp"
#include "server/generators/gen_secrets.hpp"
#include "server/generators/header_rules.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

// The table holds texts for the reader, each with the start of the expected message or nullptr
// when the text must read. Matching only the start leaves the rest of the message free to change.
TEST(GenConfigText, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // start of the reader's message, or nullptr when it reads
  };
  // Unknown members such as "note" are skipped. Null is accepted for "image" and "header_value",
  // which may be absent, but refused for "servers", "extra" and "header_name", which have a plain
  // empty default instead. A known member given twice is an error, while a key repeated inside
  // "extra" is not. Text after the closing brace and a top-level value that isn't an object are
  // refused too.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"servers":[{"id":"a","name":"A","url":"https://x","note":{"any":1}}],"image":null})", nullptr},
      {R"({"servers":[{"id":"a","name":"A","url":"u","header_value":null}]})", nullptr},
      {R"({"image":{"server":"a","tool":"t","prompt_arg":"p","extra":{"k":1,"k":2}}})", nullptr},
      {R"({"servers":[],"servers":[]})", "duplicate field `servers`"},
      {R"({"servers":[{"id":"a","id":"b","name":"A","url":"u"}]})", "duplicate field `id`"},
      {R"({"servers":[{"id":"a","name":"A"}]})", "missing field `url`"},
      {R"({"image":{"server":"a","tool":"t"}})", "missing field `prompt_arg`"},
      {R"({"servers":null})", "invalid type: unit value, expected a sequence"},
      {R"({"servers":["x"]})", "invalid type: string \"x\", expected struct GenServer"},
      {R"({"image":{"server":"a","tool":"t","prompt_arg":"p","extra":null}})", "invalid type: unit value, expected a map"},
      {R"({"servers":[{"id":"a","name":"A","url":"u","header_name":null}]})", "invalid type: unit value, expected a string"},
      {R"({"servers":[{"id":"a","name":"A","url":"u","has_header":"yes"}]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"servers":[{"id":"a","name":"A","url":"u","header_value":5}]})", "invalid type: integer `5`, expected a string"},
      {"{} x", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct GenConfig"},
  };
  for (const Case& c : cases) {
    auto config = read_gen_config_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(config) << c.text << ": " << config.error().message;
    } else {
      // The check has to end the test here, because asking a successful result for its error on
      // the next line would be undefined.
      ASSERT_FALSE(config) << c.text;
      EXPECT_TRUE(config.error().message.starts_with(c.error)) << c.text << ": " << config.error().message;
    }
  }
  // With "k" given as 1 and then 2, the map keeps the later value, so extra reads back as 2.
  auto kept_later = read_gen_config_text(R"({"image":{"server":"a","tool":"t","prompt_arg":"p","extra":{"k":1,"k":2}}})");
  EXPECT_EQ(kept_later->image->extra.at("k"), 2);
}

TEST(GenConfigText, WriterOrderAndView) {
  // The members come in shuffled order, with an unknown "note" and several left out, so the output
  // below shows the writer's own order and defaults rather than an echo of the input.
  auto config = read_gen_config_text(
      R"({"model":null,"servers":[{"url":"https://g","name":"G","id":"s1","header_value":"","note":1},)"
      R"({"id":"s2","name":"H","url":"http://h","header_name":"X-Key","header_value":"k","has_header":false}],)"
      R"("image":{"extra":{"b":1,"a":[true]},"prompt_arg":"prompt","tool":"paint","server":"s1"}})");
  ASSERT_TRUE(config) << config.error().message;
  // Writing follows the order of the record descriptions, sorts the keys of "extra" (b, a becomes
  // a, b), drops "note" and fills in an empty header_name and a false has_header. An empty
  // header_value is still written, since only an absent one is omitted.
  EXPECT_EQ(write_gen_config_text(*config),
            R"({"servers":[{"id":"s1","name":"G","url":"https://g","header_name":"","header_value":"","has_header":false},)"
            R"({"id":"s2","name":"H","url":"http://h","header_name":"X-Key","header_value":"k","has_header":false}],)"
            R"("image":{"server":"s1","tool":"paint","prompt_arg":"prompt","extra":{"a":[true],"b":1}},"model":null})");
  // The view leaves header_value out altogether and works out has_header from the stored value: s1
  // has an empty value and gives false, s2 has "k" and gives true although its own text said
  // false.
  EXPECT_EQ(write_gen_config_text(gen_config_view(*config)),
            R"({"servers":[{"id":"s1","name":"G","url":"https://g","header_name":"","has_header":false},)"
            R"({"id":"s2","name":"H","url":"http://h","header_name":"X-Key","has_header":true}],)"
            R"("image":{"server":"s1","tool":"paint","prompt_arg":"prompt","extra":{"a":[true],"b":1}},"model":null})");
  // An empty configuration still writes all three members, with null for the tools that aren't set
  // up.
  EXPECT_EQ(write_gen_config_text(GenConfig{}), R"({"servers":[],"image":null,"model":null})");
}

TEST(GenConfigText, HeaderSent) {
  // The name is only blanks and has_header is false, yet a header comes out: the value alone
  // decides whether one is sent, and a blank name falls back to Authorization.
  GenServer server{"a", "A", "https://x", "  ", std::string("Bearer k"), false};
  auto header = gen_header_of(server);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "Authorization");
  EXPECT_EQ(header->value, "Bearer k");
  // Blanks around a given name are trimmed before it is used.
  server.header_name = " X-Api-Key ";
  EXPECT_EQ(gen_header_of(server)->name, "X-Api-Key");
  // An empty value counts as no header, just like an absent one, even though the name is still
  // set.
  server.header_value = "";
  EXPECT_FALSE(gen_header_of(server));
}

// A save's outcome: the error text, or per server "id:value-or-none".
std::string save(std::string_view body_text, std::string_view stored_text, std::vector<bool> private_hosts = {}) {
  // Both texts go through the real reader, so the cases exercise absent and null members exactly
  // as a request would bring them.
  auto body = read_gen_config_text(body_text);
  auto stored = read_gen_config_text(stored_text);
  EXPECT_TRUE(body && stored);
  auto saved = prepare_gen_config(*body, *stored, private_hosts);
  if (!saved) return "error:" + saved.error().message;
  std::string out;
  // New ids are random, so a 16-character id is shown as "NEW" and an unexpected one as "?". An
  // absent value prints as "none" and an empty one as nothing, which keeps "s1:none" and "s2:"
  // apart.
  for (const GenServer& server : saved->servers) {
    if (!out.empty()) out += ' ';
    out += (server.id == "s1" || server.id == "s2" ? server.id : std::string(server.id.size() == 16 ? "NEW" : "?")) + ":" +
           server.header_value.value_or("none");
  }
  return out;
}

TEST(GenConfigSave, IdsAddressesCarryOverAndTools) {
  // s1 has a header value to carry over, and s2 has one that is present but empty.
  const std::string stored =
      R"({"servers":[{"id":"s1","name":"A","url":"https://a","header_value":"old"},{"id":"s2","name":"B","url":"https://b","header_value":""}]})";
  // Builds one server's JSON; `extra` is pasted in after the address, so it must begin with a
  // comma when it isn't empty.
  auto server = [](std::string id, std::string extra = "", std::string url = "https://a") {
    return R"({"id":")" + id + R"(","name":"N","url":")" + url + "\"" + extra + "}";
  };
  struct Case {
    std::string body;
    std::string expected;
  };
  // A stored value is carried over when the id matches, has_header is true and the body's value is
  // absent or empty, so s1 with "" and true gives "s1:old". A new value wins even with has_header
  // false, and a missing has_header counts as false. A blank id gets a new id and has nothing to
  // carry over. An id listed twice carries the value over for both entries. The scheme is matched
  // in lower case only, tools are looked up by id in the submitted list, not by name or in the
  // stored list, and the address error comes before the tool error.
  const Case cases[] = {
      {R"({"servers":[)" + server("") + "]}", "NEW:none"},
      {R"({"servers":[)" + server("s1", R"(,"has_header":true)") + "]}", "s1:old"},
      {R"({"servers":[)" + server("s1", R"(,"has_header":false)") + "]}", "s1:none"},
      {R"({"servers":[)" + server("s1") + "]}", "s1:none"},
      {R"({"servers":[)" + server("s1", R"(,"header_value":"new","has_header":false)") + "]}", "s1:new"},
      {R"({"servers":[)" + server("", R"(,"has_header":true)") + "]}", "NEW:none"},
      {R"({"servers":[)" + server("s1", R"(,"header_value":"","has_header":true)") + "]}", "s1:old"},
      {R"({"servers":[)" + server("s2", R"(,"has_header":true)") + "]}", "s2:"},
      {R"({"servers":[)" + server("s1", R"(,"has_header":true)") + "," + server("s1", R"(,"has_header":true)") + "]}",
       "s1:old s1:old"},
      {R"({"servers":[)" + server("s1", "", "HTTPS://a") + "]}", "error:a generator's address must start with http:// or https://"},
      {R"({"servers":[)" + server("s1", "", "http://") + "]}", "s1:none"},
      {R"({"servers":[],"image":{"server":"s1","tool":"t","prompt_arg":"p"}})", "error:a tool's server isn't in the list"},
      {R"({"servers":[],"image":null})", ""},
      {R"({"servers":[)" + server("s1") + R"(],"model":{"server":"N","tool":"t","prompt_arg":"p"}})",
       "error:a tool's server isn't in the list"},
      {R"({"servers":[)" + server("") + "," + server("s2", "", "ftp://b") + R"(],"image":{"server":"zz","tool":"t","prompt_arg":"p"}})",
       "error:a generator's address must start with http:// or https://"},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.body, stored), c.expected) << c.body;
}

TEST(GenConfigSave, HeaderChecks) {
  // The body is built as a JSON value and then written, so control characters such as "\r\n" and
  // "\x7f" reach the save as properly escaped text.
  auto body = [](std::string name, std::string value, std::string url = "https://g") {
    json::Value server{{"id", "s1"}, {"name", "G"}, {"url", url}, {"header_name", name}, {"header_value", value}};
    return json::write(json::Value{{"servers", json::Value::array({server})}});
  };
  const std::string not_sendable = "error:a generator's header can't be sent as it is";
  const std::string needs_https = "error:a generator's header is only sent over https://";
  struct Case {
    std::string body;
    std::vector<bool> private_hosts;
    std::string expected;
  };
  const Case cases[] = {
      {body("X-Api-Key", "k"), {}, "s1:k"},
      {body("", "Bearer k\tv"), {}, "s1:Bearer k\tv"},
      {body("Bad Name", "k"), {}, not_sendable},
      {body("X-Key:", "k"), {}, not_sendable},
      {body("content-type", "k"), {}, not_sendable},
      {body("Mcp-Session-Id", "k"), {}, not_sendable},
      {body("HOST", "k"), {}, not_sendable},
      {body("X-Key", "k\r\nX-Other: 1"), {}, not_sendable},
      {body("X-Key", std::string("k\x7f")), {}, not_sendable},
      {body("Bad Name", ""), {}, "s1:none"},  // nothing is sent, so nothing to refuse
      {body("X-Key", "k", "http://gen.example"), {false}, needs_https},
      {body("X-Key", "k", "http://127.0.0.1:9"), {true}, "s1:k"},
      {body("X-Key", "", "http://gen.example"), {false}, "s1:none"},
  };
  // The stored configuration is empty here, so each value in the results comes from the body
  // itself and not from a carry-over.
  for (const Case& c : cases) EXPECT_EQ(save(c.body, "{}", c.private_hosts), c.expected) << c.body;
}

TEST(GenHeaderRules, PrivateAddressesAndHosts) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"10.1.2.3", true},   {"172.16.0.1", true},  {"172.32.0.1", false},
                        {"192.168.1.9", true}, {"169.254.1.1", true}, {"8.8.8.8", false},    {"::1", true},
                        {"[::1]", true},       {"fd00::1", true},      {"fe80::1", true},     {"2001:db8::1", false},
                        {"::ffff:10.0.0.1", true}, {"::ffff:1.1.1.1", false}, {"gen.example", false}};
  for (const Case& c : cases) EXPECT_EQ(is_private_address(c.address), c.is_private) << c.address;
  // The host comes back without brackets, port or path, and with its letters' case kept. An
  // address with no host gives nothing.
  EXPECT_EQ(host_of_url("http://[::1]:8080/mcp"), "::1");
  EXPECT_EQ(host_of_url("http://Gen.Example:1/x"), "Gen.Example");
  EXPECT_FALSE(host_of_url("http://"));
  // Unlike is_private_address, this one also takes names. The .invalid domain is reserved and
  // never resolves, and a name that can't be resolved is not private.
  EXPECT_TRUE(host_is_private("localhost"));
  EXPECT_TRUE(host_is_private("127.0.0.1"));
  EXPECT_FALSE(host_is_private("no-such-host.invalid"));
}

TEST(GenHeaderRules, TheValueIsHiddenInMessages) {
  // The value occurs twice in the message, and both places must be replaced, not just the first.
  GenServer server{"a", "A", "https://x", "", std::string("sk-secret"), true};
  EXPECT_EQ(hide_header_value("500 Internal Server Error bad key sk-secret, sk-secret", server),
            "500 Internal Server Error bad key …, …");
}

TEST(GenSecrets, ValuesAtRest) {
  test_support::ScratchFolder scratch{"gen-secrets"};
  // Loading doesn't create a key: in an empty folder there is none until values are first
  // protected.
  EXPECT_FALSE(load_generator_key(scratch.path));
  auto config = read_gen_config_text(
      R"({"servers":[{"id":"a","name":"A","url":"https://a","header_value":"sk-one"},{"id":"b","name":"B","url":"https://b","header_value":""},)"
      R"({"id":"c","name":"C","url":"https://c","header_value":"plain-from-before"}]})");
  ASSERT_TRUE(config);
  // Protecting works in place, so each part of the test takes a copy and `config` keeps the plain
  // values for comparison.
  GenConfig sealed = *config;
  // The third server is held back so that its value stays plain; it is added again further down.
  sealed.servers.pop_back();
  ASSERT_TRUE(protect_header_values(sealed, scratch.path));
  // The key file must be readable and writable by its owner alone. The mask keeps the permission
  // bits and drops the file type from st_mode.
  struct stat info {};
  ASSERT_EQ(::stat((scratch.path / generator_key_file).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  // An encrypted value is recognised by its prefix and must not contain the plain text. An empty
  // value stays empty, as there is nothing to hide.
  EXPECT_TRUE(sealed.servers[0].header_value->starts_with("enc:v1:"));
  EXPECT_EQ(sealed.servers[0].header_value->find("sk-one"), std::string::npos);
  EXPECT_EQ(sealed.servers[1].header_value, "");

  // Two encryptions of one value differ (a fresh nonce each).
  GenConfig again = *config;
  ASSERT_TRUE(protect_header_values(again, scratch.path));
  EXPECT_NE(again.servers[0].header_value, sealed.servers[0].header_value);

  // The plain value goes back in beside the encrypted ones: a value without the prefix must pass
  // through the reveal unchanged, so older configurations keep working.
  sealed.servers.push_back(config->servers[2]);
  // The copy is taken before the reveal, which overwrites the encrypted text that is to be
  // altered.
  GenConfig tampered = sealed;
  std::string& text = *tampered.servers[0].header_value;
  // Choosing 'B' when the character is already 'A' makes sure that the text really changes.
  text[text.size() - 3] = text[text.size() - 3] == 'A' ? 'B' : 'A';
  reveal_header_values(sealed, scratch.path);
  EXPECT_EQ(sealed.servers[0].header_value, "sk-one");
  EXPECT_EQ(sealed.servers[2].header_value, "plain-from-before");
  reveal_header_values(tampered, scratch.path);
  // An altered value fails to decrypt and becomes absent; it is neither kept as encrypted text nor
  // returned as garbage.
  EXPECT_FALSE(tampered.servers[0].header_value);

  // Without the key file an encrypted value counts as absent.
  GenConfig orphan = again;
  // Revealing must look for the key in the folder again, since a key remembered from the calls
  // above would still decrypt the value.
  std::filesystem::remove(scratch.path / generator_key_file);
  reveal_header_values(orphan, scratch.path);
  EXPECT_FALSE(orphan.servers[0].header_value);
}

}  // namespace
}  // namespace kestu::server
