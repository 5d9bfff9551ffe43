// The headers, bodies and traces of every route, through the running program.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/sniff.h"
#include "support/client.h"
#include "support/server.h"

namespace {

using testsupport::Headers;
using testsupport::HttpGet;
using testsupport::HttpResult;
using testsupport::ServerProcess;

// The part of the header block that stays the same whichever route answers. The tests compare
// whole header lists, so a change to a value here, even in its spacing, has to match what the
// server sends.
const Headers kBlockTail = {
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE"},
    {"Access-Control-Allow-Headers",
     "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token"},
    {"Access-Control-Expose-Headers", "Authorization"},
};

// The headers the route set itself: all but the three every response carries.
Headers ownHeaders(const HttpResult& r) {
  Headers out;
  for (const auto& h : r.headers) {
    // Names are matched with exact case. A header arriving as "date" would stay in the result and
    // fail the comparisons below.
    if (h.first == "Content-Length" || h.first == "Connection" || h.first == "Date") continue;
    out.push_back(h);
  }
  return out;
}

Headers block(const std::string& type, const std::string& origin) {
  // Content-Type comes first, then the origin, then the tail: six headers in all. A route that
  // sends the same headers in another order can't be checked with this and needs a list of its
  // own.
  Headers h = {{"Content-Type", type}, {"Access-Control-Allow-Origin", origin}};
  h.insert(h.end(), kBlockTail.begin(), kBlockTail.end());
  return h;
}

class HandlersTest : public ::testing::Test {
 protected:
  // One server process serves the whole suite, so its output piles up from test to test. A test
  // that reads the trace must either search on from a marker or note the output's size before its
  // request.
  static void SetUpTestSuite() {
    // This origin is what VastxmlHeaders expects back in Access-Control-Allow-Origin.
    server = new ServerProcess({{"vastxml_partner_origin", "https://partner.example"}});
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static HttpResult get(const std::string& target, const Headers& h = {}) { return HttpGet(server->Port(), target, h); }
  static ServerProcess* server;
};

ServerProcess* HandlersTest::server = nullptr;

TEST_F(HandlersTest, TagRoutesWithLocElseReferer) {
  struct Case {
    const char* query;
    const char* referer;  // nullptr: no Referer header
    const char* origin;
  };
  const Case cases[] = {
      {"?loc=https%3A%2F%2Fpub.example%3A8443%2Fpath%2Fp%3Fq%3D1", "http://ref.example/x", "https://pub.example:8443"},
      {"?loc=HTTPS://Pub.Example/a", nullptr, "https://Pub.Example"},
      {"", "https://ref.example:8080/page?x=1", "https://ref.example:8080"},
      {"?loc=", "http://ref.example/", "http://ref.example"},
      {"?loc=%zz", "http://ref.example/", "http://ref.example"},  // a bad escape leaves loc out
      {"?loc=http://[::1", "http://ref.example/", "http://ref.example"},
      {"?loc=http://[::1", "http://[::1", "*"},
      {"", "http://[bad", "*"},
      {"", nullptr, "://"},
      {"?loc=just-text", nullptr, "://"},
  };
  // Each route runs through all ten cases, because the three must agree on the origin.
  for (const char* route : {"/asyncjs", "/async", "/ajs"}) {
    for (const Case& c : cases) {
      Headers h;
      if (c.referer) h.emplace_back("Referer", c.referer);
      HttpResult r = get(std::string(route) + c.query, h);
      EXPECT_EQ(r.status, 200) << route << c.query;
      EXPECT_EQ(ownHeaders(r), block("text/html; charset=utf-8", c.origin)) << route << c.query;
    }
  }
}

TEST_F(HandlersTest, VideoAndAudioUseTheRefererAlone) {
  for (const char* route : {"/video", "/audio"}) {
    // On the tag routes this loc would win over the Referer. Here the expected origin is the
    // Referer's, and the next request shows that loc isn't used even when no Referer is sent.
    HttpResult r = get(std::string(route) + "?loc=https://pub.example/", {{"Referer", "https://ref.example:81/v"}});
    EXPECT_EQ(ownHeaders(r), block("application/xml", "https://ref.example:81")) << route;
    EXPECT_EQ(ownHeaders(get(std::string(route) + "?loc=https://pub.example/")), block("application/xml", "://"))
        << route;
    EXPECT_EQ(ownHeaders(get(route, {{"Referer", "http://[x"}})), block("application/xml", "*")) << route;
  }
}

TEST_F(HandlersTest, VideoTracesItsPlayerValues) {
  get("/video?deviceSession=ds1&rand=42&ua=Mozilla%2F5.0&user_id=u9");
  // The trace is read as soon as the response is in, so the test relies on the server having
  // written it by then.
  const std::string out = server->Stdout();
  // This finds the first call in the output, which may come from an earlier test. The search below
  // runs from there to the end, so older traces before the wanted one do no harm.
  size_t at = out.find("Video api called\n");
  ASSERT_NE(at, std::string::npos) << out;
  // The values come in a fixed order, one to a line and already unescaped. A parameter the request
  // left out still has its line, with nothing after the space.
  EXPECT_NE(out.find("deviceSession ds1\nrand 42\nadDuration \nclientIp \nref \nua Mozilla/5.0\nuuid \n"
                     "segUpid \npid \nuser_id u9\n",
                     at),
            std::string::npos)
      << out;
}

TEST_F(HandlersTest, VideoTraceWritesControlBytesAsEscapes) {
  // The check for raw control bytes below covers everything it is given, so it must see the output
  // of this request alone.
  const size_t before = server->Stdout().size();
  get("/video?ua=x%0d%0a2026/12/16%2000:00:00%20FORGED%1b[31m&ref=a%0Ab%7Fc%09d%00");
  const std::string out = server->Stdout().substr(before);
  // %0d%0a must come out as the four characters \r\n, not as a line break. The newlines around the
  // expected text show that the whole value stays on one line.
  EXPECT_NE(out.find("\nua x\\r\\n2026/12/16 00:00:00 FORGED\\x1b[31m\n"), std::string::npos) << out;
  // A tab passes unchanged, and a NUL at the very end is still written, as \x00.
  EXPECT_NE(out.find("\nref a\\nb\\x7fc\td\\x00\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2026/12/16 00:00:00 FORGED"), std::string::npos) << out;
  // Newline and tab aren't in this list because the trace may hold them. The byte is reported as a
  // number since it can't be printed.
  for (char c : {'\r', '\x1b', '\x7f', '\0'}) EXPECT_EQ(out.find(c), std::string::npos) << int(c) << " in " << out;
}

TEST_F(HandlersTest, RoutesWithoutHeadersOfTheirOwn) {
  for (const char* route : {"/iframe?zoneid=1", "/outstream?zoneid=1"}) {
    HttpResult r = get(route, {{"Referer", "https://ref.example/"}});
    EXPECT_EQ(r.status, 200) << route;
    // Only the type that sniffing the body gives, and none for an empty body.
    Headers want;
    // The expected type is worked out from the body received, so the check holds whether a zone
    // gives markup, plain text or nothing.
    if (!r.body.empty()) want.emplace_back("Content-Type", platform::DetectContentType(r.body));
    EXPECT_EQ(ownHeaders(r), want) << route;
  }
  // The home page is sniffed as HTML and carries nothing else.
  EXPECT_EQ(ownHeaders(get("/", {{"Referer", "https://ref.example/"}})),
            (Headers{{"Content-Type", "text/html; charset=utf-8"}}));
  HttpResult sdk = get("/request_sdk?zoneid=1", {{"Referer", "https://ref.example/"}});
  EXPECT_EQ(ownHeaders(sdk), (Headers{{"Content-Type", "application/json"}}));
}

TEST_F(HandlersTest, VastxmlHeaders) {
  HttpResult r = get("/vastxml?xmlkey=abc", {{"Referer", "https://ref.example/"}});
  // The origin is the configured one, not that of the Referer sent along.
  EXPECT_EQ(ownHeaders(r), (Headers{{"Access-Control-Allow-Credentials", "true"},
                                    {"Access-Control-Allow-Origin", "https://partner.example"},
                                    {"Content-Type", "text/xml;charset=UTF-8"}}));
}

TEST_F(HandlersTest, TestResponseUsesLocAlone) {
  HttpResult r = get("/testresponse?loc=https://pub.example:8443/a?b=c", {{"Referer", "https://ref.example/"}});
  EXPECT_EQ(r.body, "Test response");
  // The origin stands before the type here, so block() would give the wrong order.
  Headers want = {{"Access-Control-Allow-Origin", "https://pub.example:8443"},
                  {"Content-Type", "text/json; charset=utf-8"}};
  want.insert(want.end(), kBlockTail.begin(), kBlockTail.end());
  EXPECT_EQ(ownHeaders(r), want);
  // With no loc the origin is empty even though a Referer is sent, unlike on the tag routes.
  EXPECT_EQ(get("/testresponse", {{"Referer", "https://ref.example/"}}).Header("Access-Control-Allow-Origin"), "://");
  const std::string out = server->Stdout();
  size_t start = out.find("Request Start time : ");
  ASSERT_NE(start, std::string::npos) << out;
  EXPECT_NE(out.find(" +0000 UTC\nRequest End time : ", start), std::string::npos) << out;
}

// Seconds since 1970 of an HTTP date in GMT.
std::time_t parseHttpDate(const std::string& text) {
  std::tm tm{};
  // A text that doesn't match gives -1, one second before 1970, which is far enough from the
  // expected times to fail the checks below.
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

TEST_F(HandlersTest, CookiesyncSetsBuyerCookie) {
  // Taken before the request, so the expiry can only look slightly later than it is. The tolerance
  // of 3700 seconds is one hour for a clock change plus 100 seconds.
  std::time_t now = std::time(nullptr);
  HttpResult r = get("/cookiesync?put=abc&expire=30");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(ownHeaders(r).size(), 1u);
  const std::string cookie = r.Header("Set-Cookie");
  // The prefix is 22 characters long, so the date starts at 22 in the next line. With put=x it is
  // two shorter, hence the 20 further down.
  ASSERT_EQ(cookie.rfind("DSP_COOK=abc; Expires=", 0), 0u) << cookie;
  std::time_t expires = parseHttpDate(cookie.substr(22));
  // Thirty calendar days: a daylight-saving change on the way may move it an hour.
  EXPECT_NEAR(static_cast<double>(expires - now), 30.0 * 86400, 3700) << cookie;

  // Without expire the cookie expires at the moment of the request, give or take three seconds.
  const std::string now2 = get("/cookiesync?put=x").Header("Set-Cookie");
  EXPECT_NEAR(static_cast<double>(parseHttpDate(now2.substr(20)) - std::time(nullptr)), 0, 3) << now2;
  // The plus decodes to a space, the quote and the semicolon are dropped, and the space left in
  // the value makes it quoted. The 18 characters compared end just before Expires.
  EXPECT_EQ(get("/cookiesync?put=a+b%22c%3Bd&expire=1").Header("Set-Cookie").substr(0, 18), "DSP_COOK=\"a bcd\"; ");
  // The number is too large for 64 bits and must end at the last date with a four-digit year. A
  // missing put leaves the value empty.
  EXPECT_EQ(get("/cookiesync?expire=99999999999999999999").Header("Set-Cookie"),
            "DSP_COOK=; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
  // This many days back is more than 270,000 years, so the date stops at its lower limit.
  EXPECT_EQ(get("/cookiesync?expire=-99999999").Header("Set-Cookie"),
            "DSP_COOK=; Expires=Mon, 01 Jan 1601 00:00:00 GMT");
}

}  // namespace
