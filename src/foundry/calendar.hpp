#pragma once
// A Foundry world's time and calendar: the calendar object a world keeps in its calendar
// document, day counting on it, Simple Calendar configurations turned into it, the world clock
// and calendar setting documents, and Simple Calendar notes turned into dated events.
// Everything here is pure and never fails: what is missing or malformed reads as a default.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundry/report.hpp"
#include "json/json.hpp"
#include "shared/document.hpp"

namespace kestu::foundry {

// A world's settings: setting key to its parsed value, in byte order of the keys.
using FoundrySettings = std::map<std::string, json::Value>;

inline constexpr std::string_view world_clock_id = "WorldClock000000";
inline constexpr std::string_view world_calendar_id = "WorldCalendar000";
inline constexpr std::string_view dnd5e_calendar_note =
    "dnd5e's calendar (Kestu doesn't ship setting calendars; pick or build one under the clock's Calendar…)";

// A JSON number, or a text that parses whole as a floating-point number ("inf" and "nan"
// included); anything else, and nullptr, gives `fallback`.
double lenient_number(const json::Value* value, double fallback = 0);

// Truncation toward zero, saturating at the type's ends; not-a-number gives 0.
std::int64_t whole_signed(double value);
// Truncation toward zero, saturating; negatives and not-a-number give 0.
std::uint64_t whole_unsigned(double value);

bool is_leap_year(const json::Value& calendar, std::int64_t year);
double days_in_year(const json::Value& calendar, std::int64_t year);

// Days from the first day of the calendar's year zero to `day` (from 0) of month `month` (from
// 0) of `year`; negative before year zero. Counted in closed form over the leap rule, so a
// year in the billions costs no more than a year near zero.
double day_number(const json::Value& calendar, std::int64_t year, std::uint64_t month, std::int64_t day);

// A Simple Calendar configuration as a calendar object; nothing when it is not an object or
// has no months.
std::optional<json::Value> convert_simple_calendar(const json::Value& config);

// A setting document with a fixed id, visible to every member.
shared::Document fixed_setting_document(std::string_view id, std::string_view type, json::Value data);

// The world clock from "core.time" and the world calendar from Simple Calendar or any setting
// that holds a calendar object: zero, one or two documents, clock first.
std::vector<shared::Document> import_calendar(const FoundrySettings& settings, ImportReport& report);

// Dates the Simple Calendar notes among the entries: an entry whose data has the type "note"
// and a Simple Calendar start date becomes an "event" whose `fields.date` is the start in world
// seconds. Answers the ids of the entries changed.
std::vector<std::string> import_note_dates(std::vector<shared::Document>& documents, const json::Value& calendar);

}  // namespace kestu::foundry
