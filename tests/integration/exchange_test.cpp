// External demand through the running server against a bidder stub: zones
// open to the bidder get its ad, wrapped for the tag, and every way the
// bidder can fail leaves the zone to its fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/json.h"
#include "support/served_suite.h"

namespace {

// Each test scripts the bidder stub's answer, asks the running server for a tag through Body and
// compares what comes back, often reading the stub's request log as well to see what the server
// sent out. The stores, the bidder and the server are set up once for the suite, so rows, cached
// keys and logged requests outlive a test. A scripted reply stays in force over several requests
// until the next one replaces it, which is why a test sets its reply before asking. The one
// setting put back before each test is the response time.
const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const char* const kApp = R"(a:1:{s:8:"app_type";i:1;})";
// PHP-serialized, like the two above: the number after "s:" is the byte length of the string, so
// "3" has s:1 and "12" would need s:2. The value 3 is the id given to InsertExchange below.
const char* const kBuyers = R"(a:1:{i:0;s:1:"3";})";

// The markup goes through EncodeJson because VAST and native documents hold quotes of their own.
// burl is pasted in as it is, so it must not hold a quote or a backslash. The fixed id "r1" is
// what the outstream test finds again in the cache key "vidxmlr1".
std::string reply(const std::string& adm, const std::string& burl = "http://bill.example/b?p=1") {
  return R"({"ads":{"1":{"id":"r1","adm":)" + *platform::EncodeJson(adm) + R"(,"burl":")" + burl +
         R"(","price":0.25}}})";
}

class ExchangeTest : public testsupport::ServedSuite {
 protected:
  // The rows go in before the server starts. Zones, exchange and buyer list are tied together by
  // ids alone, so an id changed in one place has to be changed in the others.
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("lx_"), "");
    MakeBidder();
    struct Zone {
      int id;
      const char* delivery;
      int width, height;
      const char* comments = kWeb;
    };
    // Negative sizes are markers, not pixels. In the tests below -12 by -12 asks for a native ad
    // and width -24 leads to the outstream page, while width -22 still asks for a banner. Zones 6
    // and 7 differ in nothing but their id, which the sample wrapper test depends on.
    for (const Zone& z : {Zone{5, "1", 300, 250}, Zone{6, "6", 0, 0}, Zone{7, "6", 0, 0}, Zone{12, "12", -12, -12},
                          Zone{22, "1", -22, 300}, Zone{24, "10", -24, 0}, Zone{26, "10", -24, 0, kApp},
                          Zone{13, "0", -12, -12, kApp}, Zone{25, "6", -24, 0},
                          Zone{27, "10", -24, 0}}) {
      // Every zone gets the same passbacktag, so a body of exactly "passback" means that the zone
      // fell back.
      ASSERT_EQ(database->InsertZone(z.id, z.delivery, z.comments,
                                     {{"inventory_type", "2"}, {"passbacktag", "passback"},
                                      {"width", std::to_string(z.width)}, {"height", std::to_string(z.height)},
                                      {"ssp_buyer", kBuyers}, {"vidtype", "1"}}),
                "");
      ASSERT_EQ(database->InsertExchangeZone(z.id, 300), "");
    }
    // Until this update zone 27 has the same settings as zone 24, so a different outstream answer
    // from the two comes from vidtype alone.
    ASSERT_EQ(database->Exec("UPDATE @PREFIX@zones SET vidtype = 2 WHERE zoneid = 27"), "");
    // Zones that take both kinds of demand, in either order: 40 asks the bidder
    // first, 41 and 42 their own banners first (42 has none).
    for (const auto& [zone, inventory] : {std::pair{40, "3"}, std::pair{41, "4"}, std::pair{42, "4"}}) {
      ASSERT_EQ(database->InsertZone(zone, "0", kWeb, {{"inventory_type", inventory}, {"passbacktag", "passback"},
                                                       {"width", "300"}, {"height", "250"}, {"ssp_buyer", kBuyers}}),
                "");
      ASSERT_EQ(database->InsertExchangeZone(zone, 300), "");
    }
    // The ids form a chain: client 2 owns campaign 20, which owns banner 200, and the
    // ad_zone_assoc rows below tie that banner to zones 40 and 41.
    ASSERT_EQ(database->Insert("clients", {{"clientid", "2"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}}), "");
    ASSERT_EQ(database->Insert("banners", {{"bannerid", "200"}, {"campaignid", "20"}, {"storagetype", "txt"},
                                           {"bannertext", "own banner"}}),
              "");
    for (const char* zone : {"40", "41"})
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", zone}, {"ad_id", "200"}}), "");
    // The path of this URL is the "/bid" that the banner test expects as the request target.
    ASSERT_EQ(database->InsertExchange(3, "dsp3", "http://dsp3.example/bid"), "");
    // ssp_maxreply is not among these settings, and the bound test relies on that: its kBound is
    // the default. samplevast_tracking ends in "e=" because the event name is appended to it,
    // giving "t?e=resume".
    ASSERT_TRUE(StartServer({{"ssp_maxwait", "400"},
                             {"webpath_protocol", "http://"},
                             {"app_host", "ads.test"},
                             {"samplevast_tag", "http://ads.example/vast"},
                             {"samplevast_tracking", "http://ads.example/t?e="}}))
        << server->Stderr();
  }
  // Runs before each test, so the 0 set by the test without a response time does not carry over
  // into the next one.
  void SetUp() override { setResponseTime(1000); }
  // The admin response time, taking effect at once.
  static void setResponseTime(int ms) {
    ASSERT_EQ(database->SetAdminConfiguration(0.1, ms), "");
    // Changing the row is not enough while a cached copy of the configuration sits under this key.
    // The result is ignored because the key may not exist yet.
    redis->Del("admin_config");
  }
};

TEST_F(ExchangeTest, BannerZoneGetsTheBiddersAdWithItsBillingImage) {
  // The log also holds requests from earlier tests, so only the difference from this count means
  // anything.
  const size_t before = bidder->Requests().size();
  bidder->Reply("200 OK", reply("<b>ad</b>"));
  EXPECT_EQ(Body("/iframe?zoneid=5"), "<div><b>ad</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>");

  // Exactly one request for one page. This must be an ASSERT, since back() on an empty log would
  // be undefined.
  ASSERT_EQ(bidder->Requests().size(), before + 1);
  const testsupport::BidderRequest got = bidder->Requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/bid");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  platform::Json request;
  // ParseJson returns something that tests true on failure, hence ASSERT_FALSE for a body that
  // parses.
  ASSERT_FALSE(platform::ParseJson(got.body, request)) << got.body;
  EXPECT_EQ(request["tmax"], 300);
  // The type is checked before the size, because a JSON object with one member would also report a
  // size of 1.
  ASSERT_TRUE(request["dsp"].is_array()) << got.body;
  EXPECT_EQ(request["dsp"].size(), 1u);
  EXPECT_EQ(request["imp"].size(), 1u);

  // An empty burl does not drop the image: it stays in the markup with an empty src.
  bidder->Reply("200 OK", reply("<b>ad</b>", ""));
  EXPECT_EQ(Body("/iframe?zoneid=5"), "<div><b>ad</b><img width=0 height=0 src=''></div>");
}

// The zone's size markers choose the kind of request first, then the tag.
TEST_F(ExchangeTest, RequestKindFollowsTheZoneSizeThenTheTag) {
  struct Case {
    std::string target, media;
  };
  // Zones 5, 22 and 12 use the same tag, and the size turns 12 into native. Zone 7 appears twice
  // with no size marker, so there the tag decides: video for one, audio for the other.
  const Case cases[] = {
      {"/iframe?zoneid=5", "banner"},    {"/iframe?zoneid=22", "banner"}, {"/iframe?zoneid=12", "native"},
      {"/video?zoneid=7", "video"},      {"/audio?zoneid=7", "audio"},    {"/outstream?zoneid=24", "video"},
  };
  // No ad is needed here, since only the outgoing request is examined. This one reply serves all
  // the cases.
  bidder->Reply("204 No Content", "");
  for (const Case& c : cases) {
    const size_t before = bidder->Requests().size();
    Body(c.target);
    ASSERT_EQ(bidder->Requests().size(), before + 1) << c.target;
    platform::Json request;
    ASSERT_FALSE(platform::ParseJson(bidder->Requests().back().body, request)) << c.target;
    ASSERT_TRUE(request["imp"].is_array() && request["imp"].size() == 1) << c.target;
    EXPECT_TRUE(request["imp"][0].contains(c.media)) << c.target << " " << request["imp"][0].dump();
  }
}

TEST_F(ExchangeTest, EveryFailureOfTheBidderFallsBack) {
  struct Case {
    std::string status, body;
    int delayMs;
  };
  // The 500, "200 Fine" and 201 cases carry a perfectly good ad, so it is the status line that
  // rules them out, reason phrase included. The later bodies fail on their content: no JSON, adm
  // as a number, ads as an array, empty markup and 600 nested arrays.
  const Case cases[] = {
      {"204 No Content", "", 0},
      {"500 Internal Server Error", reply("<b>ad</b>"), 0},
      {"200 Fine", reply("<b>ad</b>"), 0},
      {"201 Created", reply("<b>ad</b>"), 0},
      {"200 OK", "not json {", 0},
      {"200 OK", R"({"ads":{"1":{"adm":7}}})", 0},
      {"200 OK", R"({"ads":[1,2]})", 0},
      {"200 OK", reply(""), 0},
      {"200 OK", std::string(600, '[') , 0},
      {"200 OK", reply("<b>late</b>"), 3000},  // past the response time
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    bidder->Reply(cases[i].status, cases[i].body, cases[i].delayMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Body("/iframe?zoneid=5"), "passback") << "case " << i;
    // The limit lies between the 1000 ms response time and the 3000 ms delay of the last case, so
    // a server that waited for the late reply would fail here even if it then fell back.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "case " << i;
  }
}

// A reply counts only when it came back whole and within ssp_maxreply
// (1048576 bytes when unset): cut short or over the bound, it is no ad, even
// when what was read parses as one.
TEST_F(ExchangeTest, AReplyCutShortOrOverTheBoundFallsBack) {
  const std::string ad = reply("<b>ad</b>");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const auto chunk = testsupport::HttpChunk;
  // Trailing spaces are legal JSON whitespace, so the padded ad still parses and only its size can
  // rule it out. size must not be less than ad.size(), or the unsigned subtraction wraps.
  const auto padded = [&](size_t size) { return ad + std::string(size - ad.size(), ' '); };
  constexpr size_t kBound = 1048576;
  struct Case {
    const char* name;
    std::string bytes;
    bool stall;
  };
  // chunk("") produces the closing chunk, and the third case leaves it out. The ad is far shorter
  // than the 1000 bytes announced in the first two, and 9 << 20 is 9437184 bytes.
  const Case cases[] = {
      {"short Content-Length, closed", head + "Content-Length: 1000\r\n\r\n" + ad, false},
      {"short Content-Length, stalled", head + "Content-Length: 1000\r\n\r\n" + ad, true},
      {"chunked without the last chunk", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(ad), false},
      {"9 MiB", head + "Content-Length: " + std::to_string(9 << 20) + "\r\n\r\n" + padded(9 << 20), false},
      {"9 MiB chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(padded(9 << 20)) + chunk(""), false},
      {"one byte over the bound", head + "Content-Length: " + std::to_string(kBound + 1) + "\r\n\r\n" +
       padded(kBound + 1), false},
  };
  for (const Case& c : cases) {
    if (c.stall) {
      // Here the rest of the body never comes, so it is the time limit that must end the wait;
      // hence the same 2500 ms check as for a late reply.
      bidder->ReplyStalled(c.bytes);
    } else {
      bidder->ReplyRaw(c.bytes);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Body("/iframe?zoneid=5"), "passback") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << c.name;
  }
  const std::string served = "<div><b>ad</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>";
  // Exactly kBound bytes are still served while kBound + 1 were refused above, so the bound is
  // inclusive.
  bidder->ReplyRaw(head + "Content-Length: " + std::to_string(kBound) + "\r\n\r\n" + padded(kBound));
  EXPECT_EQ(Body("/iframe?zoneid=5"), served) << "a whole reply of the bound itself";
  // The payload is ad.size() + (kBound - 1 - ad.size()) = 1048575 bytes. The size lines around the
  // chunks push the raw stream past kBound, yet the ad is served, so the framing does not count.
  bidder->ReplyRaw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(ad) +
                   chunk(std::string(kBound - 1 - ad.size(), ' ')) + chunk(""));
  EXPECT_EQ(Body("/iframe?zoneid=5"), served) << "a whole chunked reply just under the bound";
}

TEST_F(ExchangeTest, WithoutAResponseTimeTheWaitIsStillBounded) {
  setResponseTime(0);
  // The bidder takes 3000 ms and the answer must be there within 2000, so something other than the
  // bidder has to end the wait.
  bidder->Reply("200 OK", reply("<b>late</b>"), 3000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body("/iframe?zoneid=5"), "passback");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The other side of the rule: a response time of 0 does not mean giving up at once, and a reply
  // after 100 ms still counts.
  bidder->Reply("200 OK", reply("<b>soon</b>"), 100);
  EXPECT_EQ(Body("/iframe?zoneid=5"), "<div><b>soon</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>");
}

TEST_F(ExchangeTest, ABidderThatIsDownLeavesTheFallback) {
  bidder->Reply("200 OK", reply("<b>ad</b>"));
  bidder->Down();
  EXPECT_EQ(Body("/iframe?zoneid=5"), "passback");
  // The stub is shared by the suite, so it has to be up again for the tests that follow. The reply
  // scripted before Down is still in force afterwards.
  ASSERT_TRUE(bidder->Up());
  EXPECT_EQ(Body("/iframe?zoneid=5"), "<div><b>ad</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>");
}

TEST_F(ExchangeTest, VideoAndAudioMarkupIsServedUnchanged) {
  // The whole body is compared, so the div and billing image that a banner gets would show up as a
  // failure here.
  bidder->Reply("200 OK", reply("<VAST version=\"3.0\"></VAST>", ""));
  EXPECT_EQ(Body("/video?zoneid=7"), "<VAST version=\"3.0\"></VAST>");
  EXPECT_EQ(Body("/audio?zoneid=7"), "<VAST version=\"3.0\"></VAST>");
}

TEST_F(ExchangeTest, VideoZoneSixWithoutMarkupGetsTheSampleWrapper) {
  bidder->Reply("200 OK", reply(""));
  const std::string six = Body("/video?zoneid=6");
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(six.rfind("<VAST version=\"4.1\"><Ad id=\"51:0.0-0\"><Wrapper><AdSystem><![CDATA[ Tessel SSP Server ]]>", 0),
            0u)
      << six;
  EXPECT_NE(six.find("<VASTAdTagURI><![CDATA[ http://ads.example/vast ]]></VASTAdTagURI>"), std::string::npos);
  EXPECT_NE(six.find("<Tracking event=\"resume\"><![CDATA[ http://ads.example/t?e=resume ]]></Tracking>"),
            std::string::npos);
  // Zone 7 has the same row as zone 6 but for the id and gets the plain fallback, so the sample
  // wrapper belongs to zone 6 alone.
  EXPECT_EQ(Body("/video?zoneid=7"), "passback");
}

TEST_F(ExchangeTest, NativeZoneGetsTheNativeDocument) {
  // The markup is itself a JSON document carried as a string inside the reply, so it has to be
  // decoded a second time before the title can appear in the page.
  bidder->Reply("200 OK", reply(R"({"native":{"asset":[{"id":1,"title":{"text":"Native title"}}],)"
                                R"("link":{"url":"http://land.example/"}}})"));
  const std::string html = Body("/iframe?zoneid=12");
  EXPECT_NE(html.find("Native title"), std::string::npos) << html;
  const std::string billing = "<img width=0 height=0 src='http://bill.example/b?p=1'></div>";
  // Guards the substr below: with a shorter page the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(html.size(), billing.size());
  EXPECT_EQ(html.substr(html.size() - billing.size()), billing);
}

// The size rules hold for the SDK too: a native image zone asks for a native
// ad in an app and answers with the native document as floating HTML.
TEST_F(ExchangeTest, SdkNativeZoneGetsTheNativeDocumentAsHtml) {
  bidder->Reply("200 OK", reply(R"({"native":{"asset":[{"id":1,"title":{"text":"In app"}}]}})"));
  const std::string answer = Body("/request_sdk?zoneid=13");
  EXPECT_NE(answer.find(R"("ad_type":"Floating HTML")"), std::string::npos) << answer;
  EXPECT_NE(answer.find("In app"), std::string::npos) << answer;
  platform::Json request;
  ASSERT_FALSE(platform::ParseJson(bidder->Requests().back().body, request));
  EXPECT_TRUE(request["imp"][0].contains("native"));
  // Zone 13 is an app zone, so its id goes out as the publisher under "app", as a string, and the
  // publisher under "site" stays an empty object.
  EXPECT_EQ(request["app"]["pub"]["id"], "13") << request["app"].dump();
  EXPECT_EQ(request["site"]["pub"], platform::Json::object()) << request["site"].dump();
}

// A web tag gets the player page, whose player reads the bidder's VAST back
// from this server's "/vastxml" through the cache; the SDK gets its map.
TEST_F(ExchangeTest, OutstreamVastGoesThroughTheCache) {
  const std::string vast = "<VAST version=\"3.0\"><Ad id=\"o\"></Ad></VAST>";
  bidder->Reply("200 OK", reply(vast));
  const std::string page = Body("/outstream?zoneid=24");
  EXPECT_NE(page.find("/vastxml?xmlkey=vidxmlr1"), std::string::npos) << page;
  // The cache holds the VAST as an encoded JSON string, while "/vastxml" below gives back the
  // decoded text.
  EXPECT_EQ(redis->Get("vidxmlr1"), *platform::EncodeJson(vast));
  // The entry must outlast the page load and must also expire: Redis reports -1 for a key without
  // an expiry, which fails this check too.
  EXPECT_GT(redis->Ttl("vidxmlr1"), 100);
  EXPECT_EQ(Body("/vastxml?xmlkey=vidxmlr1"), vast);
  // A video type without a page layout answers nothing, and still no fallback.
  EXPECT_EQ(Body("/outstream?zoneid=27").find("passback"), std::string::npos);
  // An outstream width makes even a video tag's answer the player page.
  EXPECT_NE(Body("/video?zoneid=25").find("/vastxml?xmlkey=vidxmlr1"), std::string::npos);

  // Clears what the page requests stored, so that the last check of this test can show that the
  // SDK answer writes nothing to the cache.
  ASSERT_TRUE(redis->Del("vidxmlr1"));
  const std::string sdk = Body("/request_sdk?zoneid=26");
  platform::Json map;
  ASSERT_FALSE(platform::ParseJson(sdk, map)) << sdk;
  EXPECT_TRUE(map.is_object()) << sdk;
  // dump() escapes the quotes inside strings again, so the text looked for has a backslash before
  // each quote.
  EXPECT_NE(map.dump().find("Ad id=\\\"o\\\""), std::string::npos) << sdk;
  EXPECT_FALSE(redis->Get("vidxmlr1"));
}

// The reply's id names the cached VAST in the page's script and URL: an id
// that is empty, longer than 128 bytes or holds anything but letters, digits,
// ".", "_" and "-" makes the reply no ad, and the zone falls back.
TEST_F(ExchangeTest, OutstreamReplyWithAnUnsafeIdIsNoAd) {
  const std::string vast = "<VAST version=\"3.0\"><Ad id=\"o\"></Ad></VAST>";
  // The id is encoded because some cases hold quotes or non-ASCII bytes; the reply must stay valid
  // JSON so that only the id can rule it out.
  const auto replyWithId = [&](const std::string& id) {
    return R"({"ads":{"1":{"id":)" + *platform::EncodeJson(id) + R"(,"adm":)" + *platform::EncodeJson(vast) + "}}}";
  };
  const std::string longest(128, 'a');
  // The length limit is tried on both sides: 128 letters are served, 129 are not.
  const struct {
    std::string id;
    bool served;
  } cases[] = {
      {"A-z_0.9", true},          {longest, true},       {"", false},
      {longest + "a", false},     {"r1'</script>", false}, {"r1\"+alert(1)+\"", false},
      {"r 1", false},             {"r1&xmlkey=x", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    bidder->Reply("200 OK", replyWithId(c.id));
    const std::string page = Body("/outstream?zoneid=24");
    // Three signs have to agree in each case: no fallback, the id in the player's URL and an entry
    // in Redis, or none of them.
    EXPECT_EQ(page.find("passback") == std::string::npos, c.served) << c.id << "\n" << page;
    EXPECT_EQ(page.find("/vastxml?xmlkey=vidxml" + c.id) != std::string::npos, c.served) << c.id;
    EXPECT_EQ(redis->Get("vidxml" + c.id).has_value(), c.served) << c.id;
    // Removes the entry, so that nothing stored here is left in the cache for a later case or
    // test.
    redis->Del("vidxml" + c.id);
  }
  // The SDK answer carries the markup itself and no id: it is served whatever the id.
  bidder->Reply("200 OK", replyWithId(""));
  EXPECT_NE(Body("/request_sdk?zoneid=26").find("\"Native_ad\""), std::string::npos);
}

}  // namespace

// A zone whose own banner should show is asked up to three times (Body).
TEST_F(ExchangeTest, MixedZonesAskTheirSecondSourceOnlyWhenTheFirstFindsNothing) {
  // The second argument names the text Body is to wait for, since a single draw may miss the
  // banner.
  const auto own = [](const std::string& target) { return Body(target, "own banner"); };
  bidder->Reply("200 OK", reply("<b>ad</b>"));
  EXPECT_EQ(Body("/iframe?zoneid=40").rfind("<div><b>ad</b>", 0), 0u) << "the bidder first";
  size_t before = bidder->Requests().size();
  const std::string fromBanners = own("/iframe?zoneid=41");
  EXPECT_NE(fromBanners.find("own banner"), std::string::npos) << fromBanners;
  EXPECT_EQ(bidder->Requests().size(), before) << "the bidder is not asked when a banner fills the zone";
  EXPECT_EQ(Body("/iframe?zoneid=42").rfind("<div><b>ad</b>", 0), 0u) << "no banner: the bidder next";

  // With no ad from the bidder, zone 40 must go on to its banner, while zone 42 has nothing left
  // but its fallback.
  bidder->Reply("204 No Content", "");
  before = bidder->Requests().size();
  const std::string afterBidder = own("/iframe?zoneid=40");
  EXPECT_NE(afterBidder.find("own banner"), std::string::npos) << afterBidder;
  // More than before, not exactly one more: each repeated try of zone 40 asks the bidder again.
  EXPECT_GT(bidder->Requests().size(), before);
  EXPECT_EQ(Body("/iframe?zoneid=42"), "passback");
}
