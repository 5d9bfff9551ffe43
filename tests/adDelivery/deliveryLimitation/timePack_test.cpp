#include "adDelivery/deliveryLimitation/timePack/timePack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace t = adDelivery::deliveryLimitation::timePack;

namespace {

std::time_t fixedNow = 0;
std::time_t fixedClock() { return fixedNow; }

// Runs the time checks at a chosen instant in a chosen time zone.
class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    t::SetClock(fixedClock);
  }
  void TearDown() override {
    t::SetClock(nullptr);
    if (hadTz_) {
      ::setenv("TZ", savedTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void at(const char* tz, std::time_t when) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    fixedNow = when;
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

// 2024-03-31 12:00:00 UTC, a Sunday.
constexpr std::time_t kMar31Noon = 1711886400;

TEST_F(Clock, DateComparesWholeLocalDays) {
  at("UTC0", kMar31Noon);
  struct {
    const char *data, *op;
    bool want;
  } cases[] = {
      {"20240331", "==", true},   {"2024-03-31", "==", true},  {"2024/03/31 10:00", "==", true},
      {"20240331", "!=", false},  {"20240331", "<=", true},    {"20240331", ">=", true},
      {"20240331", "<", false},   {"20240331", ">", false},    {"20240401", "<", true},
      {"20240401", ">", false},   {"20240330", ">", true},     {"20240330", "<=", false},
      {"20240230", "<", false},   {"20240230", ">", true},     // no such day: long ago
      {"20240230", "!=", true},   {"20240230", "==", false},   {"2024033", ">", true},  // seven digits
      {"20230229", ">=", true},   {"20240229", "<", false},    // 2024 is a leap year: a real day
      {"20240331", "=", false},   {"20240331", "=~", false},   {"20240331", "", false},
      {"20240331", "lt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t::Date(c.data, c.op), c.want) << c.data << " " << c.op;
}

TEST_F(Clock, DateUsesTheLocalZone) {
  // 23:30 UTC on the 30th is already the 31st in Berlin (UTC+1 that night).
  at("CET-1CEST,M3.5.0,M10.5.0/3", 1711841400);
  EXPECT_TRUE(t::Date("20240331", "=="));
  at("UTC0", 1711841400);
  EXPECT_TRUE(t::Date("20240330", "=="));
}

TEST_F(Clock, DayAndHour) {
  at("UTC0", kMar31Noon);  // Sunday, 12 o'clock
  EXPECT_TRUE(t::Day("0,6", "=~"));
  EXPECT_FALSE(t::Day("1, 2, 3", "=~"));
  EXPECT_TRUE(t::Day("1, 2, 3", "!~"));
  EXPECT_FALSE(t::Day("0", "=="));
  at("UTC0", kMar31Noon + 86400 * 2);  // Tuesday
  EXPECT_TRUE(t::Day("1, 2, 3", "=~"));  // the blanks are removed
  EXPECT_FALSE(t::Day("1;2", "=~"));     // every other character goes too: this reads as 12
}

TEST_F(Clock, HoursWithoutLeadingZeros) {
  at("UTC0", kMar31Noon - 3 * 3600);  // 9 o'clock
  EXPECT_TRUE(t::Hour("8,9,10", "=~"));
  EXPECT_FALSE(t::Hour("09", "=~"));
  EXPECT_TRUE(t::Hour("09", "!~"));
  EXPECT_TRUE(t::Hour(" 9 ", "=~"));
  EXPECT_FALSE(t::Hour("9", "="));
  at("EST5EDT", kMar31Noon);  // 8 o'clock in New York (daylight time)
  EXPECT_TRUE(t::Hour("8", "=~"));
  at("UTC0", kMar31Noon - 12 * 3600);  // midnight
  EXPECT_TRUE(t::Hour("0", "=~"));
}

}  // namespace
