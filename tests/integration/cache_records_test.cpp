// What the cache holds is taken only when it is the record asked for, through
// the running server: a key holding another id's record, a record with a
// field of the wrong type, text that is no JSON or a zero record is a miss,
// answered from the database and written back; and the admin settings key
// deleted under concurrent external requests never leaves one of them
// without the admin response time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/served_suite.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
// The admin response time: the bidder's deadline for the external zones.
constexpr int kResponseTimeMs = 300;

std::string buyers(const std::string& id) { return R"(a:1:{i:0;s:1:")" + id + R"(";})"; }

// Zones 21 and 22 show their own text banners (201, 202), video zones 31 and
// 32 their video banners (301, 302), and the external zones 5 and 6 differ in
// every record the bidder request is made from: exchange settings,
// publisher, buyer.
class CacheRecordsTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("cr_"), "");
    MakeBidder();
    ASSERT_EQ(database->Insert("clients", {{"clientid", "2"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}}), "");
    for (const int zone : {21, 22}) {
      const std::string banner = std::to_string(zone + 180);
      ASSERT_EQ(database->InsertZone(zone, "0", kWeb, {{"passbacktag", "pb" + std::to_string(zone)}}), "");
      ASSERT_EQ(database->Insert("banners", {{"bannerid", banner},
                                             {"campaignid", "20"},
                                             {"storagetype", "txt"},
                                             {"bannertext", "banner" + banner},
                                             {"compiledlimitation", ""}}),
                "");
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", std::to_string(zone)}, {"ad_id", banner}}), "");
    }
    for (const int zone : {31, 32}) {
      const std::string banner = std::to_string(zone + 270);
      ASSERT_EQ(database->InsertZone(zone, "7", kWeb), "");
      ASSERT_EQ(database->Insert("banners", {{"bannerid", banner}, {"campaignid", "20"}, {"width", "-3"},
                                             {"height", "-3"}}),
                "");
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", std::to_string(zone)}, {"ad_id", banner}}), "");
      ASSERT_EQ(database->Insert("kelpbanner_vast_element", {{"banner_id", banner},
                                                             {"vast_type", "2"},
                                                             {"get_third_internal_type", "1"},
                                                             {"vast_video_outgoing_filename",
                                                              "https://cdn.test/" + banner + ".mp4"}}),
                "");
    }
    // Each zone has a publisher of its own number.
    struct External {
      int zone, buyer, tmax;
    };
    for (const External& e : {External{5, 3, 300}, External{6, 9, 600}}) {
      const std::string buyer = std::to_string(e.buyer);
      ASSERT_EQ(database->InsertZone(e.zone, "1", kWeb,
                                     {{"inventory_type", "2"}, {"passbacktag", "passback"}, {"width", "300"},
                                      {"height", "250"}, {"ssp_buyer", buyers(buyer)}}),
                "");
      ASSERT_EQ(database->InsertExchangeZone(e.zone, e.tmax), "");
      ASSERT_EQ(database->InsertExchange(e.buyer, "dsp" + buyer, "http://dsp" + buyer + ".example/bid"), "");
    }
    ASSERT_EQ(database->SetAdminConfiguration(0.1, kResponseTimeMs), "");
    // The bidder's deadline when the response time is 0.
    ASSERT_TRUE(StartServer({{"ssp_maxwait", "5000"}})) << server->Stderr();
  }
};

// What zone 5's bidder request was made from: its own exchange settings,
// publisher and buyer, and the admin settings' buffer.
void expectZoneFivesRequest(const testsupport::BidderRequest& got) {
  platform::Json request;
  ASSERT_FALSE(platform::ParseJson(got.body, request)) << got.body;
  EXPECT_EQ(request["tmax"], 300) << got.body;
  ASSERT_TRUE(request["dsp"].is_array()) << got.body;
  ASSERT_EQ(request["dsp"].size(), 1u) << got.body;
  const platform::Json& dsp = request["dsp"][0];
  EXPECT_EQ(dsp["id"], 3) << got.body;
  EXPECT_EQ(dsp["ping_url"], "http://dsp3.example/bid") << got.body;
  EXPECT_EQ(dsp["seconBidBuffer"], 0.1) << got.body;
  EXPECT_EQ(dsp["source"]["ext"]["Schain"]["Scnodes"]["Nodes_sid"], "5") << got.body;
}

TEST_F(CacheRecordsTest, AKeyHoldingAnythingButTheRecordAskedForIsAMissAndIsWrittenAgain) {
  bidder->Reply("200 OK", R"({"ads":{"1":{"id":"r1","adm":"<b>ad</b>","burl":"","price":0.25}}})");
  struct Key {
    std::string key;
    std::string other;   // the same record of another id; none for the admin settings
    std::string target;  // the request that reads the key
    std::string otherTarget;
    std::string field;   // a field of the record, given a value of another type
    std::string want;    // what the answer holds when the right record was used ("" for zone 5's bidder request)
  };
  const std::vector<Key> keys = {
      {"zone_id_21", "zone_id_22", "/ajs?zoneid=21", "/ajs?zoneid=22", "Delivery", "banner201"},
      {"adid201", "adid202", "/ajs?zoneid=21", "/ajs?zoneid=22", "Bannertext", "banner201"},
      {"advast301", "advast302", "/video?zoneid=31", "/video?zoneid=32", "Vast_element_type",
       "https://cdn.test/301.mp4"},
      {"zonexchange5", "zonexchange6", "/iframe?zoneid=5", "/iframe?zoneid=6", "Req_tmax", ""},
      {"zonepub5", "zonepub6", "/iframe?zoneid=5", "/iframe?zoneid=6", "name", ""},
      {"buyer3", "buyer9", "/iframe?zoneid=5", "/iframe?zoneid=6", "Ping_url", ""},
      {"admin_config", "", "/iframe?zoneid=5", "", "Rtb_responsetime", ""},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    // The server's own records, as it caches them.
    ASSERT_TRUE(redis->Flush());
    Body(k.target, k.want);
    if (!k.otherTarget.empty()) Body(k.otherTarget, "");
    const std::optional<std::string> right = redis->Get(k.key);
    ASSERT_TRUE(right) << "cached by the first request";
    platform::Json wrongType;
    ASSERT_FALSE(platform::ParseJson(*right, wrongType));
    ASSERT_TRUE(wrongType.contains(k.field)) << *right;
    wrongType[k.field] = platform::Json::array({1});

    struct Held {
      const char* what;
      std::string value;
    };
    std::vector<Held> held = {{"a field of the wrong type", wrongType.dump()},
                              {"invalid JSON", right->substr(0, right->size() / 2)},
                              {"a JSON null", "null"}};
    if (!k.other.empty()) {
      const std::optional<std::string> other = redis->Get(k.other);
      ASSERT_TRUE(other) << k.other;
      held.push_back({"another id's record", *other});
      held.push_back({"a zero record", "{}"});
    }
    for (const Held& h : held) {
      SCOPED_TRACE(h.what);
      ASSERT_TRUE(redis->Set(k.key, h.value));
      const size_t before = bidder->Requests().size();
      const std::string answer = Body(k.target, k.want);
      if (k.want.empty()) {
        ASSERT_TRUE(bidder->WaitForRequests(before + 1));
        expectZoneFivesRequest(bidder->Requests().back());
      } else {
        EXPECT_NE(answer.find(k.want), std::string::npos) << answer;
      }
      EXPECT_EQ(redis->Get(k.key).value_or("missing"), *right) << "written again from the database";
    }
  }
}

// The admin settings key expires under load: each request takes the read's
// own reply, so none goes on with a zero record, whose response time 0
// would let its bidder call wait ssp_maxwait (5 s) on a bidder that does not
// answer.
TEST_F(CacheRecordsTest, TheAdminSettingsDeletedUnderConcurrentRequestsStillBoundEachByTheResponseTime) {
  bidder->ReplyStalled("");
  // Far below ssp_maxwait, far above the response time under the sanitizers.
  constexpr std::chrono::milliseconds kBound{2500};
  constexpr int kRequests = 50;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(redis->Del("admin_config"));
    std::vector<std::chrono::milliseconds> took(kRequests);
    std::vector<int> status(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        status[i] = testsupport::HttpGet(server->Port(), "/iframe?zoneid=5").status;
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(status.begin(), status.end(), 200), kRequests);
    EXPECT_LT(*std::max_element(took.begin(), took.end()), kBound);
    EXPECT_TRUE(redis->Get("admin_config")) << "cached again";
  }
}

}  // namespace
