// Zones filled from the banners booked for them, through the running server:
// the tags carry the rendered banner, and a banner that caps or limitations
// exclude leaves the zone to its passback tag.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/served_suite.h"

namespace {

// A PHP-serialized array with one entry. The 8 is the byte length of the key and must change with
// it.
const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
// Stored as each banner's url and expected again, unescaped, after ___kqdest= in the click link.
const std::string kLanding = "https://l.example/p?a=1";

// The banner markup of banner 201 (campaign 20) in zone 21, its token replaced by "{R}".
const std::string kBanner21 =
    "<a href='https://d.example/dl/cl.php?kqparams=2&bannerid=201&campaignid=20&zoneid=21___kqdest=" + kLanding +
    "' target='_blank'>hello</a><div id='beacon_{R}' style='position: absolute; left: 0px; top: 0px; visibility: "
    "hidden;'><img src='https://d.example/dl/lg.php?bannerid=201&amp;campaignid=20&amp;zoneid=21' width='0' "
    "height='0' alt='' style='width: 0px; height: 0px;' /></div>";

// The banners of zone 25, each in a campaign of its own, so that each has its
// limitation checked; none lets a visitor from GBR through.
const char* const kLimitedOut[] = {
    "VEX_checkGeo_Country('FRA', '=~')",
    "VEX_checkGeo_Country('DEU', '=~') or VEX_checkGeo_Country('ITA', '=~')",
    "VEX_checkClient_Browser('FX', '=~') and VEX_checkGeo_Country('ESP', '=~')",
};

// The token differs between answers, so it is replaced before comparing. The pattern includes the
// closing quote: a token that isn't exactly ten lowercase hex digits stays in the text and fails
// the comparison.
std::string tokenless(std::string text) {
  RE2::GlobalReplace(&text, "beacon_[0-9a-f]{10}'", "beacon_{R}'");
  return text;
}

// All tests share one set of rows, with a zone for each situation: 21 can be filled, 22 has a
// campaign cap, 23 a limitation that fails, 24 no banner, and 25 three banners that are all
// excluded. A banner added to one of these zones changes what its tests expect.
class InternalAdsTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("ia_"), "");
    // Each passback carries its zone's number, so a body such as "pb24" shows which zone gave it.
    for (int zone : {21, 22, 23, 24, 25})
      ASSERT_EQ(database->InsertZone(zone, "0", kWeb, {{"passbacktag", "pb" + std::to_string(zone)}}), "");
    ASSERT_EQ(database->Insert("clients", {{"clientid", "2"}}), "");
    struct Booking {
      int banner, campaign, zone;
      const char* capping;
      const char* limitation;
    };
    const Booking bookings[] = {
        {201, 20, 21, "0", ""},
        {202, 22, 22, "1", ""},  // the campaign shows once per visitor
        {203, 23, 23, "0", "VEX_checkTime_Date('19700101', '=~')"},  // never
    };
    std::vector<Booking> all(std::begin(bookings), std::end(bookings));
    // Adds banners 251 to 253, each in the campaign of the same number. The bound must follow the
    // length of kLimitedOut.
    for (int i = 0; i < 3; ++i) all.push_back({251 + i, 251 + i, 25, "0", kLimitedOut[i]});
    // Every booking inserts its own campaign row, so campaign numbers must not repeat in the list.
    for (const Booking& b : all) {
      ASSERT_EQ(database->Insert("campaigns", {{"campaignid", std::to_string(b.campaign)},
                                               {"clientid", "2"},
                                               {"priority", "5"},
                                               {"capping", b.capping}}),
                "");
      ASSERT_EQ(database->Insert("banners", {{"bannerid", std::to_string(b.banner)},
                                             {"campaignid", std::to_string(b.campaign)},
                                             {"storagetype", "txt"},
                                             {"bannertext", "hello"},
                                             {"url", kLanding},
                                             {"compiledlimitation", b.limitation}}),
                "");
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", std::to_string(b.zone)},
                                                   {"ad_id", std::to_string(b.banner)}}),
                "");
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/internal_ads_geo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    geoDir = tmpl;
    const std::string city = geoDir + "/city.mmdb";
    const std::string write = std::string("perl '") + SSP_SOURCE_DIR + "/tests/fixtures/geoip/write_city_db.pl' '" +
                              city + "' main";
    // Without the city database no country could be found for an address, so the suite stops here
    // if the script fails.
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
    ASSERT_TRUE(StartServer({{"geommdb_filepath", city},
                             {"webpath_protocol", "https://"},
                             {"webpath_delivery", "d.example/dl"},
                             {"webpath_images", "i.example/img"}}))
        << server->Stderr();
  }
  static void TearDownTestSuite() {
    // The base class is torn down first, so the city file the server was given stays in place
    // until then.
    ServedSuite::TearDownTestSuite();
    std::filesystem::remove_all(geoDir);
  }
  // The answer's body with its beacon's token replaced.
  static std::string body(const std::string& target, const testsupport::Headers& headers = {},
                          const std::string& filled = "") {
    // Body takes the expected text before the headers, the reverse of this helper's own order.
    return tokenless(Body(target, filled, headers));
  }
  static inline std::string geoDir;
};

TEST_F(InternalAdsTest, BookedBannerFillsEveryDisplayTag) {
  EXPECT_EQ(body("/iframe?zoneid=21", {}, "hello"), kBanner21);
  // In the script form the closing tag is split in two, so that </a> never stands whole inside the
  // string literal.
  const std::string ajs = body("/ajs?zoneid=21", {}, "hello");
  EXPECT_NE(ajs.find("hello<'+'/a>"), std::string::npos) << ajs;
  EXPECT_NE(ajs.find("document.write(qz_name)"), std::string::npos) << ajs;
  const std::string async = body("/async?zones=21|24&prefix=z", {}, "hello");
  EXPECT_NE(async.find(R"("z0":{"html":"\u003ca href='https://d.example/dl/cl.php?kqparams=2\u0026bannerid=201)"),
            std::string::npos)
      << async;
  EXPECT_NE(async.find(R"("z1":{"html":"pb24")"), std::string::npos) << async;
  EXPECT_TRUE(redis->Get("adid201")) << "the drawn banner's details are cached";
}

TEST_F(InternalAdsTest, ExcludedOrMissingBannersLeaveThePassback) {
  // The cookie holds a campaign and its count: 22.1 is one showing of campaign 22, which has a
  // capping of 1. The next request carries 21.1 instead, which leaves campaign 22 free to show.
  EXPECT_EQ(body("/iframe?zoneid=22", {{"Cookie", "KQCCAP=22.1"}}), "pb22") << "campaign cap reached";
  EXPECT_NE(body("/iframe?zoneid=22", {{"Cookie", "KQCCAP=21.1"}}, "hello").find("bannerid=202"), std::string::npos)
      << "another campaign's count";
  EXPECT_EQ(body("/iframe?zoneid=23"), "pb23") << "limitation fails";
  EXPECT_EQ(body("/iframe?zoneid=24"), "pb24") << "nothing booked";
  // The script tag still sends its full wrapper for a passback, so the whole text is compared.
  EXPECT_EQ(body("/ajs?zoneid=23"), "var qz_name = '';\n qz_name += 'pb23';\n\ndocument.write(qz_name);\n");
}

// What the visitor profile writes for the request of the test below, the
// request's address as "{R}".
const std::string kProfileTrace =
    "\n"
    "Language Code: de, Language Name: Vereinigtes K\xc3\xb6nigreich\n"
    "Language Code: en, Language Name: United Kingdom\n"
    "metrocode 0\n"
    "config.GetConfighttps://\n"
    "r.Host :127.0.0.1\n"
    "r.URL.String() :/iframe?zoneid=25&loc=front\n"
    "Global Variables :https://127.0.0.1/iframe?zoneid=25&loc=front\n"
    "globalValues {R:{R} Ip_address:81.2.69.142 Latitude:51.51 Longitude:-0.09 Country_code:GBR "
    "Country_name:United Kingdom Subdivision_one: Subdivision_two:WBK Continent:EU City:London Postal_code: "
    "UsMetro: Organisation: ConnectionType: Useragent:Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 "
    "Firefox/120.0 DeviceName: DeviceModel: DeviceType:Computer Os:Linux Osv:0.0.0 OsShort: Language: Domain: "
    "Browser:Firefox BrowserVersion:120.0.0 BrowserShort: Hostname:127.0.0.1 PageURL:https://127.0.0.1/iframe?"
    "zoneid=25&loc=front RefURL:https://news.example/ DomainName:127.0.0.1 Source:front Cookieid:c00k}\n\n";

// Counts matches that don't overlap. part must not be empty, or the search would stay at the same
// place for ever.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each limitation check writes the visitor profile's trace before its own
// lines, the same bytes every time within a request.
TEST_F(InternalAdsTest, EveryLimitationCheckWritesTheProfileTrace) {
  // Marks where this request's output starts, so that traces of earlier tests aren't counted.
  const size_t before = server->Stdout().size();
  // Each header feeds a field of the expected trace: the address gives Ip_address and the country
  // GBR, the Referer gives RefURL, and the cookie gives Cookieid. loc=front becomes Source.
  EXPECT_EQ(body("/iframe?zoneid=25&loc=front", {{"X-Real-IP", "81.2.69.142"},
                                                 {"User-Agent",
                                                  "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 "
                                                  "Firefox/120.0"},
                                                 {"Referer", "https://news.example/"},
                                                 {"Cookie", "DSP_COOK=c00k"}}),
            "pb25");
  std::string out = server->Stdout().substr(before);
  std::string r;
  // The address changes from run to run, so it is read from the output and put into the expected
  // trace below.
  ASSERT_TRUE(RE2::PartialMatch(out, "globalValues \\{R:(0x[0-9a-f]+) ", &r)) << out;
  // Three matches with this address, and three in total on the next line, mean that no trace
  // carries a different one. The space after the address keeps it from matching the start of a
  // longer one.
  EXPECT_EQ(count(out, "globalValues {R:" + r + " "), 3u) << out;
  EXPECT_EQ(count(out, "globalValues "), 3u) << out;
  std::string trace = kProfileTrace;
  RE2::GlobalReplace(&trace, "\\{R\\}", r);
  EXPECT_EQ(count(out, trace), 3u) << out;
  // Each banner's lines must follow directly on a trace. The second has two country conditions but
  // a single trace before them, so the trace belongs to the limitation and not to each condition.
  // The banners are searched for one by one, so their order is left open.
  for (const char* checked : {"country FRA =~ GBR\n", "country DEU =~ GBR\ncountry ITA =~ GBR\n",
                              "country ESP =~ GBR\n"}) {
    EXPECT_NE(out.find(trace + checked), std::string::npos) << checked << " in\n" << out;
  }
}

}  // namespace
