// Day counting, Simple Calendar configurations, the clock and calendar documents and note dates.
#include "foundry/calendar.hpp"
#include "testing/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kestu::foundry {
namespace {

using test_support::parse;

// Twelve months of the Gregorian kind; the leap rule and year zero as given.
json::Value months_calendar(std::string_view leap_rule, std::string_view year_zero = "0") {
  // Both arguments are pasted in as raw JSON text, so a caller can also pass a quoted year zero or
  // a malformed rule member. The second month alone carries `leapDays`, which makes an ordinary
  // year 365 days and a leap year 366.
  return parse(std::string(R"({"years":{"yearZero":)") + std::string(year_zero) + R"(,"leapYear":)" +
               std::string(leap_rule) +
               R"(},"months":{"values":[{"days":31},{"days":28,"leapDays":29},{"days":31},{"days":30},{"days":31},)"
               R"({"days":30},{"days":31},{"days":31},{"days":30},{"days":31},{"days":30},{"days":31}]}})");
}

// `skipEvery` takes leap years away and `keepEvery` gives some of them back: 1900 divides by 4 and
// 100 but not 400 and is common, while 2000 divides by all three and is leap.
const std::string gregorian_rule = R"({"leapStart":0,"leapInterval":4,"skipEvery":100,"keepEvery":400})";

TEST(Calendar, LeapYears) {
  struct Case {
    std::string rule;
    // Years for which `is_leap_year` must answer true, then years for which it must answer false.
    std::vector<std::int64_t> leap, common;
  };
  // The interval is measured from `leapStart`, not from year zero: a start of 2 with interval 4
  // gives 2, 6 and 10 but not 4, and years before the start are common. A zero, negative or text
  // interval gives no leap years. The members differ in strictness: a fractional `leapInterval` is
  // truncated, while a `skipEvery` of 100.0 is ignored, so 1900 stays leap. A `keepEvery` of 0
  // restores nothing, which leaves 2000 and 2400 common.
  const Case cases[] = {
      {gregorian_rule, {2024, 2000, 0, 400, 1600}, {2023, 1900, 2100, -1, -4, -400}},
      {R"({"leapStart":0,"leapInterval":0})", {}, {0, 4, 2000}},
      {R"({"leapStart":2,"leapInterval":4})", {2, 6, 10}, {0, 4, -2}},
      {R"({"leapStart":0,"leapInterval":4,"skipEvery":100})", {2024}, {1900, 2000}},
      {R"({"leapStart":0,"leapInterval":4,"skipEvery":100.0})", {1900, 2000, 2024}, {2023}},
      {R"({"leapStart":0,"leapInterval":"4"})", {}, {0, 4, 8}},
      {R"({"leapStart":0,"leapInterval":4,"skipEvery":100,"keepEvery":0})", {2024}, {1900, 2000, 2400}},
      {R"({"leapStart":-8,"leapInterval":4})", {-8, -4, 0, 4}, {-12, -6}},
      {R"({"leapStart":0,"leapInterval":-4})", {}, {0, 4}},
      {R"({"leapStart":0.9,"leapInterval":4.7})", {0, 4}, {1, 5}},  // whole numbers by truncation
  };
  for (const Case& c : cases) {
    json::Value calendar = months_calendar(c.rule);
    for (std::int64_t year : c.leap) EXPECT_TRUE(is_leap_year(calendar, year)) << c.rule << " " << year;
    for (std::int64_t year : c.common) EXPECT_FALSE(is_leap_year(calendar, year)) << c.rule << " " << year;
  }
  // A calendar that isn't an object has no leap rule to read, so the year is common.
  EXPECT_FALSE(is_leap_year(json::Value("calendar"), 0));
  // The eleven months other than the second add up to 337 days; 29 or 28 more give 366 or 365.
  EXPECT_EQ(days_in_year(months_calendar(gregorian_rule), 2024), 366);
  EXPECT_EQ(days_in_year(months_calendar(gregorian_rule), 2023), 365);
}

TEST(Calendar, DayNumbers) {
  struct Case {
    json::Value calendar;
    std::int64_t year;
    std::uint64_t month;
    std::int64_t day;
    double expected;
  };
  const json::Value gregorian = months_calendar(gregorian_rule);
  // An ordinary year here has 7 days and a leap year 8, since the text "10" and the missing count
  // add nothing. With interval 2, years 0 and 2 are leap and year 1 is common, so year 2 with its
  // months passed starts at 8 + 7 and ends at 8 + 7 + 8.
  const json::Value odd_months = parse(
      R"({"months":{"values":[{"days":"10"},{"name":"no days"},{"days":5,"leapDays":6},{"days":2}]},)"
      R"("years":{"leapYear":{"leapStart":0,"leapInterval":2}}})");
  // For year 2000 the sum is 2000 × 365 = 730000 plus the leap years from 0 to 1999, 500 - 20 + 5
  // = 485. Year 2024 adds 24 × 365 = 8760 and six leap years, 2000 to 2020, for 739251. A calendar
  // without months has years of zero days, so the day argument comes back alone, negative ones
  // included.
  const Case cases[] = {
      {gregorian, 0, 0, 0, 0},
      {gregorian, 0, 2, 0, 60},
      {gregorian, 1, 0, 0, 366},
      {gregorian, -1, 0, 0, -365},
      {gregorian, 2000, 0, 0, 730485},
      {gregorian, 2024, 1, 28, 739251 + 31 + 28},
      {gregorian, -400, 0, 0, -146000},  // no leap years below leapStart
      {gregorian, 1, 1000000, 3, 366 + 365 + 3},  // a month far beyond the list: the whole year
      {gregorian, 1, std::numeric_limits<std::uint64_t>::max(), 0, 366 + 365},
      {months_calendar(gregorian_rule, "2000"), 1999, 0, 0, -365},
      {months_calendar(gregorian_rule, "2000"), 2001, 0, 0, 366},
      {months_calendar(gregorian_rule, "\"2000\""), 1, 0, 0, 366},  // a text year zero counts as 0
      {json::Value("not a calendar"), 123, 4, 5, 5},
      {json::Value::object(), -7, 0, -3, -3},
      // Text and missing day counts add nothing; a missing leapDays counts days.
      {odd_months, 1, 4, 0, 8 + 7},
      {odd_months, 2, 4, 0, 8 + 7 + 8},
      {odd_months, 0, 3, 1, 7},
      {odd_months, -1, 0, 0, -7},
  };
  // The counts are whole numbers far below 2^53, so comparing doubles for exact equality is sound.
  // The calendar is printed on failure because several rows differ in nothing else.
  for (const Case& c : cases)
    EXPECT_EQ(day_number(c.calendar, c.year, c.month, c.day), c.expected)
        << json::write(c.calendar) << " " << c.year << "/" << c.month << "/" << c.day;
}

// The year-by-year sum the closed form stands for, over a window of years around year zero:
// days_in_year decides each year on its own by the rule.
void expect_closed_form_matches_years(const json::Value& calendar, std::int64_t year_zero, std::int64_t from,
                                      std::int64_t to) {
  // `after_zero[i]` is the length of the first i years from year zero on; `before_zero[i]` is
  // minus the length of the i + 1 years just before it. The caller must keep `from` <= `year_zero`
  // <= `to`, or the indexes below fall outside these vectors.
  std::vector<double> before_zero, after_zero;  // running sums away from year zero
  double sum = 0;
  for (std::int64_t year = year_zero; year < to; ++year) {
    after_zero.push_back(sum);
    sum += days_in_year(calendar, year);
  }
  // The loop stops before `to`, so the start of year `to` itself needs this last entry.
  after_zero.push_back(sum);
  sum = 0;
  // The year is lowered before it is used, so the loop ends with `from` counted and does not step
  // below it, even when `from` is the smallest 64-bit value.
  for (std::int64_t year = year_zero; year > from;) {
    --year;
    sum += days_in_year(calendar, year);
    before_zero.push_back(-sum);
  }
  // This loop includes `to` and then steps one past it, so `to` must be less than the largest
  // 64-bit value.
  for (std::int64_t year = from; year <= to; ++year) {
    // Year zero maps to `after_zero[0]`, which is 0, and the year just before it to
    // `before_zero[0]`; hence the extra - 1 on the negative side.
    double expected = year >= year_zero ? after_zero[static_cast<std::size_t>(year - year_zero)]
                                        : before_zero[static_cast<std::size_t>(year_zero - year - 1)];
    // A failed ASSERT leaves this helper but not the test that called it, so a caller that loops
    // has to check for the failure itself.
    ASSERT_EQ(day_number(calendar, year, 0, 0), expected) << json::write(calendar) << " year " << year;
  }
}

TEST(Calendar, ClosedFormEqualsTheYearByYearSum) {
  // A fixed seed repeats the same rounds on every run with one standard library. The
  // distribution's algorithm is left to the implementation, so another library may draw other
  // rules.
  std::mt19937_64 random(20261217);
  // Both bounds are inclusive. The generator is captured by reference so that successive calls
  // advance one shared sequence.
  auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (int round = 0; round < 150; ++round) {
    json::Value rule = json::Value::object();
    // The start can fall on either side of year zero, which lies between -60 and 60, so leap years
    // may begin before it, at it or after it.
    rule["leapStart"] = pick(-120, 120);
    // The low ends of these three ranges, -1 and 0, also exercise intervals and exceptions that
    // are not positive.
    rule["leapInterval"] = pick(-1, 9);
    // Left out in about one round of four, as is `keepEvery` on its own draw, so rules occur with
    // both exceptions, with one and with none.
    if (pick(0, 3) != 0) rule["skipEvery"] = pick(-1, 130);
    if (pick(0, 3) != 0) rule["keepEvery"] = pick(-1, 450);
    json::Value months = json::Value::array();
    // The month count is drawn once, in the loop's initializer. Zero months is possible and makes
    // every year of that calendar zero days long.
    for (std::int64_t i = pick(0, 5); i > 0; --i) {
      json::Value month = {{"days", pick(0, 40)}};
      // `leapDays` is drawn independently of `days`, so a leap year can be shorter than an
      // ordinary one.
      if (pick(0, 1)) month["leapDays"] = pick(0, 40);
      months.push_back(std::move(month));
    }
    const std::int64_t year_zero = pick(-60, 60);
    json::Value calendar = {{"months", {{"values", months}}}, {"years", {{"leapYear", rule}, {"yearZero", year_zero}}}};
    expect_closed_form_matches_years(calendar, year_zero, -3000, 3000);
    // Stops at the first bad calendar; without this the remaining rounds would run on and bury its
    // message.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Calendar, ClosedFormFarFromZeroAndWithLargeRules) {
  // Rules whose common period passes 64 bits, windows far from year zero and next to the ends
  // of the year range; each window holds a year the exceptions apply to.
  const std::int64_t skip = 1000003, keep = 1000033;
  // 4000144000396, a multiple of 4, `skip` and `keep` at once, so under a rule with these three
  // numbers it is a leap year that one exception removes and the other restores.
  const std::int64_t both = 4 * skip * keep;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json::Value rule;
    std::int64_t year_zero;
  };
  // The remaining rows put `leapStart`, the interval or an exception near the ends of the 64-bit
  // range, where a plain product or difference of these numbers would overflow.
  const Case cases[] = {
      {{{"leapStart", 0}, {"leapInterval", 4}, {"skipEvery", skip}, {"keepEvery", keep}}, both - 1500},
      {{{"leapStart", 0}, {"leapInterval", 4}, {"skipEvery", skip}, {"keepEvery", keep}}, both + 4 * skip - 1500},
      {{{"leapStart", -3}, {"leapInterval", 7}, {"skipEvery", 9223372036854775783LL}, {"keepEvery", 3037000493LL}},
       -1500},
      {{{"leapStart", min}, {"leapInterval", 3}, {"skipEvery", 5}, {"keepEvery", max}}, max - 4000},
      {{{"leapStart", max - 3000}, {"leapInterval", 2}, {"skipEvery", 3}, {"keepEvery", 9}}, max - 4000},
      {{{"leapStart", min}, {"leapInterval", max}, {"skipEvery", 2}}, min + 1000},
  };
  for (const Case& c : cases) {
    // Year zero comes from a floating-point JSON number; these all convert exactly or are
    // read back through the same conversion.
    const std::int64_t year_zero = whole_signed(static_cast<double>(c.year_zero));
    json::Value calendar = {{"months", {{"values", {{{"days", 365}, {"leapDays", 366}}}}}},
                            {"years", {{"leapYear", c.rule}, {"yearZero", static_cast<double>(year_zero)}}}};
    // The comparison comes before the subtraction because `year_zero - 1500` would overflow near
    // the minimum. The last row takes the other branch: its year zero lies 1024 above `min`, so
    // the window starts at `min` itself.
    const std::int64_t from = year_zero > min + 1500 ? year_zero - 1500 : min;
    // Clamped to `max - 1`, not `max`, to leave room for the helper's last loop to step past `to`.
    const std::int64_t to = year_zero < max - 1500 ? year_zero + 1500 : max - 1;
    expect_closed_form_matches_years(calendar, year_zero, from, to);
  }
}

TEST(Calendar, FarYearsAnswerAtOnce) {
  const json::Value gregorian = months_calendar(gregorian_rule);
  // 10^15 years of 365 days and their leap years: 10^15/4 - 10^15/100 + 10^15/400.
  EXPECT_EQ(day_number(gregorian, 1000000000000000, 0, 0), 365242500000000000.0);
  // The rule starts at year 0, so the years before it are all common: 365 × 10^15 with no leap
  // days added.
  EXPECT_EQ(day_number(gregorian, -1000000000000000, 0, 0), -365000000000000000.0);  // none below 0
  // Both ends lie near 3.37e21 days in magnitude, well past the 9.2e18 a signed 64-bit integer
  // holds, which is why `day_number` answers a double. The bounds check the size and sign, not the
  // exact sum.
  const double last = day_number(gregorian, std::numeric_limits<std::int64_t>::max(), 11, 30);
  const double first = day_number(gregorian, std::numeric_limits<std::int64_t>::min(), 0, 0);
  EXPECT_TRUE(std::isfinite(last) && last > 3.3e21);
  EXPECT_TRUE(std::isfinite(first) && first < -3.3e21);
}

TEST(Calendar, Numbers) {
  struct Case {
    json::Value value;
    double expected;
  };
  // The fallback is 7, so an expected 7 marks a refused value. A leading plus sign is accepted but
  // a leading space is not, true and null do not count as numbers, and a text too large for a
  // double gives infinity instead of the fallback.
  const Case lenient[] = {{json::Value(4), 4},          {json::Value(-2.5), -2.5},    {json::Value("4"), 4},
                          {json::Value("+4.5"), 4.5},   {json::Value("1e3"), 1000},   {json::Value(" 4"), 7},
                          {json::Value("abc"), 7},      {json::Value(""), 7},         {json::Value(true), 7},
                          {json::Value(nullptr), 7},    {json::Value("1e400"), INFINITY}, {json::Value("-inf"), -INFINITY}};
  for (const Case& c : lenient) EXPECT_EQ(lenient_number(&c.value, 7), c.expected) << json::write(c.value);
  const json::Value nan_text("NaN");
  // Not-a-number is unequal even to itself, so it cannot sit in the table above and needs its own
  // check.
  EXPECT_TRUE(std::isnan(lenient_number(&nan_text)));
  EXPECT_EQ(lenient_number(nullptr), 0);

  // Toward zero, not down: flooring would give -3.
  EXPECT_EQ(whole_signed(-2.9), -2);
  EXPECT_EQ(whole_signed(NAN), 0);
  // 1e19 is beyond the signed range, and a plain cast of such a double is undefined in C++; the
  // functions must compare against the limits before they convert.
  EXPECT_EQ(whole_signed(1e19), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_signed(-1e19), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(whole_unsigned(-0.5), 0u);
  EXPECT_EQ(whole_unsigned(-3), 0u);
  EXPECT_EQ(whole_unsigned(2.9), 2u);
  EXPECT_EQ(whole_unsigned(1e20), std::numeric_limits<std::uint64_t>::max());
}

// Comparing written text also fixes the type of each number: 30.0 and 0 show which members are
// floating-point and which are integers, a difference numeric equality would miss.
std::string converted(std::string_view config) {
  auto calendar = convert_simple_calendar(parse(config));
  return calendar ? json::write(*calendar) : "nothing";
}

TEST(SimpleCalendar, WorkedExample) {
  // Seasons are ordered by starting month, so Spring comes before Winter although it is listed
  // second. A season ends in the month before the next one starts, and the last wraps to the
  // first: Winter's end is (0 + 2 - 1) mod 2 = 1. The postfix loses its leading space, and the
  // month left out of the year's count is marked `intercalary`.
  EXPECT_EQ(
      converted(R"({"months":[{"name":"Frostmonth","numberOfDays":30},)"
                R"({"name":"Midwinter","numberOfDays":1,"intercalary":true,"intercalaryInclude":false}],)"
                R"("year":{"yearZero":0,"postfix":" AE"},"leapYear":{"rule":"none"},)"
                R"("seasons":[{"name":"Winter","startingMonth":1},{"name":"Spring","startingMonth":0}]})"),
      R"({"days":{"hoursPerDay":24.0,"minutesPerHour":60.0,"secondsPerMinute":60.0,"values":[]},)"
      R"("months":{"values":[{"days":30.0,"name":"Frostmonth"},{"days":1.0,"intercalary":true,"name":"Midwinter"}]},)"
      R"("name":"Simple Calendar",)"
      R"("seasons":{"values":[{"monthEnd":0,"monthStart":0,"name":"Spring"},{"monthEnd":1,"monthStart":1,"name":"Winter"}]},)"
      R"("years":{"firstWeekday":0.0,"leapYear":{"leapInterval":0,"leapStart":0},"suffix":"AE","yearZero":0.0}})");
}

TEST(SimpleCalendar, NoMonthsGivesNothing) {
  // An object in place of the list, a list at the top level and a bare text are treated like an
  // empty month list.
  for (std::string_view config : {R"({})", R"({"months":[]})", R"({"months":{}})", R"([{"months":[{}]}])", R"("x")"})
    EXPECT_EQ(converted(config), "nothing") << config;
}

// One member of the converted calendar, at a JSON pointer.
std::string part(std::string_view config, std::string_view pointer) {
  // "nothing" means the configuration gave no calendar, "absent" that the calendar lacks this
  // member, so a failing row shows which of the two happened.
  auto calendar = convert_simple_calendar(parse(config));
  if (!calendar) return "nothing";
  const json::Value::json_pointer at{std::string(pointer)};
  // `at` throws for a missing member, so `contains` has to be asked first.
  return calendar->contains(at) ? json::write(calendar->at(at)) : "absent";
}

TEST(SimpleCalendar, Parts) {
  struct Case {
    std::string config, pointer, expected;
  };
  // Month lengths and time units are at least 1, so 0, -4 and "NaN" give 1.0, while unreadable
  // text gives the default of 30. `leapDays` is written when it differs from `days`. `intercalary`
  // needs a real true, and a real true in `intercalaryInclude` cancels it. A `leapYear` member
  // that is present but malformed still hides `leapYearRule`. An infinite interval is written as
  // null because JSON has no infinity.
  const Case cases[] = {
      {R"({"months":[{"numberOfDays":0}]})", "/months/values/0/days", "1.0"},
      {R"({"months":[{"numberOfDays":-4}]})", "/months/values/0/days", "1.0"},
      {R"({"months":[{"numberOfDays":"abc"}]})", "/months/values/0/days", "30.0"},
      {R"({"months":[{"numberOfDays":"31"}]})", "/months/values/0/days", "31.0"},
      {R"({"months":[{"numberOfDays":"NaN"}]})", "/months/values/0/days", "1.0"},
      {R"({"months":[7]})", "/months/values/0", R"({"days":30.0,"name":""})"},
      {R"({"months":[{"numberOfDays":28,"numberOfLeapYearDays":29,"abbreviation":"Feb"}]})", "/months/values/0",
       R"({"abbreviation":"Feb","days":28.0,"leapDays":29.0,"name":""})"},
      {R"({"months":[{"numberOfDays":28,"numberOfLeapYearDays":28,"abbreviation":""}]})", "/months/values/0",
       R"({"days":28.0,"name":""})"},
      {R"({"months":[{"numberOfDays":5,"numberOfLeapYearDays":0}]})", "/months/values/0/leapDays", "1.0"},
      {R"({"months":[{"intercalary":true,"intercalaryInclude":true}]})", "/months/values/0/intercalary", "absent"},
      {R"({"months":[{"intercalary":true,"intercalaryInclude":"yes"}]})", "/months/values/0/intercalary", "true"},
      {R"({"months":[{"intercalary":"true"}]})", "/months/values/0/intercalary", "absent"},
      {R"({"months":[{}],"weekdays":[{"name":"Moonday","restday":"yes"},{"abbreviation":"Su","restday":true}]})",
       "/days/values",
       R"([{"abbreviation":"","isRestDay":false,"name":"Moonday"},{"abbreviation":"Su","isRestDay":true,"name":""}])"},
      {R"({"months":[{}],"weekdays":{}})", "/days/values", "[]"},
      {R"({"months":[{}],"time":{"hoursInDay":10,"minutesInHour":0.5,"secondsInMinute":"NaN"}})", "/days",
       R"({"hoursPerDay":10.0,"minutesPerHour":1.0,"secondsPerMinute":1.0,"values":[]})"},
      {R"({"months":[{}],"time":"fast"})", "/days/hoursPerDay", "24.0"},
      {R"({"months":[{}],"leapYear":5,"leapYearRule":{"rule":"gregorian"}})", "/years/leapYear",
       R"({"leapInterval":0,"leapStart":0})"},
      {R"({"months":[{}],"leapYearRule":{"rule":"gregorian"}})", "/years/leapYear",
       R"({"keepEvery":400,"leapInterval":4,"leapStart":0,"skipEvery":100})"},
      {R"({"months":[{}],"leapYear":{"rule":"custom","customMod":"4"}})", "/years/leapYear",
       R"({"leapInterval":4.0,"leapStart":0})"},
      {R"({"months":[{}],"leapYear":{"rule":"custom"}})", "/years/leapYear", R"({"leapInterval":0.0,"leapStart":0})"},
      {R"({"months":[{}],"leapYear":{"rule":"custom","customMod":"inf"}})", "/years/leapYear/leapInterval", "null"},
      {R"({"months":[{}],"year":{"postfix":"   "}})", "/years/suffix", "absent"},
      {R"({"months":[{}],"year":{"postfix":5,"yearZero":"1970","firstWeekday":3}})", "/years",
       R"({"firstWeekday":3.0,"leapYear":{"leapInterval":0,"leapStart":0},"yearZero":1970.0})"},
      {R"({"months":[{}],"name":""})", "/name", R"("Simple Calendar")"},
      {R"({"months":[{}],"name":"Harptos"})", "/name", R"("Harptos")"},
      {R"({"months":[{},{},{},{},{},{},{},{},{},{},{},{}],"seasons":[{"startingMonth":3}]})",
       "/seasons/values/0", R"({"monthEnd":2,"monthStart":3,"name":""})"},
      {R"({"months":[{},{},{},{},{},{},{},{},{},{},{},{}],"seasons":[{"startingMonth":9},{"startingMonth":0},)"
       R"({"startingMonth":6},{"startingMonth":3}]})",
       "/seasons/values",
       R"([{"monthEnd":2,"monthStart":0,"name":""},{"monthEnd":5,"monthStart":3,"name":""},)"
       R"({"monthEnd":8,"monthStart":6,"name":""},{"monthEnd":11,"monthStart":9,"name":""}])"},
      // More seasons than months, and starts beyond the month count, still end inside the year.
      {R"({"months":[{},{}],"seasons":[{"startingMonth":0},{"startingMonth":1},{"startingMonth":7},{}]})",
       "/seasons/values",
       R"([{"monthEnd":1,"monthStart":0,"name":""},{"monthEnd":0,"monthStart":0,"name":""},)"
       R"({"monthEnd":0,"monthStart":1,"name":""},{"monthEnd":1,"monthStart":7,"name":""}])"},
      {R"({"months":[{}],"seasons":[{"startingMonth":-2,"sunriseTime":21600,"sunsetTime":"64800"}]})",
       "/seasons/values/0", R"({"dawn":6.0,"monthEnd":0,"monthStart":0,"name":""})"},
      {R"({"months":[{}],"seasons":[]})", "/seasons", "absent"},
      {R"({"months":[{}],"moons":[{"name":"Selune"}]})", "/moons",
       R"([{"cycle":29.53,"name":"Selune","reference":0.0}])"},
      {R"({"months":[{}],"moons":[]})", "/moons", "absent"},
      {R"({"months":[{"numberOfDays":30},{"numberOfDays":30}],"year":{"yearZero":2},)"
       R"("moons":[{"cycleLength":"8","cycleDayAdjust":0.5,"color":"","firstNewMoon":{"year":3,"month":1,"day":"4"}}]})",
       "/moons/0", R"({"color":"","cycle":8.0,"name":"","reference":94.5})"},
      {R"({"months":[{"numberOfDays":30}],"year":{"yearZero":2},"moons":[{"firstNewMoon":null}]})",
       "/moons/0/reference", "0.0"},  // a new moon without a year: the first day of year zero
  };
  // In the four-season row the starts sort to 0, 0, 1, 7, and each end is the next start less one,
  // modulo the 2 months: 1, 0, 0, 1. Sunrise in seconds becomes an hour, 21600 / 3600 = 6, and a
  // text sunset is dropped. The moon's reference counts from year zero: one year of 60 days, one
  // month of 30, day 4 and an adjustment of 0.5 give 94.5.
  for (const Case& c : cases) EXPECT_EQ(part(c.config, c.pointer), c.expected) << c.config;
}

// Settings from a JSON object of setting key to value.
FoundrySettings settings_of(std::string_view text) {
  FoundrySettings settings;
  // The parsed value needs a name: `items()` refers to it without owning it, and a temporary could
  // be gone before the loop runs.
  const json::Value parsed = parse(text);
  for (const auto& [key, value] : parsed.items()) settings.emplace(key, value);
  return settings;
}

TEST(ImportCalendar, Clock) {
  struct Case {
    std::string time;
    std::string expected;  // the clock's data, or "none"
  };
  // Halves round away from zero, so 1234.5 becomes 1235 and -0.5 becomes -1. The time must be a
  // JSON number; the text "3600" gives no clock, although `lenient_number` would read it.
  const Case cases[] = {{"1234.5", R"({"time":1235.0})"}, {"-0.5", R"({"time":-1.0})"},
                        {"86400", R"({"time":86400.0})"}, {"3600", R"({"time":3600.0})"},
                        {R"("3600")", "none"},            {"null", "none"}};
  for (const Case& c : cases) {
    ImportReport report;
    auto documents = import_calendar(settings_of(R"({"core.time":)" + c.time + "}"), report);
    if (c.expected == "none") {
      EXPECT_TRUE(documents.empty()) << c.time;
      continue;
    }
    ASSERT_EQ(documents.size(), 1u) << c.time;
    const shared::Document& clock = documents[0];
    EXPECT_EQ(clock.id, "WorldClock000000");
    EXPECT_EQ(clock.kind, shared::DocKind::setting);
    EXPECT_EQ(clock.type, "clock");
    EXPECT_FALSE(clock.parent);
    EXPECT_EQ(json::write(clock.data), c.expected);
    // Observer as the default level with no entries for particular members.
    EXPECT_EQ(clock.ownership, (shared::Ownership{shared::AccessLevel::observer, {}}));
    EXPECT_EQ(clock.version, 0u);
    EXPECT_TRUE(report.notes.empty());
  }
  ImportReport report;
  EXPECT_TRUE(import_calendar({}, report).empty());
  EXPECT_TRUE(report.notes.empty());
}

// The least the search accepts as a calendar: `months.values` and `days.values` must both be
// arrays, but they may be empty, unlike the months of a Simple Calendar configuration.
const std::string found_calendar = R"({"months":{"values":[]},"days":{"values":[]},"name":"Found"})";

// The calendar document's calendar name for a set of settings, or "none".
std::string calendar_name(const std::string& settings_text) {
  // The settings passed here must not hold a usable "core.time", since a clock document would
  // break the count of one.
  ImportReport report;
  auto documents = import_calendar(settings_of(settings_text), report);
  if (documents.empty()) return "none";
  EXPECT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents.back().id, "WorldCalendar000");
  EXPECT_EQ(documents.back().type, "calendar");
  const json::Value& name = documents.back().data["calendar"]["name"];
  // A name that isn't text is returned as JSON, so a mismatch shows up in the failure message
  // instead of throwing.
  return name.is_string() ? name.get<std::string>() : json::write(name);
}

TEST(ImportCalendar, WhichCalendar) {
  const std::string sc = "foundryvtt-simple-calendar.";
  // Each month is an empty object, enough for either configuration to convert, so the resulting
  // name shows which was chosen.
  const std::string two = "[{\"id\":\"a\",\"name\":\"A\",\"months\":[{}]},{\"id\":\"b\",\"name\":\"B\",\"months\":[{}]}]";
  struct Case {
    std::string settings, expected;
  };
  // An active id that matches nothing, or isn't text, selects the first configuration. An empty
  // configuration list lets the older month setting be used, but a chosen configuration without
  // months skips it and goes on to the search through the other settings. There the lowest key
  // wins, after those beginning with "calendaria.". A missing, empty or non-text name is replaced
  // by "Imported calendar".
  const Case cases[] = {
      {R"({")" + sc + R"(calendar-configuration":)" + two + R"(,")" + sc + R"(active-calendar":"b"})", "B"},
      {R"({")" + sc + R"(calendar-configuration":)" + two + R"(,")" + sc + R"(active-calendar":"c"})", "A"},
      {R"({")" + sc + R"(calendar-configuration":)" + two + R"(,")" + sc + R"(active-calendar":2})", "A"},
      {R"({")" + sc + R"(calendar-configuration":)" + two + "}", "A"},
      // A chosen configuration without months does not fall back to the older form.
      {R"({")" + sc + R"(calendar-configuration":[{"id":"a"}],")" + sc + R"(month-configuration":[{}]})", "none"},
      {R"({")" + sc + R"(calendar-configuration":[{"id":"a"}],")" + sc + R"(month-configuration":[{}],)" +
           R"("zz.cal":)" + found_calendar + "}",
       "Found"},
      {R"({")" + sc + R"(calendar-configuration":[],")" + sc + R"(month-configuration":[{}]})", "Simple Calendar"},
      {R"({")" + sc + R"(month-configuration":null})", "none"},
      // calendaria. settings are searched first; a list element and an object member count.
      {R"({"aa.cal":{"months":{"values":[]},"days":{"values":[]},"name":"First by key"},)"
       R"("calendaria.x":[1,)" + found_calendar + "]}",
       "Found"},
      {R"({"aa.cal":{"months":{"values":[]},"days":{"values":[]},"name":"First by key"},"zz":)" + found_calendar + "}",
       "First by key"},
      {R"({"x":{"a":1,"b":)" + found_calendar + "}}", "Found"},
      {R"({"x":{"months":{"values":[]},"days":{"values":{}}}})", "none"},
      {R"({"x":{"months":{"values":[]},"days":{"values":[]},"name":""}})", "Imported calendar"},
      {R"({"x":{"months":{"values":[]},"days":{"values":[]},"name":7}})", "Imported calendar"},
  };
  for (const Case& c : cases) EXPECT_EQ(calendar_name(c.settings), c.expected) << c.settings;
}

TEST(ImportCalendar, OlderSimpleCalendarFormAndSearchResultsKeepTheirKeys) {
  const std::string sc = "foundryvtt-simple-calendar.";
  ImportReport report;
  // The older form spreads one configuration over separate settings for months, leap rule, time
  // and year; the result must be the same kind of calendar as from a single configuration.
  auto documents = import_calendar(
      settings_of(R"({")" + sc + R"(month-configuration":[{"name":"M","numberOfDays":10}],")" + sc +
                  R"(leap-year-rule":{"rule":"gregorian"},")" + sc + R"(time-configuration":{"hoursInDay":20},)" +
                  R"(")" + sc + R"(year-configuration":{"postfix":"DR"},"core.time":5})"),
      report);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].id, "WorldClock000000");
  const json::Value& calendar = documents[1].data["calendar"];
  EXPECT_EQ(json::write(calendar["years"]),
            R"({"firstWeekday":0.0,"leapYear":{"keepEvery":400,"leapInterval":4,"leapStart":0,"skipEvery":100},)"
            R"("suffix":"DR","yearZero":0.0})");
  EXPECT_EQ(calendar["days"]["hoursPerDay"], 20.0);

  // A calendar found by the search is taken over as it stands, unknown members and a null `years`
  // included; here just the missing name is filled in.
  auto kept = import_calendar(
      settings_of(R"({"x":{"months":{"values":[]},"days":{"values":[]},"extra":[1],"years":null}})"), report);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json::write(kept[0].data),
            R"({"calendar":{"days":{"values":[]},"extra":[1],"months":{"values":[]},"name":"Imported calendar","years":null}})");
  auto without_years =
      import_calendar(settings_of(R"({"x":{"months":{"values":[]},"days":{"values":[]},"name":"N"}})"), report);
  // An absent `years` gets this default, whereas the null one above was kept: presence of the key
  // decides, not its value.
  EXPECT_EQ(json::write(without_years[0].data["calendar"]["years"]), R"({"firstWeekday":0,"yearZero":0})");
  // One report serves all three imports, so this covers each of them.
  EXPECT_TRUE(report.notes.empty());
}

TEST(ImportCalendar, Dnd5eCalendarNote) {
  struct Case {
    std::string settings;
    bool noted;
  };
  // The note needs `enabled` to be a real true, the calendar to be a text other than "gregorian",
  // and no calendar to have been found elsewhere; the last row adds one to the otherwise noted
  // settings and the note disappears.
  const Case cases[] = {
      {R"({"dnd5e.calendarConfig":{"enabled":true},"dnd5e.calendar":"harptos"})", true},
      {R"({"dnd5e.calendarConfig":{"enabled":false},"dnd5e.calendar":"harptos"})", false},
      {R"({"dnd5e.calendarConfig":{"enabled":"true"},"dnd5e.calendar":"harptos"})", false},
      {R"({"dnd5e.calendarConfig":{"enabled":true},"dnd5e.calendar":"gregorian"})", false},
      {R"({"dnd5e.calendarConfig":{"enabled":true},"dnd5e.calendar":5})", false},
      {R"({"dnd5e.calendarConfig":{"enabled":true},"dnd5e.calendar":"harptos","x":)" + found_calendar + "}", false},
  };
  for (const Case& c : cases) {
    ImportReport report;
    import_calendar(settings_of(c.settings), report);
    if (!c.noted) {
      EXPECT_TRUE(report.notes.empty()) << c.settings;
      continue;
    }
    // ASSERT, because the lines below index the first note.
    ASSERT_EQ(report.notes.size(), 1u) << c.settings;
    EXPECT_EQ(report.notes[0].severity, NoteSeverity::lost);
    EXPECT_EQ(report.notes[0].what,
              "dnd5e's calendar (Kestu doesn't ship setting calendars; pick or build one under the clock's Calendar…)");
    // The example is the calendar's id from the settings, which tells the reader of the report
    // which calendar to rebuild.
    EXPECT_EQ(report.notes[0].examples, std::vector<std::string>{"harptos"});
    EXPECT_EQ(report.notes[0].count, 1u);
  }
}

shared::Document note_entry(std::string id, std::string_view start_date, std::string_view extra = "") {
  // `extra` goes in between two members, so it must be empty or end with its own comma.
  std::string data = R"({"type":"note",)" + std::string(extra) +
                     R"("flags":{"foundryvtt-simple-calendar":{"noteData":{"startDate":)" + std::string(start_date) +
                     "}}}}";
  return shared::Document{std::move(id), shared::DocKind::entry, std::nullopt, std::nullopt, parse(data), {}, 0};
}

// Without a leap rule every year has 12 × 30 = 360 days. There is no `days` member, so the dates
// below also rely on the default 24 hours of 60 minutes of 60 seconds.
const json::Value thirty_day_months = parse(
    R"({"months":{"values":[{"days":30},{"days":30},{"days":30},{"days":30},{"days":30},{"days":30},)"
    R"({"days":30},{"days":30},{"days":30},{"days":30},{"days":30},{"days":30}]},"years":{"yearZero":0}})");

TEST(NoteDates, StartDatesInWorldSeconds) {
  struct Case {
    std::string start, extra;
    json::Value calendar;
    std::string fields;  // the entry's fields afterwards
  };
  // A text unit is ignored in favour of the default 60, so day 1 and minute 1 give 86400 + 60 =
  // 86460.
  json::Value text_minutes = thirty_day_months;
  text_minutes["days"] = {{"secondsPerMinute", "30"}};
  // A zero unit is used as given: days, hours and minutes then last no time at all, and 2.4
  // seconds alone remain, rounded to 2.
  json::Value no_minutes = thirty_day_months;
  no_minutes["days"] = {{"secondsPerMinute", 0}};
  // Months and days count from 0. The first row is 360 + 60 + 4 = 424 days, or 36633600 seconds,
  // plus 13 × 3600 and 30 × 60, which makes 36682200. Parts that are missing or unreadable count
  // as 0, and the total is rounded with halves away from zero. `fields` that isn't an object is
  // replaced; an object keeps its other members beside the new date.
  const Case cases[] = {
      {R"({"year":1,"month":2,"day":4,"hour":13,"minute":30,"seconds":0})", "", thirty_day_months,
       R"({"date":36682200.0})"},
      {R"({"year":"1","month":"2","day":"4","hour":"abc"})", "", thirty_day_months, R"({"date":36633600.0})"},
      {R"({"seconds":0.5})", "", thirty_day_months, R"({"date":1.0})"},
      {R"({"seconds":-0.5})", "", thirty_day_months, R"({"date":-1.0})"},
      {R"({"year":-1})", "", thirty_day_months, R"({"date":-31104000.0})"},
      {R"("yesterday")", "", thirty_day_months, R"({"date":0.0})"},
      {R"({"day":1,"minute":1})", R"("fields":"text",)", text_minutes, R"({"date":86460.0})"},
      {R"({"day":1,"minute":1,"seconds":2.4})", R"("fields":{"place":"Keep"},)", no_minutes,
       R"({"date":2.0,"place":"Keep"})"},
      {R"({"hour":"inf"})", "", thirty_day_months, R"({"date":null})"},
  };
  for (const Case& c : cases) {
    std::vector<shared::Document> documents{note_entry("Note000000000001", c.start, c.extra)};
    EXPECT_EQ(import_note_dates(documents, c.calendar), std::vector<std::string>{"Note000000000001"}) << c.start;
    EXPECT_EQ(documents[0].data["type"], "event");
    EXPECT_EQ(json::write(documents[0].data["fields"]), c.fields) << c.start;
    // Once an event, a second run leaves it as it is.
    EXPECT_TRUE(import_note_dates(documents, c.calendar).empty());
  }
}

TEST(NoteDates, OnlyNoteEntriesWithAStartDate) {
  // All of these but the plain one start as note entries with a start date; the lines below then
  // spoil one condition in each of four. The null start date still counts as present and reads as
  // the first moment of year zero.
  std::vector<shared::Document> documents{
      note_entry("Note000000000001", "{}"),
      note_entry("Event00000000001", "{}"),
      note_entry("Quest00000000001", "{}"),
      note_entry("Untyped000000001", "{}"),
      note_entry("Actor00000000001", "{}"),
      shared::Document{"Plain00000000001", shared::DocKind::entry, std::nullopt, std::nullopt,
                       parse(R"({"type":"note","flags":{}})"), {}, 0},
      note_entry("NullDate00000001", "null"),
  };
  documents[1].data["type"] = "event";
  documents[1].data["fields"] = {{"date", 5.0}};
  documents[2].data["type"] = "quest";
  documents[3].data.erase("type");
  // The data still has the type "note", so the document's kind alone must rule this one out.
  documents[4].kind = shared::DocKind::actor;
  // A full copy taken before the import, because the import changes the documents in place.
  const std::vector<shared::Document> before = documents;
  EXPECT_EQ(import_note_dates(documents, thirty_day_months),
            (std::vector<std::string>{"Note000000000001", "NullDate00000001"}));
  // The entries at 1 to 5 must come through unchanged; those at 0 and 6 are the two that were
  // dated.
  for (std::size_t i = 1; i < 6; ++i)
    EXPECT_EQ(json::write(documents[i].data), json::write(before[i].data)) << documents[i].id;
  EXPECT_EQ(json::write(documents[6].data["fields"]), R"({"date":0.0})");
}

}  // namespace
}  // namespace kestu::foundry
