/*
 * Checks small text, number, random and query helpers against tables of inputs and expected
 * results, and checks that long work on an event loop gives way to other fibers. The tables dwell
 * on the edges: overflow, signs, empty input and malformed escapes.
 */
#include "adDelivery/helper/helper.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "platform/fiber.h"

namespace {

using namespace adDelivery::helper;

// 3725 is 1 * 3600 + 2 * 60 + 5, hence "01:02:05". A full day of 86400 gives an empty text, and a
// negative part is printed with its sign and no padding.
TEST(SmallHelpers, SecondsToTimeAndAddZeros) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {{3725, "01:02:05"}, {59, "00:00:59"}, {60, "00:01:00"},   {86399, "23:59:59"},
               {86400, ""},        {-30, "00:00:-30"}, {0, "00:00:00"}, {3600, "01:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(SecondsToTime(c.in), c.want) << c.in;
  EXPECT_EQ(AddZeros(0), "00");
  EXPECT_EQ(AddZeros(7), "07");
  EXPECT_EQ(AddZeros(10), "10");
  EXPECT_EQ(AddZeros(-5), "-5");
}

// Work that calls Next after each item lets another request of its loop run
// once it has held the thread for a while, and goes on after it.
TEST(Slicer, LongWorkLetsTheLoopsOtherFibersRun) {
  boost::asio::io_context loop;
  bool otherRan = false;
  bool ranBetween = false;
  platform::fiber::Spawn(loop, [&] {
    Slicer slicer;
    // Bounds the loop, so a Slicer that never gives way fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!otherRan && std::chrono::steady_clock::now() < giveUp) slicer.Next();
    // Noted before this fiber ends, because the other one would run afterwards in any case.
    ranBetween = otherRan;
  });
  platform::fiber::Spawn(loop, [&] { otherRan = true; });
  loop.run();
  EXPECT_TRUE(ranBetween);
}

// The whole text must be a number, so a space or a trailing letter gives 0. A number too large for
// 64 bits is held at the nearest limit.
TEST(SmallHelpers, StringToInt) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"12", 12},
               {"-7", -7},
               {"+7", 7},
               {"12a", 0},
               {"", 0},
               {" 5", 0},
               {"5 ", 0},
               {"+", 0},
               {"-", 0},
               {"0x10", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"-99999999999999999999999", INT64_MIN},
               {"00012", 12}};
  for (const auto& c : cases) EXPECT_EQ(StringToInt(c.in), c.want) << c.in;
  EXPECT_EQ(IntToString(-42), "-42");
}

TEST(SmallHelpers, RandomValues) {
  // Five random bytes make ten hex digits.
  std::string t = RandToken(5);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(RandNumber(0), 0);
  EXPECT_EQ(RandNumber(-3), 0);
  for (int i = 0; i < 50; ++i) {
    const int64_t n = RandNumber(10);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 9999999999);
    // Thirty digits do not fit in 64 bits, so the sign alone is checked.
    EXPECT_GE(RandNumber(30), 0);
  }
  // The shared source is safe from many threads at once.
  std::vector<std::thread> threads;
  std::set<std::string> seen;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        std::string tok = RandToken(8);
        RandNumber(10);
        // Guards the set alone; the random calls stay outside the lock so that they overlap
        // between threads.
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(tok);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 200 tokens each make 1600, which leaves room for a few repeats.
  EXPECT_GT(seen.size(), 1500u);
}

TEST(SmallHelpers, Md5Hex) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The first well-formed pair wins: one with a bad escape or a ';' is skipped, so
// "zoneid=1;x=2&zoneid=3" gives "3".
TEST(SmallHelpers, GetUrlParamFollowsTheQueryRules) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  } cases[] = {
      {"zoneid=5&zoneid=6", "zoneid", "5"},
      {"zoneid=", "zoneid", ""},
      {"a=1", "zoneid", ""},
      {"zones=3%7C4", "zones", "3|4"},
      {"loc=a+b", "loc", "a b"},
      {"x=%zz&zoneid=9", "zoneid", "9"},
      {"zoneid=%zz&zoneid=9", "zoneid", "9"},
      {"zoneid=1;x=2&zoneid=3", "zoneid", "3"},
      {"v=\xff\xfe", "v", "\xff\xfe"},
      {"", "zoneid", ""},
  };
  for (const auto& c : cases) {
    platform::HttpRequest r;
    r.raw_query = c.query;
    EXPECT_EQ(GetUrlParam(r, c.name), c.want) << c.query;
  }
}

}  // namespace
