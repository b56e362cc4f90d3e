/*
 * Tests the three map checks by their exact messages. Small inputs go through run_table as JSON
 * text, while the limits are tested with built values, at the limit and just past it. Several
 * inputs break two rules at once, so that the message shows which rule is applied first. Changing
 * a message, a limit or the order of the checks therefore means changing the expectations here.
 */
#include "shared/entry_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;

// "" means accepted.
using test_support::outcome;

using Check = std::expected<void, std::string> (*)(const json::Value*);

// `input` is JSON text, and `expected` is the whole message, not a part of it.
struct Case {
  const char* input;
  const char* expected;
};

// Runs every case even after one fails, and prints the input so the failing row can be found. The
// parsed value has a name because the checks take a pointer.
void run_table(Check check, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    json::Value value = parse(c.input);
    EXPECT_EQ(outcome(check(&value)), c.expected) << c.input;
  }
}

// An object with `count` members named k0, k1, ... whose values come from `value_of`.
template <typename Make>
json::Value object_of(std::size_t count, Make value_of) {
  json::Value object = json::Value::object();
  // These names are valid block ids and user ids as well as field keys, so a refusal comes from
  // the count or from the values, not from the names.
  for (std::size_t i = 0; i < count; ++i) object["k" + std::to_string(i)] = value_of(i);
  return object;
}

// A list of valid user ids (at most 100) whose compact text is exactly `bytes` long.
json::Value ids_of_size(std::size_t bytes) {
  // Fills the list with 60-character ids and lets the last one take up the rest. For 6000 bytes,
  // 5998 remain inside the brackets; the first id takes 62 and 94 more take 63 each, which leaves
  // 14: a comma, two quotes and an id of 11 characters. That makes 96 ids.
  json::Value ids = json::Value::array();
  std::size_t remaining = bytes - 2;                       // the brackets
  auto separator = [&] { return ids.empty() ? 2u : 3u; };  // quotes, and a comma after the first
  // After a comma and two quotes, 67 bytes leave 64 for the last id, the longest that is valid.
  // Stopping later would leave too little room: a pass at 68 or more still leaves at least 5.
  while (remaining > 67) {
    remaining -= 60 + separator();
    ids.push_back(std::string(60, 'u'));
  }
  ids.push_back(std::string(remaining - separator(), 'v'));
  // With more ids the user limit would refuse the list before its size was measured.
  EXPECT_LE(ids.size(), 100u);
  return ids;
}

// Written out again because the constant in entry_checks.cpp is in an unnamed namespace and can't
// be reached from here.
constexpr const char* reveal_form = R"(a reveal is a list of user ids or "all")";

TEST(EntryChecks, AbsentMembersPass) {
  // A null pointer means the member is absent. That differs from a JSON null, which the reveals
  // and codes tables below expect to be refused.
  EXPECT_TRUE(check_entry_fields(nullptr));
  EXPECT_TRUE(check_reveals(nullptr));
  EXPECT_TRUE(check_coded_blocks(nullptr));
}

// Field values may be any JSON, nested or null; only their keys, count and total size are limited.
TEST(EntryChecks, FieldValues) {
  run_table(check_entry_fields,
            {
                {"{}", ""},
                {R"({"hp": 3, "notes": {"deep": [1, null]}})", ""},
                // Not an object: the entry record has refused it already on the real road.
                {"[1, 2]", ""},
                {R"({"": 1})", "field key too long or empty: "},
                {R"({"ok": 1, "": 2})", "field key too long or empty: "},
            });
}

TEST(EntryChecks, FieldKeyLengthCountsBytesAndShowsSeventyCharacters) {
  json::Value fields = json::Value::object();
  fields[std::string(64, 'a')] = 1;
  // 64 bytes is the longest key that passes.
  EXPECT_TRUE(check_entry_fields(&fields));

  // The valid 64-byte key stays in the object, so the message must name the second key.
  fields[std::string(65, 'b')] = 1;
  EXPECT_EQ(outcome(check_entry_fields(&fields)),
            "field key too long or empty: " + std::string(65, 'b'));

  // 33 two-byte characters are 66 bytes: too long, shown whole (under 70 characters).
  std::string umlauts;
  for (int i = 0; i < 33; ++i) umlauts += "ü";
  json::Value wide = json::Value::object();
  wide[umlauts] = 1;
  EXPECT_EQ(outcome(check_entry_fields(&wide)), "field key too long or empty: " + umlauts);

  // A long key is cut to 70 characters, not 70 bytes.
  std::string long_key;
  for (int i = 0; i < 100; ++i) long_key += "é";
  json::Value cut = json::Value::object();
  cut[long_key] = 1;
  // Each "é" is two bytes, so 70 characters are the first 140 bytes of the key.
  EXPECT_EQ(outcome(check_entry_fields(&cut)),
            "field key too long or empty: " + long_key.substr(0, 140));
}

TEST(EntryChecks, FieldCountComesBeforeKeys) {
  json::Value fields = object_of(200, [](std::size_t) { return 1; });
  EXPECT_TRUE(check_entry_fields(&fields));
  fields[""] = 1;  // 201 members, one of them with a bad key
  // The empty key would be refused by itself, so this message shows that the count is checked
  // first.
  EXPECT_EQ(outcome(check_entry_fields(&fields)), "an entry has at most 200 field values");
}

TEST(EntryChecks, FieldSizeLimitIsCompactBytes) {
  // {"k":"..."} is 8 bytes around the text; a newline is written as two bytes.
  json::Value fields = {{"k", std::string(65536 - 8 - 2, 'x') + "\n"}};
  // Makes sure the sum above is right: 65,526 x's, two bytes for the escaped newline and 8 around
  // them.
  EXPECT_EQ(json::write(fields).size(), 65536u);
  EXPECT_TRUE(check_entry_fields(&fields));
  // One more x gives 65,537 bytes, the smallest size that is refused.
  fields["k"] = std::string(65536 - 8 - 1, 'x') + "\n";
  EXPECT_EQ(outcome(check_entry_fields(&fields)), "an entry's fields are limited to 64 KB");
}

// Covers the shape of the map, each kind of value and the ids. "all" is matched exactly, so "All"
// is refused, while an empty list passes. In the last row "a a" is reported although "b" is
// written first and has a bad value, because members are visited in name order.
TEST(EntryChecks, Reveals) {
  run_table(check_reveals, {
                               {"{}", ""},
                               {"null", "reveals must be an object"},
                               {"[]", "reveals must be an object"},
                               {R"({"intro": "all"})", ""},
                               {R"({"intro": "All"})", reveal_form},
                               {R"({"intro": []})", ""},
                               {R"({"a-b_C9": ["u1", "User_2"]})", ""},
                               {R"({"intro": null})", reveal_form},
                               {R"({"intro": true})", reveal_form},
                               {R"({"intro": 3})", reveal_form},
                               {R"({"intro": {}})", reveal_form},
                               {R"({"intro": [7]})", "a reveal list holds user ids"},
                               {R"({"intro": ["u.1"]})", "a reveal list holds user ids"},
                               {R"({"intro": [""]})", "a reveal list holds user ids"},
                               {R"({"has space": "all"})", "not a secret block id: has space"},
                               {R"({"dot.ted": "all"})", "not a secret block id: dot.ted"},
                               {R"({"": "all"})", "not a secret block id: "},
                               // The first bad block in name order is named.
                               {R"({"z z": "all", "a a": "all"})", "not a secret block id: a a"},
                               {R"({"b": "nope", "a a": "all"})", "not a secret block id: a a"},
                           });
}

TEST(EntryChecks, RevealLimits) {
  json::Value reveals = {{std::string(64, 'b'), "all"}};
  EXPECT_TRUE(check_reveals(&reveals));
  reveals = {{std::string(65, 'b'), "all"}};
  // At 65 characters the id is one too long but still under the 70 that a message shows, so it
  // appears whole.
  EXPECT_EQ(outcome(check_reveals(&reveals)), "not a secret block id: " + std::string(65, 'b'));

  json::Value users = json::Value::array();
  for (int i = 0; i < 100; ++i) users.push_back("u" + std::to_string(i));
  reveals = {{"intro", users}};
  EXPECT_TRUE(check_reveals(&reveals));
  reveals["intro"].push_back("bad id");  // 101 users, one of them bad: the count is named
  EXPECT_EQ(outcome(check_reveals(&reveals)), "a secret block is revealed to at most 100 users");

  reveals = object_of(500, [](std::size_t) { return "all"; });
  EXPECT_TRUE(check_reveals(&reveals));
  // The 501st block also has a bad id, yet the count is what gets reported.
  reveals["bad id"] = "all";
  EXPECT_EQ(outcome(check_reveals(&reveals)), "an entry reveals at most 500 secret blocks");
}

TEST(EntryChecks, RevealSizeLimit) {
  // 500 blocks of 100 user ids each: within the counts but far over 64 KB.
  json::Value users = json::Value::array();
  for (int i = 0; i < 100; ++i) users.push_back("user" + std::to_string(i));
  // Each list is 891 bytes as compact text, so 500 of them come to more than 445,000 bytes.
  json::Value reveals = object_of(500, [&](std::size_t) { return users; });
  EXPECT_EQ(outcome(check_reveals(&reveals)), "an entry's reveals are limited to 64 KB");

  // Eleven blocks whose lists add up to exactly 65,536 bytes pass; one byte more fails.
  reveals = json::Value::object();
  for (int i = 0; i < 10; ++i) reveals["b" + std::to_string(i)] = ids_of_size(6000);
  // {} + ten members "bN":[...] of 5 + 6000 bytes + nine commas, then ,"c":[...]
  std::size_t last = 65536 - (2 + 10 * 6005 + 9) - 1 - 4;
  // `last` is 5470 here: the first ten members with their braces and commas take 60,061 bytes, and
  // the comma, key and colon of "c" take 5 more.
  reveals["c"] = ids_of_size(last);
  // Stops the test if the sum is off, since the two checks at the limit would then prove nothing.
  ASSERT_EQ(json::compact_size(reveals), 65536u);
  EXPECT_TRUE(check_reveals(&reveals));
  reveals["c"] = ids_of_size(last + 1);
  EXPECT_EQ(outcome(check_reveals(&reveals)), "an entry's reveals are limited to 64 KB");
}

// A progress may leave out either map and may hold other members, such as "other". `users` takes
// fractions from 0 to 100, while `tried` takes negative numbers too. A number written as a string
// is refused, and so is a boolean.
TEST(EntryChecks, CodedBlocks) {
  run_table(
      check_coded_blocks,
      {
          {"{}", ""},
          {"null", "codes must be an object"},
          {"5", "codes must be an object"},
          {R"({"c1": {}})", ""},
          {R"({"c1": {"users": {"u1": 100}}})", ""},
          {R"({"c1": {"users": {"u1": 0, "u2": 99.5}, "tried": {"u1": -7.5}, "other": "x"}})", ""},
          {R"({"c1": {"users": {"u1": 100.5}}})", "a coded block's users isn't valid"},
          {R"({"c1": {"users": {"u1": -1}}})", "a coded block's users isn't valid"},
          {R"({"c1": {"users": {"u1": "50"}}})", "a coded block's users isn't valid"},
          {R"({"c1": {"users": {"u 1": 50}}})", "a coded block's users isn't valid"},
          {R"({"c1": {"users": []}})", "a coded block's users is an object"},
          {R"({"c1": {"users": null}})", "a coded block's users is an object"},
          {R"({"c1": {"tried": 3}})", "a coded block's tried is an object"},
          {R"({"c1": {"tried": {"u1": true}}})", "a coded block's tried isn't valid"},
          {R"({"c1": {"tried": {"u.1": 2}}})", "a coded block's tried isn't valid"},
          // users is checked before tried
          {R"({"c1": {"tried": 3, "users": {"u1": 101}}})", "a coded block's users isn't valid"},
          {R"({"c1": []})", "a coded block's progress is an object"},
          {R"({"c1": null})", "a coded block's progress is an object"},
          {R"({"c.1": {}})", "not a coded block id: c.1"},
          {R"({"zz z": {}, "aa a": {}})", "not a coded block id: aa a"},
      });
}

TEST(EntryChecks, CodedBlockLimits) {
  json::Value codes = object_of(500, [](std::size_t) { return json::Value::object(); });
  EXPECT_TRUE(check_coded_blocks(&codes));
  codes["bad id"] = json::Value::object();  // 501 blocks: counted before ids are looked at
  EXPECT_EQ(outcome(check_coded_blocks(&codes)), "an entry has at most 500 coded blocks");

  json::Value users = object_of(100, [](std::size_t) { return 50; });
  codes = {{"c1", {{"users", users}, {"tried", users}}}};
  // Both maps hold exactly 100 users, the most that passes.
  EXPECT_TRUE(check_coded_blocks(&codes));
  // The id and the number are both valid, so only the count of 101 can cause the refusal.
  codes["c1"]["tried"]["k_extra"] = 1;
  EXPECT_EQ(outcome(check_coded_blocks(&codes)), "a coded block's tried isn't valid");
  // Now both maps are over the limit, and `users` is the one reported.
  codes["c1"]["users"]["k_extra"] = 1;
  EXPECT_EQ(outcome(check_coded_blocks(&codes)), "a coded block's users isn't valid");
}

}  // namespace
}  // namespace kestu::shared
