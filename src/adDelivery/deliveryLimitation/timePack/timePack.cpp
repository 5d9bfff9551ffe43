// The date, weekday and hour checks on the local clock, and the clock itself,
// which tests may set.
#include "adDelivery/deliveryLimitation/timePack/timePack.h"

#include <atomic>
#include <string>

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::deliveryLimitation::timePack {

namespace {

std::time_t systemClock() { return std::time(nullptr); }

// Atomic so that SetClock can replace the pointer while other threads run checks; relaxed order is
// enough because no other data is published with it.
std::atomic<std::time_t (*)()> clockSource{systemClock};

// localtime_r fills the caller's own tm, so threads do not share a buffer as they would with
// std::localtime.
std::tm localNow() {
  const std::time_t now = Now();
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table; targetDate tests the month before it calls this.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The date of the first eight digits of data as year*10000 + month*100 + day;
// -1, earlier than any real day, when there are fewer digits or no such day.
long targetDate(std::string_view data) {
  int digits[8];
  int n = 0;
  for (char c : data) {
    // Separators are skipped: "2024-03-05" gives 20240305, while "2024-3-05" has only seven digits
    // and gives -1.
    if (c >= '0' && c <= '9') {
      digits[n++] = c - '0';
      if (n == 8) break;
    }
  }
  if (n < 8) return -1;
  const int y = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const int m = digits[4] * 10 + digits[5];
  const int d = digits[6] * 10 + digits[7];
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return -1;
  return static_cast<long>(y) * 10000 + m * 100 + d;
}

// Only commas survive as separators: "1, 2" becomes "1,2", but "1;2" becomes "12".
std::string digitsAndCommas(std::string_view data) {
  std::string out;
  for (char c : data) {
    if ((c >= '0' && c <= '9') || c == ',') out.push_back(c);
  }
  return out;
}

}  // namespace

std::time_t Now() { return clockSource.load(std::memory_order_relaxed)(); }

// A null argument puts the system clock back.
void SetClock(std::time_t (*now)()) { clockSource.store(now ? now : systemClock, std::memory_order_relaxed); }

bool Date(std::string_view limitation, std::string_view op) {
  const std::tm tm = localNow();
  const long today = static_cast<long>(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  // With a target of -1, today passes ">", ">=" and "!=" and fails the other three operators.
  const long target = targetDate(limitation);
  if (op == "<") return today < target;
  if (op == ">") return today > target;
  if (op == "<=") return today <= target;
  if (op == ">=") return today >= target;
  if (op == "==") return today == target;
  if (op == "!=") return today != target;
  return false;
}

// tm_wday runs from 0 for Sunday to 6 for Saturday, so "0,6" names the weekend.
bool Day(std::string_view limitation, std::string_view op) {
  return validation::ListTest(digitsAndCommas(limitation), op, std::to_string(localNow().tm_wday));
}

// The hour is 0 to 23, written without a leading zero: "9", not "09".
bool Hour(std::string_view limitation, std::string_view op) {
  return validation::ListTest(digitsAndCommas(limitation), op, std::to_string(localNow().tm_hour));
}

}  // namespace adDelivery::deliveryLimitation::timePack
