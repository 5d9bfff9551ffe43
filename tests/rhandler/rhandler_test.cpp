/*
 * Checks the text results of three helpers against tables that pair an input with the exact output
 * expected. The helpers are called directly, so no request or server is involved. A row that fails
 * prints its input, and the loop goes on to the next row.
 */
#include "rhandler/rhandler.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(AllowedOriginTest, Table) {
  struct Case {
    const char* source;
    const char* origin;
  };
  // The result keeps scheme and host with port, and drops user info, path, query and fragment. The
  // scheme is lowercased, the host is not. Missing parts still leave "://", while input that
  // doesn't parse, such as an unclosed bracket or "%zz", gives "*".
  const Case cases[] = {
      {"https://pub.example:8443/path/page?q=1#frag", "https://pub.example:8443"},
      {"HTTP://Pub.Example/", "http://Pub.Example"},
      {"http://user:pw@host.example/x", "http://host.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"//host.example/x", "://host.example"},
      {"", "://"},
      {"just-text", "://"},
      {"mailto:a@b.example", "mailto://"},
      {"http://[::1", "*"},
      {"http://host/%zz", "*"},
      {"http://host\x01/", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(rhandler::AllowedOrigin(c.source), c.origin) << c.source;
}

TEST(SanitizeCookieValueTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a,b", "\"a,b\""},
      {"a\"b;c\\d", "abcd"},
      {"tab\there", "tabhere"},
      {"caf\xc3\xa9", "caf"},
      {"\x7f" "x~", "x~"},
      {"\";\\", ""},
      {"=!#$%&'()*+-./:<>?@[]^_`{|}", "=!#$%&'()*+-./:<>?@[]^_`{|}"},
  };
  for (const Case& c : cases) EXPECT_EQ(rhandler::SanitizeCookieValue(c.in), c.out) << c.in;
}

TEST(DspCookieTest, ExpiryIsCalendarDaysAndClamped) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t t = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    int64_t days;
    const char* cookie;
  };
  // 366 days from 14 Nov 2023 land on 14 Nov 2024 because 29 Feb 2024 lies between. -200000 days
  // is about 547 years back, before 1601, so the lower bound applies.
  const Case cases[] = {
      {0, "DSP_COOK=v; Expires=Tue, 14 Nov 2023 22:13:20 GMT"},
      {30, "DSP_COOK=v; Expires=Thu, 14 Dec 2023 22:13:20 GMT"},
      {-1, "DSP_COOK=v; Expires=Mon, 13 Nov 2023 22:13:20 GMT"},
      {366, "DSP_COOK=v; Expires=Thu, 14 Nov 2024 22:13:20 GMT"},
      {2000000000, "DSP_COOK=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "DSP_COOK=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
      {-200000, "DSP_COOK=v; Expires=Mon, 01 Jan 1601 00:00:00 GMT"},
      {INT64_MIN, "DSP_COOK=v; Expires=Mon, 01 Jan 1601 00:00:00 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(rhandler::DspCookie("v", c.days, t), c.cookie) << c.days;
  EXPECT_EQ(rhandler::DspCookie("a b", 0, t), "DSP_COOK=\"a b\"; Expires=Tue, 14 Nov 2023 22:13:20 GMT");
}

}  // namespace
