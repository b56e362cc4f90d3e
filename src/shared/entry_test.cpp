/*
 * Tests check_entry_data and the reading of EntryData beneath it. The first two tests run JSON
 * texts through the whole check and compare the exact message, covering first the top-level
 * members and the order of the checks, then the nested records. The last test reads records
 * directly and looks at the values, including the defaults that absent members keep. Reading
 * errors come from the record reader, so a changed member type or order in entry.hpp shows up
 * here.
 */
#include "shared/entry.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "shared/read_record.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;

// A table row; `data` is the JSON text of a whole entry, even where only one nested member is of
// interest.
struct EntryCase {
  const char* data;
  const char* expected;  // "" means accepted
};

// A null passes for the optional members, such as title and folder, but not for body, fields or
// reveals, which have a default and no empty state. Members the record doesn't know, like "notes",
// are ignored; "codes" is unknown to it as well, so `{"codes": 5}` is read without error and
// refused only by the last check. Rows with two faults show which step comes first.
TEST(EntryData, ReadingAndChecksInOrder) {
  const EntryCase cases[] = {
      {"{}", ""},
      {R"({"title": null, "media": null, "folder": null, "img": null, "actor": null})", ""},
      {R"({"body": null})", "invalid type: unit value, expected struct EntryBody"},
      {R"({"title": 3})", "invalid type: integer `3`, expected struct EntryTitle"},
      {R"({"title": "big"})", R"(invalid type: string "big", expected struct EntryTitle)"},
      {R"({"media": true})", "invalid type: boolean `true`, expected struct EntryMedia"},
      {R"({"fields": null})", "invalid type: unit value, expected a map"},
      {R"({"reveals": []})", "invalid type: sequence, expected a map"},
      {R"({"reveals": null})", "invalid type: unit value, expected a map"},
      {R"({"sort": 1e300})", ""},
      {R"({"sort": -4})", ""},
      {R"({"sort": "3"})", R"(invalid type: string "3", expected f64)"},
      {R"({"inheritAccess": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"revealWhenSeen": false, "inheritAccess": true})", ""},
      {R"({"type": null})", "invalid type: unit value, expected a string"},
      {R"({"notes": "x", "codes": {}})", ""},
      // Reading comes before the checks of the maps; fields before reveals before codes.
      {R"({"sort": "x", "fields": {"": 1}})", R"(invalid type: string "x", expected f64)"},
      {R"({"fields": {"": 1}, "codes": 5})", "field key too long or empty: "},
      {R"({"reveals": {"a": "some"}, "codes": 5})", R"(a reveal is a list of user ids or "all")"},
      {R"({"codes": 5})", "codes must be an object"},
      {R"({"codes": {"c1": {"users": {"u1": 101}}}})", "a coded block's users isn't valid"},
  };
  for (const EntryCase& c : cases) {
    auto checked = check_entry_data(parse(c.data));
    // The error may only be taken from a failed result, so a success is turned into the empty
    // string first.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.data;
  }
}

TEST(EntryData, NestedRecords) {
  const EntryCase cases[] = {
      // body
      {R"({"body": {}})", ""},
      {R"({"body": []})", ""},
      {R"({"body": {"format": "yjs"}})", ""},
      {R"({"body": {"format": "markdown"}})",
       "unknown variant `markdown`, expected `html` or `yjs`"},
      {R"({"body": {"format": {"yjs": null}}})", ""},
      {R"({"body": {"format": {"yjs": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"body": {"format": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"body": {"format": {"html": null, "yjs": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"body": {"format": null}})", "invalid type: unit value, expected string or map"},
      {R"({"body": {"html": null}})", "invalid type: unit value, expected a string"},
      {R"({"body": {"markdown": null, "original": null}})", ""},
      {R"({"body": ["html", "hello", null, "orig"]})", ""},
      {R"({"body": ["html", "hello", null, "orig", 5]})",
       "invalid length 5, expected fewer elements in array"},
      // title
      {R"({"title": {}})", ""},
      {R"({"title": [false]})", ""},
      {R"({"title": {"level": 255}})", ""},
      {R"({"title": {"level": 256}})", "invalid value: integer `256`, expected u8"},
      {R"({"title": {"level": -1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"title": {"level": 2.5}})", "invalid type: floating point `2.5`, expected u8"},
      {R"({"title": {"show": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"title": {"show": null}})", "invalid type: unit value, expected a boolean"},
      {R"({"title": [true, 3, 0]})", "invalid length 3, expected fewer elements in array"},
      // media
      {R"({"media": {}})", "missing field `kind`"},
      {R"({"media": {"kind": "image"}})", ""},
      {R"({"media": {"kind": "audio"}})",
       "unknown variant `audio`, expected one of `image`, `video`, `pdf`"},
      {R"({"media": {"kind": {"pdf": null}}})", ""},
      {R"({"media": {"kind": "video", "video": {"loop": true}}})", ""},
      {R"({"media": {"kind": "video", "src": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"media": []})", "invalid length 0, expected struct EntryMedia with 4 elements"},
      {R"({"media": ["image"]})", ""},
      {R"({"media": ["pdf", "a.pdf", "Map", {"x": 1}, 5]})",
       "invalid length 5, expected fewer elements in array"},
      // A member failure comes before the missing-member check.
      {R"({"media": {"caption": 3}})", "invalid type: integer `3`, expected a string"},
  };
  for (const EntryCase& c : cases) {
    auto checked = check_entry_data(parse(c.data));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.data;
  }
}

TEST(EntryData, ReadValues) {
  // Body and title are given as arrays here and media as an object, so both forms are checked for
  // the values they produce.
  auto entry = read_record<EntryData>(parse(R"({
      "body": ["html", "hello", null, "orig"], "title": [false], "sort": 1e300,
      "media": {"kind": "video", "video": {"loop": true}}, "inheritAccess": true,
      "fields": {"hp": 3}, "reveals": {"intro": "all"}})"));
  // Stops here on a failed read, because the lines below reach into the entry; the message is
  // printed.
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->body.format, BodyFormat::html);
  EXPECT_EQ(entry->body.html, "hello");
  // The null in third place leaves markdown without a value and still uses up its position, so
  // "orig" lands in `original`.
  EXPECT_FALSE(entry->body.markdown.has_value());
  EXPECT_EQ(entry->body.original, "orig");
  ASSERT_TRUE(entry->title.has_value());
  EXPECT_FALSE(entry->title->show);
  // `[false]` sets only `show`; the level keeps its default.
  EXPECT_EQ(entry->title->level, 1);
  EXPECT_EQ(entry->sort, 1e300);
  ASSERT_TRUE(entry->media.has_value());
  EXPECT_EQ(entry->media->kind, MediaKind::video);
  EXPECT_FALSE(entry->media->src.has_value());
  // The video settings are kept as raw JSON, so they are compared by writing them out again.
  EXPECT_EQ(json::write(*entry->media->video), R"({"loop":true})");
  EXPECT_TRUE(entry->inherit_access);
  EXPECT_EQ(entry->fields.size(), 1u);
  EXPECT_EQ(entry->reveals.size(), 1u);

  // An empty object is a valid entry, so what follows are the defaults of the structs.
  auto empty = read_record<EntryData>(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->body.format, BodyFormat::html);
  EXPECT_EQ(empty->body.html, "");
  // An absent title stays without a value; it isn't filled in with a default EntryTitle.
  EXPECT_FALSE(empty->title.has_value() || empty->media.has_value());
  // Read by itself, an empty title does give the defaults: level 1 and shown.
  EXPECT_EQ(read_record<EntryTitle>(parse("{}"))->level, 1);
  EXPECT_TRUE(read_record<EntryTitle>(parse("{}"))->show);
}

}  // namespace
}  // namespace kestu::shared
