/*
 * Checks the plain data side of HTTP, with requests and responses built by hand and no server:
 * finding cookies, writing dates, and reading and replacing headers. Header names match without
 * regard to case, while cookie names must match exactly. The last tests cover the request's URL
 * text and its query, which is parsed on first use and then kept in the request.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include "platform/url.h"

namespace {

// Each element becomes a Cookie header of its own, in order, so a test can spread cookies over
// several headers.
platform::HttpRequest withCookies(std::vector<std::string> lines) {
  platform::HttpRequest r;
  for (auto& l : lines) r.headers.emplace_back("Cookie", l);
  return r;
}

TEST(RequestCookieTest, Table) {
  struct Case {
    std::vector<std::string> lines;
    const char* name;
    const char* value;
  };
  // The first usable match wins, across headers too. A value with a backslash or an unclosed quote
  // is passed over, so bad\value gives way to the later good.
  const Case cases[] = {
      {{"DSP_COOK=abc"}, "DSP_COOK", "abc"},
      {{"a=1; DSP_COOK=abc; DSP_COOK=def"}, "DSP_COOK", "abc"},
      {{"a=1", "DSP_COOK=second"}, "DSP_COOK", "second"},
      {{"  DSP_COOK=\"quoted\"  "}, "DSP_COOK", "quoted"},
      {{"DSP_COOK=a b,c"}, "DSP_COOK", "a b,c"},
      {{"DSP_COOK=bad\\value; DSP_COOK=good"}, "DSP_COOK", "good"},
      {{"DSP_COOK=\"x"}, "DSP_COOK", ""},
      {{"dsp_cook=abc"}, "DSP_COOK", ""},
      {{"DSP_COOK"}, "DSP_COOK", ""},
      {{"DSP_COOK="}, "DSP_COOK", ""},
      {{";;DSP_COOK=v;;"}, "DSP_COOK", "v"},
      {{"x=1"}, "", ""},
      {{}, "DSP_COOK", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::RequestCookie(withCookies(c.lines), c.name), c.value) << c.name;
}

TEST(RequestCookieTest, FindCookieTellsAnEmptyValueFromNone) {
  // Present but empty gives an empty string. An unclosed quote makes the value unusable and counts
  // as no cookie.
  EXPECT_EQ(platform::FindCookie(withCookies({"a=1; sync_url="}), "sync_url"), std::optional<std::string>(""));
  EXPECT_EQ(platform::FindCookie(withCookies({"a=1"}), "sync_url"), std::nullopt);
  EXPECT_EQ(platform::FindCookie(withCookies({"sync_url=\"x"}), "sync_url"), std::nullopt);
}

TEST(HttpDateTest, Table) {
  struct Case {
    int64_t t;
    const char* text;
  };
  // Times are held to the years 1601 to 9999: one second before the lower end gives the same text
  // as the end itself, as does INT64_MIN.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-11644473600, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {-11644473601, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MIN, "Mon, 01 Jan 1601 00:00:00 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::HttpDate(c.t), c.text) << c.t;
}

TEST(HttpResponseTest, SetReplacesEveryValueAddAppends) {
  platform::HttpResponse w;
  w.Add("X-A", "1");
  w.Add("Content-Type", "a");
  w.Add("x-a", "2");
  // Replaces both X-A and x-a with a single header, which stands where the first one stood.
  w.Set("X-A", "3");
  EXPECT_EQ(w.headers, (platform::HeaderList{{"X-A", "3"}, {"Content-Type", "a"}}));
  EXPECT_TRUE(w.Has("content-type"));
  EXPECT_EQ(w.Get("CONTENT-TYPE"), "a");
  EXPECT_FALSE(w.Has("X-B"));
  EXPECT_EQ(w.Get("X-B"), "");
}

TEST(HttpRequestTest, HeadersAndUrlString) {
  platform::HttpRequest r;
  r.headers = {{"referer", "a"}, {"Referer", "b"}};
  EXPECT_EQ(r.Header("REFERER"), "a");
  EXPECT_EQ(r.HeaderValues("Referer"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Header("Cookie"), "");
  r.target = "/ajs?zoneid=5";
  r.path = r.raw_path = "/ajs";
  r.raw_query = "zoneid=5";
  EXPECT_EQ(r.URLString(), "/ajs?zoneid=5");
  r.target = "/a%20b";
  r.raw_path = "/a%20b";
  r.path = "/a b";
  r.raw_query = "";
  // The escaped path comes back, not the decoded "/a b".
  EXPECT_EQ(r.URLString(), "/a%20b");
}

TEST(HttpRequestTest, QueryIsParsedOnceAndKept) {
  platform::HttpRequest r;
  r.raw_query = "zoneid=5&loc=a+b&x=%zz&zoneid=6";
  const auto& pairs = r.Query();
  EXPECT_EQ(pairs, platform::ParseQuery(r.raw_query));
  // The same address shows that the second call returned the kept pairs and did not parse again.
  EXPECT_EQ(&r.Query(), &pairs);
  const platform::HttpRequest copy = r;
  EXPECT_EQ(copy.Query(), pairs);
  EXPECT_TRUE(platform::HttpRequest{}.Query().empty());
}

}  // namespace
