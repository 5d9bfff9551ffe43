/*
 * Runs the ad entry points in-process against test stores and compares the string each returns,
 * and in places the trace it prints, with exact text. One set of stores lives for the whole suite;
 * before each test it is reset and filled with the same seven zones, so the expectations below
 * depend on those rows. A test passes a query string through call(), which builds the request and
 * a throwaway response. Tests that check the trace start capturing before the call and collect the
 * output before asserting.
 */
#include "adDelivery/adDelivery.h"

#include <gtest/gtest.h>

#include "adDelivery/zone/zone.h"
#include "support/redis_fixture.h"
#include "support/captured.h"

namespace {

// PHP serialize() text, in which each string carries its byte length: s:8 counts "app_type". kWeb
// stores its value as an integer and kApp as a string; editing a string means updating its count.
const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const char* const kApp = R"(a:1:{s:8:"app_type";s:1:"1";})";

class EntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores = new testsupport::TestStores();
    adDelivery::zone::Init();
  }
  static void TearDownTestSuite() { delete stores; }
  // A fatal failure here keeps the test body from running, so no test sees leftover or half-filled
  // stores.
  void SetUp() override {
    ASSERT_EQ(stores->Error(), "");
    ASSERT_EQ(stores->Reset(), "");
    // Ids 1 to 4, 6, 11 and 404 stay absent, because tests ask for them as unknown zones. Zones 9
    // and 13 differ only in their passback.
    addZone(5, "1", kWeb, "<b>five & 'x'</b>\n<script>s()</script>");
    addZone(7, "1", kWeb, "seven");
    addZone(8, "6", kWeb, "<VAST/>");
    addZone(9, "0", kApp, "<i>sdk</i>");
    addZone(10, "10", kApp, "");
    addZone(12, "12", kApp, "native");
    addZone(13, "0", kApp, "");
  }
  // Returns void because ASSERT_EQ needs it; a failure leaves only this function, and SetUp goes
  // on to the next zone.
  static void addZone(int64_t id, const char* delivery, const char* comments, const char* passback) {
    ASSERT_EQ(stores->db.InsertZone(id, delivery, comments, {{"inventory_type", "1"}, {"passbacktag", passback}}), "");
  }
  // The path and query are filled in directly, without parsing target, so the three must be kept
  // in agreement here.
  static platform::HttpRequest get(const std::string& query) {
    platform::HttpRequest r;
    r.method = "GET";
    r.raw_query = query;
    r.target = "/x?" + query;
    r.path = r.raw_path = "/x";
    r.host = "127.0.0.1";
    r.remote_addr = "127.0.0.1:5000";
    return r;
  }
  template <class F>
  static std::string call(F f, const std::string& query) {
    platform::HttpResponse w;
    platform::HttpRequest r = get(query);
    return f(w, r);
  }
  static testsupport::TestStores* stores;
};
testsupport::TestStores* EntryTest::stores = nullptr;

TEST_F(EntryTest, AjsAndOutstreamWriteTheDocumentScript) {
  testsupport::CaptureStdout();
  const std::string ajs = call(adDelivery::AjsTag, "zoneid=5");
  const std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(ajs, adDelivery::zone::ConvertJs("<b>five & 'x'</b>\n<script>s()</script>"));
  // The script is traced on one line, its line breaks written as escapes.
  std::string traced = ajs;
  // Each replacement is two characters long, so the search resumes at + 2: in "a", break, "b" the
  // break at 1 becomes a backslash and an n, and the search goes on from 3.
  for (size_t at = traced.find('\n'); at != std::string::npos; at = traced.find('\n', at + 2))
    traced.replace(at, 1, "\\n");
  EXPECT_NE(out.find("\noutputData.Html " + traced + "\n"), std::string::npos) << out;

  // A refused zone still gets the script wrapper, around no markup. The queries cover a missing
  // id, one that is not a number, an unknown zone and an app publisher's zone.
  const std::string empty = adDelivery::zone::ConvertJs("");
  for (const char* q : {"", "zoneid=abc", "zoneid=404", "zoneid=9"}) EXPECT_EQ(call(adDelivery::AjsTag, q), empty) << q;
  // A video zone serves every web tag, whatever its publisher's app_type.
  EXPECT_EQ(call(adDelivery::AjsTag, "zoneid=8"), adDelivery::zone::ConvertJs("<VAST/>"));
  EXPECT_EQ(call(adDelivery::Outstream, "zoneid=5"), empty);  // not an outstream zone
  EXPECT_EQ(call(adDelivery::Outstream, "zoneid=10"), empty);  // app publisher
}

TEST_F(EntryTest, AsyncAnswersOneEntryPerZoneUnderSortedKeys) {
  struct Case {
    std::string query;
    std::string want;
  };
  const std::string five = R"({"html":"\u003cb\u003efive \u0026 'x'\u003c/b\u003e\n\u003cscript\u003es()\u003c/script\u003e","width":0,"height":0,"iframeFriendly":false})";
  const std::string seven = R"({"html":"seven","width":0,"height":0,"iframeFriendly":false})";
  const std::string none = R"({"html":"","width":0,"height":0,"iframeFriendly":false})";
  const std::string vast = R"({"html":"\u003cVAST/\u003e","width":0,"height":0,"iframeFriendly":false})";
  // The number in a key is the position in the list, not the zone id, so duplicates and empty
  // items keep their own entries: "7||x|404" gives four. Keys sort as text, which puts p10 between
  // p1 and p2.
  const Case cases[] = {
      {"zones=5|7&prefix=z", "{\"z0\":" + five + ",\"z1\":" + seven + "}"},
      {"zones=7|7&prefix=p", "{\"p0\":" + seven + ",\"p1\":" + seven + "}"},
      {"", "{\"0\":" + none + "}"},
      {"prefix=q", "{\"q0\":" + none + "}"},
      {"zones=7||x|404&prefix=a", "{\"a0\":" + seven + ",\"a1\":" + none + ",\"a2\":" + none + ",\"a3\":" + none + "}"},
      {"zones=1|2|3|4|5|6|7|8|9|10|11&prefix=p",
       "{\"p0\":" + none + ",\"p1\":" + none + ",\"p10\":" + none + ",\"p2\":" + none + ",\"p3\":" + none +
           ",\"p4\":" + five + ",\"p5\":" + none + ",\"p6\":" + seven + ",\"p7\":" + vast + ",\"p8\":" + none +
           ",\"p9\":" + none + "}"},
  };
  for (const Case& c : cases) {
    testsupport::CaptureStdout();
    const std::string got = call(adDelivery::AsyncTag, c.query);
    const std::string out = testsupport::CapturedStdout();
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_NE(out.find("ASYNC JS RETURN :" + c.want + "\n"), std::string::npos) << c.query;
  }
}

TEST_F(EntryTest, IframeAndAudioAnswerTheHtml) {
  EXPECT_EQ(call(adDelivery::IframeTag, "zoneid=7"), "seven");  // passback: not wrapped
  EXPECT_EQ(call(adDelivery::IframeTag, "zoneid=404"), "");
  EXPECT_EQ(call(adDelivery::AudioTag, "zoneid=8"), "<VAST/>");
  EXPECT_EQ(call(adDelivery::AudioTag, "zoneid=7"), "");
}

TEST_F(EntryTest, VideoChecksTheAdPodBeforeLoadingAnything) {
  struct Case {
    std::string query;
    std::string body;
    const char* line;  // expected on standard output
  };
  // A pod request with vast missing, "vast2" or upper-case "VAST3" is refused, while
  // "vast4_1_wrapper" passes. With format=pod the same "vast2" is served, so the check hangs on
  // the exact value vast_pod.
  const Case cases[] = {
      {"zoneid=8", "<VAST/>", nullptr},
      {"zoneid=8&format=vast_pod&vast=vast2", "", "\n110\n"},
      {"zoneid=8&format=vast_pod", "", "\n110\n"},
      {"zoneid=8&format=vast_pod&vast=VAST3", "", "\n110\n"},
      {"zoneid=8&format=vast_pod&vast=vast4_1_wrapper", "<VAST/>", "\n106\n"},
      {"zoneid=8&format=pod&vast=vast2", "<VAST/>", nullptr},
      {"zoneid=7", "", "\n52\n"},
  };
  for (const Case& c : cases) {
    testsupport::CaptureStdout();
    const std::string got = call(adDelivery::VideoTag, c.query);
    const std::string out = testsupport::CapturedStdout();
    EXPECT_EQ(got, c.body) << c.query;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("VIDEO TAG\n", 0), 0u) << out;
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << c.query << "\n" << out;
    }
    // The null test must come first, since building a std::string from a null pointer is
    // undefined. Zone 7 also answers empty but prints 52, and is left out of this check.
    if (c.body.empty() && c.line && std::string(c.line) == "\n110\n") {
      EXPECT_EQ(out.find("zone info"), std::string::npos) << "no zone is loaded for a refused pod";
    }
  }
}

TEST_F(EntryTest, SdkAnswersAndErrors) {
  struct Case {
    std::string query;
    std::string want;
  };
  const std::string noZone =
      R"({"error":{"code":102,"description":"There is no zone exists for your current request"},"response":"Error"})";
  // An empty passback drops ad_tag altogether (zone 13), and zone 10 answers a bare null. Web
  // zones, zone 12 and a zero or missing id share one error.
  const Case cases[] = {
      {"zoneid=9", R"({"ads":{"ad_type":"Floating HTML","ad_tag":"\u003ci\u003esdk\u003c/i\u003e"},"response":"success"})"},
      {"zoneid=13", R"({"ads":{"ad_type":"Floating HTML"},"response":"success"})"},
      {"zoneid=10", "null"},
      {"zoneid=12", noZone},
      {"zoneid=5", noZone},
      {"zoneid=8", noZone},
      {"zoneid=0", noZone},
      {"", noZone},
  };
  for (const Case& c : cases) EXPECT_EQ(call(adDelivery::Request_sdk, c.query), c.want) << c.query;
}

TEST_F(EntryTest, VastxmlAnswersOnlyTheKeysExternalDemandWrites) {
  // The values are JSON: the stored string comes back unquoted and unescaped, while an object
  // answers empty. "secret" holds a valid string too, so its empty answer comes from the key's
  // name. The writes are asserted because a failed one would let the empty answers pass for the
  // wrong reason.
  ASSERT_TRUE(stores->redis.Set("vidxml42", R"("<VAST version=\"3.0\"></VAST>")"));
  ASSERT_TRUE(stores->redis.Set("vidxmlobj", R"({"a":1})"));
  ASSERT_TRUE(stores->redis.Set("secret", R"("do not tell")"));
  EXPECT_EQ(call(adDelivery::Vastxml, "xmlkey=vidxml42"), R"(<VAST version="3.0"></VAST>)");
  EXPECT_EQ(call(adDelivery::Vastxml, "xmlkey=vidxmlobj"), "");
  EXPECT_EQ(call(adDelivery::Vastxml, "xmlkey=vidxml_missing"), "");
  EXPECT_EQ(call(adDelivery::Vastxml, "xmlkey=secret"), "");
  EXPECT_EQ(call(adDelivery::Vastxml, "xmlkey=zone_id_5"), "");
  EXPECT_EQ(call(adDelivery::Vastxml, ""), "");
}

}  // namespace
