/*
 * Builds clock and calendar documents from world settings and turns dated notes into events.
 * import_calendar tries Simple Calendar's settings first, then a calendar object in any other
 * setting. Source fields are read with lenient_number, which also takes numbers written as text.
 * The resulting calendar is the shared format: day_number reads it to place moons, and
 * import_note_dates reads it to turn a date into seconds. Leap years over a span are counted by
 * modular arithmetic instead of year by year, so far-off years cost no more than near ones.
 */
#include "foundry/calendar.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundry/scene_values.hpp"
#include "shared/unicode.hpp"

namespace kestu::foundry {
namespace {

using scene_values::at;
using scene_values::member;
using i128 = __int128;

// Calendar numbers are floating point; one that is not finite is written as null.
json::Value float_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

double strict_number(const json::Value* value, double fallback) { return scene_values::number_or(value, fallback); }

// Only a JSON integer that fits 64 signed bits; 100.0 is not one.
std::optional<std::int64_t> integer_reading(const json::Value* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The JSON library keeps large positive integers as unsigned, and reading one above the signed
  // limit directly would wrap to a negative number.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  return value->get<std::int64_t>();
}

double at_least_one(double value) { return value >= 1 ? value : 1; }  // NaN fails the test too

std::string text_or_empty(const json::Value* value) { return scene_values::text(value).value_or(""); }

// A year is leap when it lies a whole number of intervals after start, unless skip divides it;
// keep restores some of the skipped years. An absent, zero or negative skip or keep switches that
// step off.
struct LeapRule {
  std::int64_t start = 0;
  std::int64_t interval = 0;  // 0 or less: no leap years
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> keep;
};

LeapRule leap_rule(const json::Value& calendar) {
  LeapRule out;
  const json::Value* rule = at(calendar, {"years", "leapYear"});
  // The defaults have interval 0, so a calendar without a rule has no leap years.
  if (!rule) return out;
  out.interval = whole_signed(strict_number(member(*rule, "leapInterval"), 0));
  out.start = whole_signed(strict_number(member(*rule, "leapStart"), 0));
  // Start and interval are cut to whole numbers, but these two are not: a skipEvery of 100.0
  // counts as absent.
  out.skip = integer_reading(member(*rule, "skipEvery"));
  out.keep = integer_reading(member(*rule, "keepEvery"));
  return out;
}

bool is_true(const json::Value* value) { return value && value->is_boolean() && value->get<bool>(); }

bool is_text(const json::Value* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The divisor must not be zero; leap checks each one for being positive first. The sign of the
// value does not matter to a zero remainder.
bool divides(i128 divisor, i128 value) { return value % divisor == 0; }

// With interval 4, skip 100 and keep 400, 1900 is no leap year because 400 does not divide it, and
// 2000 is one. Skip and keep test the year itself, not its distance from start. The wide type
// keeps year - start from overflowing.
bool leap(const LeapRule& rule, i128 year) {
  if (rule.interval <= 0 || year < rule.start || !divides(rule.interval, year - rule.start)) return false;
  if (!rule.skip || *rule.skip <= 0) return true;
  if (!divides(*rule.skip, year)) return true;
  if (!rule.keep || *rule.keep <= 0) return false;
  return divides(*rule.keep, year);
}

// Month lengths in a common and in a leap year, in list order; none when there is no list.
struct MonthLengths {
  // The two lists have the same length, so an index means the same month in both; the totals are
  // their sums.
  std::vector<double> common, leap;
  double common_total = 0, leap_total = 0;
};

MonthLengths month_lengths(const json::Value& calendar) {
  MonthLengths out;
  const json::Value* months = at(calendar, {"months", "values"});
  if (!months || !months->is_array()) return out;
  for (const json::Value& month : *months) {
    double days = strict_number(member(month, "days"), 0);
    // A month without leapDays is equally long in both kinds of year. convert_month relies on this
    // when it leaves the field out.
    double leap_days = strict_number(member(month, "leapDays"), days);
    out.common.push_back(days);
    out.leap.push_back(leap_days);
    out.common_total += days;
    out.leap_total += leap_days;
  }
  return out;
}

i128 floor_div(i128 value, i128 divisor) {  // divisor > 0
  // C++ division rounds towards zero, so an inexact negative quotient has to go one lower: -7 / 4
  // gives -1, and the floor is -2.
  i128 quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

i128 ceil_div(i128 value, i128 divisor) { return -floor_div(-value, divisor); }

// The result is from 0 to divisor - 1 for negative values too: modulo(-7, 4) is -7 + 8 = 1. The
// congruence code depends on that range.
i128 modulo(i128 value, i128 divisor) { return value - floor_div(value, divisor) * divisor; }

i128 gcd(i128 a, i128 b) {
  while (b != 0) {
    i128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// The inverse of `a` modulo `n` (gcd(a, n) = 1, n below 2^63).
i128 inverse(i128 a, i128 n) {
  // Extended Euclid. At each step old_r ≡ old_s·a (mod n), so when old_r has come down to the gcd,
  // 1, old_s is the inverse. For a = 3 and n = 7 it ends with old_s = -2, which becomes 5, and 3·5
  // = 15 ≡ 1. With n = 1 the answer is 0.
  i128 old_r = a, r = n, old_s = 1, s = 0;
  while (r != 0) {
    i128 q = old_r / r;
    i128 next_r = old_r - q * r;
    old_r = r;
    r = next_r;
    i128 next_s = old_s - q * s;
    old_s = s;
    s = next_s;
  }
  return modulo(old_s, n);
}

// The solutions x of a·x ≡ c (mod n), n from 1 to below 2^63, as x ≡ residue (mod modulus).
struct Congruence {
  i128 residue = 0, modulus = 1;
};

// Divides the congruence by g, which leaves a factor that can be inverted. For 6x ≡ 4 (mod 10), g
// is 2 and the rest is 3x ≡ 2 (mod 5); the inverse of 3 is 2, so x ≡ 4 (mod 5). Check: 6·4 = 24 ≡
// 4.
std::optional<Congruence> solve(i128 a, i128 c, i128 n) {
  a = modulo(a, n);
  c = modulo(c, n);
  i128 g = gcd(a, n);  // gcd(0, n) = n
  // g divides every a·x and also n, so a c that it does not divide can never be reached.
  if (c % g != 0) return std::nullopt;
  i128 reduced = n / g;
  return Congruence{modulo((c / g) * inverse(a / g, reduced), reduced), reduced};
}

// How many j in [low, high) have j ≡ residue (mod modulus), for 0 <= low and 0 <= residue < modulus.
i128 count_in(i128 low, i128 high, Congruence progression) {
  if (high <= low) return 0;
  // Counts the members up to high - 1 and takes away those up to low - 1. For 0 to 500 with
  // residue 0 and modulus 25 that is 19 - (-1) = 20. It must be floor division: rounding -1 / 25
  // to 0 would lose j = 0.
  return floor_div(high - 1 - progression.residue, progression.modulus) -
         floor_div(low - 1 - progression.residue, progression.modulus);
}

// The leap years in [from, to). Leap years are start + interval·j for j >= 0; among them those
// divisible by skip drop out, and of those the ones divisible by keep come back. Each of these
// is an arithmetic progression in j, found by solving a linear congruence; its period, the lcm
// of the rule's numbers, can pass 64 bits but stays within 126.
i128 leap_years_between(const LeapRule& rule, i128 from, i128 to) {
  // For 4, 100 and 400 from start 0, the years 0 to 1999 give j from 0 to 499, so 500 candidates.
  // Skip removes each 25th j, which is 20, and keep brings back each 100th, which is 5. The result
  // is 485.
  if (rule.interval <= 0 || to <= from) return 0;
  const i128 start = rule.start, interval = rule.interval;
  // Rounded up, because the first j wanted is the one whose year is not before `from`. With start
  // 0 and interval 4, from = 5 gives j = 2, the year 8. The same rounding on `to` leaves `to`
  // itself out.
  const i128 low = from <= start ? 0 : ceil_div(from - start, interval);
  const i128 high = to <= start ? 0 : ceil_div(to - start, interval);
  i128 count = high > low ? high - low : 0;
  if (count == 0 || !rule.skip || *rule.skip <= 0) return count;

  // start + interval·j ≡ 0 (mod skip)
  const i128 skip = *rule.skip;
  auto skipped = solve(interval, -start, skip);
  // No candidate is divisible by skip, so there is nothing to drop and nothing for keep to bring
  // back.
  if (!skipped) return count;
  count -= count_in(low, high, *skipped);
  if (!rule.keep || *rule.keep <= 0) return count;

  // j = residue + modulus·t, and start + interval·j ≡ 0 (mod keep)
  const i128 keep = *rule.keep;
  // Both factors are reduced below keep before they are multiplied, so the product stays under
  // 2^126.
  const i128 step = modulo(modulo(interval, keep) * modulo(skipped->modulus, keep), keep);
  const i128 offset = modulo(start, keep) + modulo(interval, keep) * modulo(skipped->residue, keep);
  auto kept = solve(step, -offset, keep);
  if (!kept) return count;
  // Puts t back into j = residue + modulus·t, which gives one progression in j that can be counted
  // over the same range as before.
  const i128 modulus = skipped->modulus * kept->modulus;
  const i128 residue = modulo(skipped->residue + skipped->modulus * kept->residue, modulus);
  return count + count_in(low, high, Congruence{residue, modulus});
}

// The days of every year in [from, to).
double days_between(const LeapRule& rule, const MonthLengths& months, i128 from, i128 to) {
  // Expects from <= to; day_number passes the earlier year first and handles the sign itself. With
  // years of 365 and 366 days, the 2000 years from 0 with 485 leap years make 1515·365 + 485·366 =
  // 730485 days.
  const i128 leaps = leap_years_between(rule, from, to);
  const i128 commons = (to - from) - leaps;
  return static_cast<double>(commons) * months.common_total + static_cast<double>(leaps) * months.leap_total;
}

// Lists of months and of weekdays under "values" are what tells a calendar from other settings; no
// other field is checked.
bool is_calendar_object(const json::Value& value) {
  const json::Value* months = at(value, {"months", "values"});
  const json::Value* days = at(value, {"days", "values"});
  return months && months->is_array() && days && days->is_array();
}

// The value itself, else its first element, else its first member, that is a calendar object.
const json::Value* calendar_in(const json::Value& value) {
  if (is_calendar_object(value)) return &value;
  if (value.is_array() || value.is_object()) {
    for (const json::Value& inner : value)
      if (is_calendar_object(inner)) return &inner;
  }
  return nullptr;
}

// The pointer leads into the settings, so it is good only while they are neither changed nor
// destroyed.
const json::Value* setting(const FoundrySettings& settings, std::string_view key) {
  auto found = settings.find(std::string(key));
  return found == settings.end() ? nullptr : &found->second;
}

constexpr std::string_view simple_calendar = "foundryvtt-simple-calendar.";

std::string simple_calendar_key(std::string_view name) { return std::string(simple_calendar) + std::string(name); }

// Reads either of two layouts. The newer one is a list of whole configurations; the older one
// spreads the parts over separate settings, which are gathered here under the names
// convert_simple_calendar looks for. Once a non-empty list is there, the older settings are not
// tried, even if the chosen configuration cannot be converted.
std::optional<json::Value> simple_calendar_from(const FoundrySettings& settings, bool& newer_form) {
  newer_form = false;
  const json::Value* configurations = setting(settings, simple_calendar_key("calendar-configuration"));
  if (configurations && configurations->is_array() && !configurations->empty()) {
    newer_form = true;
    // The first configuration is used when no active id is set or none in the list matches it.
    const json::Value* chosen = &configurations->front();
    const json::Value* active = setting(settings, simple_calendar_key("active-calendar"));
    if (active && active->is_string()) {
      for (const json::Value& configuration : *configurations) {
        const json::Value* id = member(configuration, "id");
        if (is_text(id, active->get_ref<const std::string&>())) {
          chosen = &configuration;
          break;
        }
      }
    }
    return convert_simple_calendar(*chosen);
  }
  if (!setting(settings, simple_calendar_key("month-configuration"))) return std::nullopt;
  auto value_of = [&](std::string_view name) {
    const json::Value* found = setting(settings, simple_calendar_key(name));
    // A missing part becomes null, which convert_simple_calendar treats as not given; for the
    // months that means no calendar at all.
    return found ? *found : json::Value(nullptr);
  };
  json::Value configuration = json::Value::object();
  configuration["name"] = "Simple Calendar";
  configuration["months"] = value_of("month-configuration");
  configuration["weekdays"] = value_of("weekday-configuration");
  configuration["year"] = value_of("year-configuration");
  configuration["leapYear"] = value_of("leap-year-rule");
  configuration["time"] = value_of("time-configuration");
  configuration["seasons"] = value_of("season-configuration");
  configuration["moons"] = value_of("moon-configuration");
  return convert_simple_calendar(configuration);
}

// A calendar object kept in any setting: "calendaria." settings first, then the others.
std::optional<json::Value> calendar_from_settings(const FoundrySettings& settings) {
  const json::Value* found = nullptr;
  // Two passes over the same settings: the first looks only at keys with the prefix, the second
  // only at the rest.
  for (bool calendaria : {true, false}) {
    for (const auto& [key, value] : settings) {
      if (key.starts_with("calendaria.") != calendaria) continue;
      found = calendar_in(value);
      if (found) break;
    }
    if (found) break;
  }
  if (!found) return std::nullopt;
  // A copy, because a name and years may be filled in below and the settings are constant.
  json::Value calendar = *found;
  const json::Value* name = member(calendar, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) calendar["name"] = "Imported calendar";
  // With yearZero 0 and no leapYear, day_number counts from year 0 and finds no leap years.
  if (!calendar.contains("years")) calendar["years"] = json::Value{{"firstWeekday", 0}, {"yearZero", 0}};
  return calendar;
}

json::Value convert_month(const json::Value& source) {
  json::Value month = json::Value::object();
  month["name"] = text_or_empty(member(source, "name"));
  // Zero, negative and NaN lengths become 1 day, so each month moves the day count forward.
  const double days = at_least_one(lenient_number(member(source, "numberOfDays"), 30));
  month["days"] = float_value(days);
  if (auto abbreviation = scene_values::text(member(source, "abbreviation")); abbreviation && !abbreviation->empty())
    month["abbreviation"] = *abbreviation;
  const double leap_days = at_least_one(lenient_number(member(source, "numberOfLeapYearDays"), days));
  // Written only when it differs: 28 and 29 give both fields, 31 and 31 give days alone.
  if (leap_days != days) month["leapDays"] = float_value(leap_days);
  const json::Value* intercalary = member(source, "intercalary");
  const json::Value* include = member(source, "intercalaryInclude");
  // The mark is left out when the source counts the month's days as normal ones. It does not
  // affect day_number, which adds up marked months like others.
  if (is_true(intercalary) && !is_true(include)) month["intercalary"] = true;
  return month;
}

json::Value convert_weekday(const json::Value& source) {
  return json::Value{{"abbreviation", text_or_empty(member(source, "abbreviation"))},
                     {"isRestDay", scene_values::boolean_or(member(source, "restday"), false)},
                     {"name", text_or_empty(member(source, "name"))}};
}

// Translates a named rule into the numbers that leap_rule reads back. A custom rule has an
// interval but no exceptions, and an unknown or missing name gives interval 0, which means no leap
// years.
json::Value convert_leap_rule(const json::Value* source) {
  std::string rule = source ? text_or_empty(member(*source, "rule")) : "";
  if (rule == "gregorian")
    return json::Value{{"keepEvery", 400}, {"leapInterval", 4}, {"leapStart", 0}, {"skipEvery", 100}};
  if (rule == "custom")
    return json::Value{{"leapInterval", float_value(lenient_number(member(*source, "customMod")))}, {"leapStart", 0}};
  return json::Value{{"leapInterval", 0}, {"leapStart", 0}};
}

// Each season ends in the month before the next one starts, so the seasons have to be in order
// first. month_count must not be 0, which convert_simple_calendar ensures by refusing an empty
// month list.
json::Value convert_seasons(const json::Value& seasons, std::uint64_t month_count, double seconds_per_hour) {
  struct Season {
    const json::Value* source;
    std::uint64_t start;
  };
  std::vector<Season> ordered;
  for (const json::Value& season : seasons)
    ordered.push_back({&season, whole_unsigned(lenient_number(member(season, "startingMonth"), 0))});
  // Stable, so seasons that start in the same month keep their order from the source.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Season& a, const Season& b) { return a.start < b.start; });
  json::Value values = json::Value::array();
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Season& season = ordered[i];
    // The last season takes the first one's start as its end. With 12 months and starts at 2, 5, 8
    // and 11, the last ends at (2 + 12 - 1) % 12 = 1. A single season follows itself and so covers
    // the whole year.
    const std::uint64_t next = ordered[(i + 1) % ordered.size()].start;
    json::Value out = json::Value::object();
    out["name"] = text_or_empty(member(*season.source, "name"));
    out["monthStart"] = season.start;
    out["monthEnd"] = (next + month_count - 1) % month_count;  // unsigned, wrapping
    // Sunrise and sunset are seconds into the day and become hours: 21600 with 3600 seconds to the
    // hour gives 6.
    if (auto sunrise = scene_values::number(member(*season.source, "sunriseTime")))
      out["dawn"] = float_value(*sunrise / seconds_per_hour);
    if (auto sunset = scene_values::number(member(*season.source, "sunsetTime")))
      out["dusk"] = float_value(*sunset / seconds_per_hour);
    values.push_back(std::move(out));
  }
  return json::Value{{"values", std::move(values)}};
}

// Stores the moon's phase as the day number of a known new moon. Without a firstNewMoon that is
// the first day of year zero, day number 0, plus the adjustment. The calendar passed in must
// already hold its years and months, since day_number reads both.
json::Value convert_moon(const json::Value& source, const json::Value& calendar, double year_zero) {
  std::int64_t year = whole_signed(year_zero);
  std::uint64_t month = 0;
  std::int64_t day = 0;
  // Tested first because reading a missing key of a constant JSON object through [] is undefined.
  if (source.is_object() && source.contains("firstNewMoon")) {
    const json::Value& first = source["firstNewMoon"];
    year = whole_signed(lenient_number(member(first, "year"), year_zero));
    month = whole_unsigned(lenient_number(member(first, "month"), 0));
    day = whole_signed(lenient_number(member(first, "day"), 0));
  }
  json::Value moon = json::Value::object();
  moon["name"] = text_or_empty(member(source, "name"));
  moon["cycle"] = float_value(lenient_number(member(source, "cycleLength"), 29.53));
  moon["reference"] =
      float_value(day_number(calendar, year, month, day) + lenient_number(member(source, "cycleDayAdjust"), 0));
  if (auto color = scene_values::text(member(source, "color"))) moon["color"] = *color;
  return moon;
}

// Simple Calendar's start date of a note entry, when it has one.
const json::Value* note_start_date(const shared::Document& doc) {
  return at(doc.data, {"flags", "foundryvtt-simple-calendar", "noteData", "startDate"});
}

}  // namespace

double lenient_number(const json::Value* value, double fallback) {
  if (!value) return fallback;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return fallback;
  std::string_view text = value->get_ref<const std::string&>();
  // A leading plus is a number's own sign; "nan(...)" payloads are not numbers here.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty() || text.find('(') != std::string_view::npos) return fallback;
  double parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be a number: "12 days" gives the fallback, not 12.
  if (end != text.data() + text.size()) return fallback;
  // std::from_chars leaves its output untouched when out of range, while strtod tells the two ends
  // apart: "1e999" becomes infinity and "1e-999" becomes 0.
  if (error == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (error != std::errc()) return fallback;
  return parsed;
}

std::int64_t whole_signed(double value) {
  // NaN and values beyond the range are handled before the cast, because casting them is undefined
  // behaviour. The upper limit is 2^63, as the largest 64-bit integer has no exact double.
  // Fractions are cut towards zero, so -2.7 gives -2.
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t whole_unsigned(double value) {
  // Negative numbers become 0 rather than wrapping, so a month of -1 is read as the first month.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

bool is_leap_year(const json::Value& calendar, std::int64_t year) { return leap(leap_rule(calendar), year); }

double days_in_year(const json::Value& calendar, std::int64_t year) {
  MonthLengths months = month_lengths(calendar);
  return is_leap_year(calendar, year) ? months.leap_total : months.common_total;
}

// Counts days from the first day of year zero, which is 0. Month and day are also counted from 0.
// With yearZero 0, the 4/100/400 rule and months of 31 and 28 days, year 1, month 2, day 3 is 366
// for the leap year 0, plus 59, plus 3, so 428.
double day_number(const json::Value& calendar, std::int64_t year, std::uint64_t month, std::int64_t day) {
  const std::int64_t year_zero = whole_signed(strict_number(at(calendar, {"years", "yearZero"}), 0));
  const LeapRule rule = leap_rule(calendar);
  const MonthLengths months = month_lengths(calendar);
  double total = 0;
  if (year > year_zero) total = days_between(rule, months, year_zero, year);
  else if (year < year_zero) total = -days_between(rule, months, year, year_zero);
  const std::vector<double>& lengths = leap(rule, year) ? months.leap : months.common;
  // A month past the end of the list counts as all months of the year, which keeps the index
  // inside the list.
  const std::size_t counted = static_cast<std::size_t>(std::min<std::uint64_t>(month, lengths.size()));
  for (std::size_t i = 0; i < counted; ++i) total += lengths[i];
  return total + static_cast<double>(day);
}

std::optional<json::Value> convert_simple_calendar(const json::Value& config) {
  if (!config.is_object()) return std::nullopt;
  const json::Value* months = member(config, "months");
  // Months are the one part that cannot be replaced by a default; everything else may be missing.
  if (!months || !months->is_array() || months->empty()) return std::nullopt;

  json::Value month_values = json::Value::array();
  for (const json::Value& month : *months) month_values.push_back(convert_month(month));
  json::Value weekday_values = json::Value::array();
  if (const json::Value* weekdays = member(config, "weekdays"); weekdays && weekdays->is_array()) {
    for (const json::Value& weekday : *weekdays) weekday_values.push_back(convert_weekday(weekday));
  }

  const json::Value* time = member(config, "time");
  // A null value that takes the place of a missing section, so the field reads below end in their
  // defaults without a check at each one.
  const json::Value absent;
  const json::Value& time_source = time ? *time : absent;
  // At least 1 each, so the product that convert_seasons divides by cannot be zero.
  const double hours_per_day = at_least_one(lenient_number(member(time_source, "hoursInDay"), 24));
  const double minutes_per_hour = at_least_one(lenient_number(member(time_source, "minutesInHour"), 60));
  const double seconds_per_minute = at_least_one(lenient_number(member(time_source, "secondsInMinute"), 60));

  const json::Value* year = member(config, "year");
  const json::Value& year_source = year ? *year : absent;
  const double year_zero = lenient_number(member(year_source, "yearZero"), 0);
  const double first_weekday = lenient_number(member(year_source, "firstWeekday"), 0);
  // The rule may be stored under either name; "leapYear" wins when both are there.
  const json::Value* rule = config.contains("leapYear") ? &config["leapYear"] : member(config, "leapYearRule");

  json::Value calendar = json::Value::object();
  const json::Value* name = member(config, "name");
  calendar["name"] = name && name->is_string() && !name->get_ref<const std::string&>().empty()
                         ? name->get<std::string>()
                         : std::string("Simple Calendar");
  calendar["years"] = json::Value{{"firstWeekday", float_value(first_weekday)},
                                  {"leapYear", convert_leap_rule(rule)},
                                  {"yearZero", float_value(year_zero)}};
  calendar["months"] = json::Value{{"values", std::move(month_values)}};
  calendar["days"] = json::Value{{"hoursPerDay", float_value(hours_per_day)},
                                 {"minutesPerHour", float_value(minutes_per_hour)},
                                 {"secondsPerMinute", float_value(seconds_per_minute)},
                                 {"values", std::move(weekday_values)}};
  if (auto postfix = scene_values::text(member(year_source, "postfix"))) {
    std::string_view suffix = shared::trim_white_space(*postfix);
    // A postfix of nothing but white space leaves the field out.
    if (!suffix.empty()) calendar["years"]["suffix"] = std::string(suffix);
  }

  if (const json::Value* seasons = member(config, "seasons"); seasons && seasons->is_array() && !seasons->empty())
    calendar["seasons"] = convert_seasons(*seasons, months->size(), minutes_per_hour * seconds_per_minute);

  if (const json::Value* moons = member(config, "moons"); moons && moons->is_array() && !moons->empty()) {
    json::Value moon_values = json::Value::array();
    // Each reference is counted on the calendar as assembled before the moons.
    for (const json::Value& moon : *moons) moon_values.push_back(convert_moon(moon, calendar, year_zero));
    calendar["moons"] = std::move(moon_values);
  }
  return calendar;
}

// The caller chooses the id, and the default access level is observer, so the setting can be read
// without rights of its own.
shared::Document fixed_setting_document(std::string_view id, std::string_view type, json::Value data) {
  shared::Document doc;
  doc.id = std::string(id);
  doc.kind = shared::DocKind::setting;
  doc.type = std::string(type);
  doc.data = std::move(data);
  doc.ownership.default_level = shared::AccessLevel::observer;
  return doc;
}

// Puts the clock first if there is a numeric world time, then at most one calendar. The sources
// are tried in order and the first that gives a calendar ends the search.
std::vector<shared::Document> import_calendar(const FoundrySettings& settings, ImportReport& report) {
  std::vector<shared::Document> out;
  if (const json::Value* time = setting(settings, "core.time"); time && time->is_number()) {
    // Only floating-point times need rounding: 12.6 seconds becomes 13.
    double seconds = time->is_number_float() ? std::round(time->get<double>()) : time->get<double>();
    out.push_back(fixed_setting_document(world_clock_id, "clock", json::Value{{"time", float_value(seconds)}}));
  }

  bool newer_form = false;
  std::optional<json::Value> calendar = simple_calendar_from(settings, newer_form);
  if (!calendar) calendar = calendar_from_settings(settings);
  if (calendar) {
    out.push_back(
        fixed_setting_document(world_calendar_id, "calendar", json::Value{{"calendar", std::move(*calendar)}}));
    return out;
  }

  const json::Value* config = setting(settings, "dnd5e.calendarConfig");
  const json::Value* enabled = config ? member(*config, "enabled") : nullptr;
  const json::Value* dnd5e = setting(settings, "dnd5e.calendar");
  // Reached only when no calendar was found. A switched-on calendar other than the Gregorian one
  // is not converted, so the report names it as lost.
  if (is_true(enabled) && dnd5e && dnd5e->is_string() && !is_text(dnd5e, "gregorian"))
    report_note(report, NoteSeverity::lost, dnd5e_calendar_note, dnd5e->get_ref<const std::string&>());
  return out;
}

// Rewrites the documents in place and returns the ids of those changed, in document order. The
// calendar must be in the converted form, because its lengths of day, hour and minute are read
// from there.
std::vector<std::string> import_note_dates(std::vector<shared::Document>& documents, const json::Value& calendar) {
  const double seconds_per_minute = strict_number(at(calendar, {"days", "secondsPerMinute"}), 60);
  const double minutes_per_hour = strict_number(at(calendar, {"days", "minutesPerHour"}), 60);
  const double hours_per_day = strict_number(at(calendar, {"days", "hoursPerDay"}), 24);
  const double seconds_per_hour = minutes_per_hour * seconds_per_minute;
  const double seconds_per_day = hours_per_day * seconds_per_hour;

  std::vector<std::string> changed;
  for (shared::Document& doc : documents) {
    if (doc.kind != shared::DocKind::entry) continue;
    // Only notes: an entry a game master made an event already, or gave a type of its own,
    // keeps what it is.
    if (!is_text(member(doc.data, "type"), "note")) continue;
    const json::Value* start = note_start_date(doc);
    if (!start) continue;
    const json::Value none;
    // A start date that is not an object is read as null, so each part takes its default and the
    // note still becomes an event.
    const json::Value& date = start->is_object() ? *start : none;
    const std::int64_t year = whole_signed(lenient_number(member(date, "year")));
    const std::uint64_t month = whole_unsigned(lenient_number(member(date, "month")));
    const std::int64_t day = whole_signed(lenient_number(member(date, "day")));
    const double hour = lenient_number(member(date, "hour"));
    const double minute = lenient_number(member(date, "minute"));
    const double seconds = lenient_number(member(date, "seconds"));
    const double days = day_number(calendar, year, month, day);
    // Seconds since the start of year zero. Day 428 at 6:30:15 with 24-hour days is 428·86400 +
    // 6·3600 + 30·60 + 15 = 37002615.
    const double t =
        std::round(days * seconds_per_day + hour * seconds_per_hour + minute * seconds_per_minute + seconds);

    // With the new type the entry no longer passes the note test above, so running this again
    // leaves it alone.
    doc.data["type"] = "event";
    // Indexing creates "fields" as null when it is missing; that, or any other value that is not
    // an object, is replaced so the date can be added.
    if (!doc.data["fields"].is_object()) doc.data["fields"] = json::Value::object();
    doc.data["fields"]["date"] = float_value(t);
    changed.push_back(doc.id);
  }
  return changed;
}

}  // namespace kestu::foundry
