// Zones filled from the banners booked for them, through the running server:
// the tags carry the rendered banner, and a banner that caps or limitations
// exclude leaves the zone to its passback tag.
#include <gtest/gtest.h>

#include <regex>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace {

using testsupport::HttpGet;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const std::string kLanding = "https://l.example/p?a=1";

// The banner markup of banner 201 (campaign 20) in zone 21, its token replaced by "{R}".
const std::string kBanner21 =
    "<a href='https://d.example/dl/cl.php?kqparams=2&bannerid=201&campaignid=20&zoneid=21___kqdest=" + kLanding +
    "' target='_blank'>hello</a><div id='beacon_{R}' style='position: absolute; left: 0px; top: 0px; visibility: "
    "hidden;'><img src='https://d.example/dl/lg.php?bannerid=201&amp;campaignid=20&amp;zoneid=21' width='0' "
    "height='0' alt='' style='width: 0px; height: 0px;' /></div>";

std::string tokenless(std::string text) {
  return std::regex_replace(text, std::regex("beacon_[0-9a-f]{10}'"), "beacon_{R}'");
}

class InternalAdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testsupport::TestDatabase("ia_");
    redis = new testsupport::TestRedis();
    ASSERT_EQ(database->Error(), "");
    ASSERT_EQ(redis->Error(), "");
    for (int zone : {21, 22, 23, 24})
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
    for (const Booking& b : bookings) {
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
    auto settings = testsupport::StoreSettings(*database, *redis);
    settings["webpath_protocol"] = "https://";
    settings["webpath_delivery"] = "d.example/dl";
    settings["webpath_images"] = "i.example/img";
    server = new testsupport::ServerProcess(settings);
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    delete redis;
    delete database;
  }
  // The body of target; the draw misses about once in 8,000 tries, so a zone
  // that should show its banner is asked up to three times.
  static std::string body(const std::string& target, const testsupport::Headers& headers = {},
                          const std::string& filled = "") {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      const auto r = HttpGet(server->Port(), target, headers);
      EXPECT_EQ(r.status, 200) << target << " " << r.error;
      out = tokenless(r.body);
      if (filled.empty() || out.find(filled) != std::string::npos) break;
    }
    return out;
  }
  static testsupport::TestDatabase* database;
  static testsupport::TestRedis* redis;
  static testsupport::ServerProcess* server;
};
testsupport::TestDatabase* InternalAdsTest::database = nullptr;
testsupport::TestRedis* InternalAdsTest::redis = nullptr;
testsupport::ServerProcess* InternalAdsTest::server = nullptr;

TEST_F(InternalAdsTest, BookedBannerFillsEveryDisplayTag) {
  EXPECT_EQ(body("/iframe?zoneid=21", {}, "hello"), kBanner21);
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
  EXPECT_EQ(body("/iframe?zoneid=22", {{"Cookie", "KQCCAP=22.1"}}), "pb22") << "campaign cap reached";
  EXPECT_NE(body("/iframe?zoneid=22", {{"Cookie", "KQCCAP=21.1"}}, "hello").find("bannerid=202"), std::string::npos)
      << "another campaign's count";
  EXPECT_EQ(body("/iframe?zoneid=23"), "pb23") << "limitation fails";
  EXPECT_EQ(body("/iframe?zoneid=24"), "pb24") << "nothing booked";
  EXPECT_EQ(body("/ajs?zoneid=23"), "var qz_name = '';\n qz_name += 'pb23';\n\ndocument.write(qz_name);\n");
}

}  // namespace
