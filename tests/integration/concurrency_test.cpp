// Load on the running server: requests that wait on the bidder take turns on
// a few threads, so many of them are served at once over the bidder
// connections kept open, a slow bidder delays only the requests that wait for
// it, and past the bound of requests in flight the answer is 503.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/served_suite.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const char* const kBuyers = R"(a:1:{i:0;s:1:"3";})";
const std::string kAdAnswer = "<div><b>ad</b><img width=0 height=0 src='http://bill.example/b?p=1'></div>";

std::string reply(const std::string& adm) {
  return R"({"ads":{"1":{"id":"r1","adm":)" + *platform::EncodeJson(adm) +
         R"(,"burl":"http://bill.example/b?p=1","price":0.25}}})";
}

// Zone 5 takes only the bidder's demand, zone 8 only its own banner.
class ConcurrencyTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("lc_"), "");
    MakeBidder().KeepAlive();
    ASSERT_EQ(database->InsertZone(5, "1", kWeb,
                                   {{"inventory_type", "2"}, {"passbacktag", "passback"}, {"width", "300"},
                                    {"height", "250"}, {"ssp_buyer", kBuyers}}),
              "");
    ASSERT_EQ(database->InsertExchangeZone(5, 300), "");
    ASSERT_EQ(database->InsertExchange(3, "dsp3", "http://dsp3.example/bid"), "");
    ASSERT_EQ(database->InsertZone(8, "0", kWeb, {{"inventory_type", "1"}, {"passbacktag", "passback"}}), "");
    ASSERT_EQ(database->Insert("clients", {{"clientid", "2"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}}), "");
    ASSERT_EQ(database->Insert("banners", {{"bannerid", "200"}, {"campaignid", "20"}, {"storagetype", "txt"},
                                           {"bannertext", "own banner"}}),
              "");
    ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", "8"}, {"ad_id", "200"}}), "");
    // A deadline well past the slow bidders' replies: in a parallel sanitizer
    // run the last of a hundred new connections to the stub (a thread each)
    // take more than 1.6 s to be served, inside the transfer's deadline, and
    // none of these tests is about the cut.
    ASSERT_EQ(database->SetAdminConfiguration(0.1, 8000), "");
    ASSERT_TRUE(StartServer({{"ssp_maxwait", "4000"},
                             {"webpath_protocol", "http://"},
                             {"app_host", "ads.test"},
                             {"server_max_inflight", "120"}}))
        << server->Stderr();
  }
};

TEST_F(ConcurrencyTest, ManyExternalZonesAtOnceOverKeptBidderConnections) {
  bidder->Reply("200 OK", reply("<b>ad</b>"), 100);
  const size_t before = bidder->Requests().size();
  const size_t connectionsBefore = bidder->Connections();
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : Concurrently(30, "/iframe?zoneid=5")) {
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, kAdAnswer);
    }
  }
  EXPECT_EQ(bidder->Requests().size(), before + 90);
  // Later rounds reuse what the first opened.
  EXPECT_LT(bidder->Connections() - connectionsBefore, 90u);
}

TEST_F(ConcurrencyTest, ASlowBidderDelaysOnlyTheRequestsThatWaitForIt) {
  // Long enough that no reply comes back while the internal zone is asked
  // for: in the sanitizer build the hundred requests take more than a second
  // to arrive, and the first replies would otherwise come back meanwhile.
  bidder->Reply("200 OK", reply("<b>ad</b>"), 2400);
  const size_t before = bidder->Requests().size();
  std::vector<testsupport::HttpResult> external;
  // More than a pool of blocking workers would have had.
  std::thread waiting([&] { external = Concurrently(100, "/iframe?zoneid=5"); });
  ASSERT_TRUE(bidder->WaitForRequests(before + 100));
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    testsupport::HttpResult own = testsupport::HttpGet(server->Port(), "/iframe?zoneid=8");
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("own banner"), std::string::npos) << own.body;
  }
  // Generous: the point is that they do not wait for the bidder's 2.4 s.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  waiting.join();
  for (const auto& r : external) EXPECT_EQ(r.body, kAdAnswer);
}

TEST_F(ConcurrencyTest, PastTheBoundOfRequestsInFlightTheAnswerIs503) {
  bidder->Reply("200 OK", reply("<b>ad</b>"), 3000);
  const size_t before = bidder->Requests().size();
  std::vector<testsupport::HttpResult> external;
  std::thread waiting([&] { external = Concurrently(120, "/iframe?zoneid=5"); });
  ASSERT_TRUE(bidder->WaitForRequests(before + 120));
  testsupport::HttpResult refused = testsupport::HttpGet(server->Port(), "/iframe?zoneid=8");
  EXPECT_EQ(refused.status, 503);
  // A plain answer with the header block of the others (the 404's), its
  // length given, so that a client can tell it whole.
  EXPECT_EQ(refused.body, "503 Service Unavailable");
  EXPECT_EQ(refused.Header("Content-Length"), std::to_string(refused.body.size()));
  const testsupport::HttpResult plain = testsupport::HttpGet(server->Port(), "/nothing");
  const auto names = [](const testsupport::HttpResult& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) out.push_back(name);
    return out;
  };
  EXPECT_EQ(names(refused), names(plain)) << refused.raw;
  EXPECT_EQ(refused.Header("Content-Type"), plain.Header("Content-Type"));
  // What needs no wait is still answered.
  EXPECT_EQ(testsupport::HttpGet(server->Port(), "/").status, 200);
  waiting.join();
  for (const auto& r : external) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testsupport::HttpGet(server->Port(), "/iframe?zoneid=8").status, 200);
}

}  // namespace
