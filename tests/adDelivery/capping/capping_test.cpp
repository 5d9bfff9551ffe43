/*
 * Checks how view limits are decided from the counts and times a visitor's cookies carry. Each
 * decision case builds a request from a cookie string, runs CheckCaping on it under a fixed clock,
 * and compares the verdict and, where given, the printed lines. The two lookups behind such a
 * decision, a cookie by name and an entry by id within its value, are also tested on their own.
 * The clock is set before each test because block times and expected output are computed from the
 * same instant.
 */
#include "adDelivery/capping/capping.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "adDelivery/deliveryLimitation/timePack/timePack.h"
#include "support/captured.h"

namespace cp = adDelivery::capping;
namespace tp = adDelivery::deliveryLimitation::timePack;

namespace {

// One constant feeds the clock, the cookie times and the expected text, so a changed value keeps
// them in step.
constexpr std::time_t kNow = 1711886400;
std::time_t fixedClock() { return kNow; }

class Capping : public ::testing::Test {
 protected:
  void SetUp() override { tp::SetClock(fixedClock); }
  void TearDown() override { tp::SetClock(nullptr); }

  static platform::HttpRequest withCookies(const std::string& cookies) {
    platform::HttpRequest r;
    // An empty string stands for a request with no Cookie header at all, not for one with an empty
    // header.
    if (!cookies.empty()) r.headers = {{"Cookie", cookies}};
    return r;
  }
  // CheckCaping with its standard-output lines captured into out.
  static bool run(const std::string& cookies, int64_t id, int64_t block, int64_t cap, int64_t session,
                  const char* types, std::string* out = nullptr) {
    const platform::HttpRequest r = withCookies(cookies);
    testsupport::CaptureStdout();
    const bool got = cp::CheckCaping(r, id, block, cap, session, types);
    // The verdict waits in got so that the capture is ended before returning, even when the caller
    // passes no out.
    const std::string lines = testsupport::CapturedStdout();
    if (out) *out = lines;
    return got;
  }
  // Gives a block time as cookie text: ago(100) is "1711886300".
  static std::string ago(int64_t seconds) { return std::to_string(kNow - seconds); }
};

// Entries are split at "_" and id from value at ".". A missing id gives "0", but "7." gives an
// empty text, a difference that matters for block times in Decisions.
TEST_F(Capping, EntryValueTakesTheLastMatchingEntry) {
  struct {
    const char* cookie;
    int64_t id;
    const char* want;
  } cases[] = {
      {"7.2_12.5_7.4", 7, "4"}, {"7.2_12.5_7.4", 12, "5"}, {"7.2_12.5_7.4", 1, "0"},
      {"", 7, "0"},             {"7", 7, "0"},             {"7.2_7", 7, "2"},  // an entry without "." changes nothing
      {"7.2.9", 7, "2"},        {"7.", 7, ""},              {"07.3", 7, "0"},   // ids compare as texts
      {"-1.3", -1, "3"},        {"_7.1__", 7, "1"},         {"7.x", 7, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::EntryValue(c.cookie, c.id), c.want) << c.cookie << " " << c.id;
}

// A session cap without a block time, or a block time without any cap, sets no limit. The count 99
// and the block time "x" would matter if they were looked at.
TEST_F(Capping, NoCapMeansNoCookieRead) {
  std::string out;
  EXPECT_TRUE(run("KQZCAP=5.99; KQZBLOCK=5.x", 5, 0, 0, 3, "zone", &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(run("KQZCAP=5.99; KQZBLOCK=5.x", 5, 3600, 0, 0, "zone", &out));
  EXPECT_EQ(out, "");
}

// A cap is reached when the count equals it: 3 of 3 is refused, 2 of 3 passes. A block time of
// ago(100) with block 3600 ends at kNow + 3500, so the session count decides; ago(3600) ends
// exactly at kNow and is still inside. An unreadable block time refuses, whereas an unreadable
// count passes as 0.
TEST_F(Capping, Decisions) {
  struct {
    const char* name;
    std::string cookies;
    int64_t id, block, cap, session;
    // Compared with regard to case: "Zone" is not "zone" and gets the campaign cookies.
    const char* types;
    bool want;
    // Left empty, this means the output is not compared, not that nothing is printed.
    std::string lines;
  } cases[] = {
      {"first visit", "", 7, 3600, 3, 2, "banner", true,
       "3600\n" + std::to_string(kNow) + "\nis expired & start new\n"},
      {"total cap reached", "KQCAP=7.3", 7, 0, 3, 0, "banner", false, "0\n" + std::to_string(kNow) + "\n"},
      {"total cap not reached", "KQCAP=7.2", 7, 0, 3, 0, "banner", true, ""},
      {"in window, below session cap", "KQSCAP=7.1; KQBLOCK=7." + ago(100), 7, 3600, 0, 2, "banner", true,
       std::to_string(kNow + 3500) + "\n" + std::to_string(kNow) + "\nnot expie\nhave counr\n"},
      {"in window, session cap reached", "KQSCAP=7.2; KQBLOCK=7." + ago(100), 7, 3600, 0, 2, "banner", false,
       std::to_string(kNow + 3500) + "\n" + std::to_string(kNow) + "\nnot expie\ncount expire\n"},
      {"window over", "KQSCAP=7.2; KQBLOCK=7." + ago(4000), 7, 3600, 0, 2, "banner", true, ""},
      {"now equals the window end", "KQSCAP=7.2; KQBLOCK=7." + ago(3600), 7, 3600, 0, 2, "banner", false, ""},
      {"block time with letters", "KQBLOCK=7.12ab", 7, 3600, 5, 2, "banner", false, ""},
      {"empty block time", "KQBLOCK=7.", 7, 3600, 5, 2, "banner", false, ""},
      {"block time beyond 64 bits", "KQBLOCK=7.99999999999999999999", 7, 3600, 5, 2, "banner", false, ""},
      {"block time with sign", "KQBLOCK=7.+" + ago(4000), 7, 3600, 5, 2, "banner", true, ""},
      {"block time with two signs", "KQBLOCK=7.+-5", 7, 3600, 5, 2, "banner", false, ""},
      {"block time at the range end", "KQBLOCK=7.9223372036854775807", 7, 3600, 5, 2, "banner", true, ""},
      {"unreadable count reads 0", "KQCAP=7.many", 7, 0, 1, 0, "banner", true, ""},
      {"zone cookies", "KQZCAP=5.3", 5, 0, 3, 0, "zone", false, ""},
      {"zone cookies not banner's", "KQCAP=5.3", 5, 0, 3, 0, "zone", true, ""},
      {"campaign cookies", "KQCCAP=9.3", 9, 0, 3, 0, "campaign", false, ""},
      {"Zone reads the campaign cookies", "KQCCAP=5.3", 5, 0, 3, 0, "Zone", false, ""},
      {"Zone ignores the zone cookies", "KQZCAP=5.3", 5, 0, 3, 0, "Zone", true, ""},
      {"session cap 0 in window", "KQSCAP=7.50; KQBLOCK=7." + ago(10), 7, 3600, 2, 0, "banner", true, ""},
      {"last entry of banner 7 is 4", "KQCAP=7.2_12.5_7.4", 7, 0, 5, 0, "banner", true, ""},
      {"last entry of banner 7 reaches 4", "KQCAP=7.2_12.5_7.4", 7, 0, 4, 0, "banner", false, ""},
      {"banner 12 has 5", "KQCAP=7.2_12.5_7.4", 12, 0, 5, 0, "banner", false, ""},
      {"banner 1 has none", "KQCAP=7.2_12.5_7.4", 1, 0, 1, 0, "banner", true, ""},
      {"another id's entries", "KQCAP=12.9_11.9_1.2", 1, 0, 3, 0, "banner", true, ""},
      {"first cookie of a name", "KQCAP=1.1; KQCAP=1.9", 1, 0, 3, 0, "banner", true, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.cookies, c.id, c.block, c.cap, c.session, c.types, &out), c.want) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(out, c.lines) << c.name;
    }
  }
}

// An absent cookie gives an empty text, in which EntryValue finds "0" for an id, so a first
// visitor starts from zero.
TEST_F(Capping, CookieValue) {
  const platform::HttpRequest r = withCookies("KQCAP=7.2; KQBLOCK=7.100");
  EXPECT_EQ(cp::CookieValue(r, "KQCAP"), "7.2");
  EXPECT_EQ(cp::CookieValue(r, "KQBLOCK"), "7.100");
  EXPECT_EQ(cp::CookieValue(r, "KQSCAP"), "");
  EXPECT_EQ(cp::CookieValue(r, ""), "");
}

}  // namespace
