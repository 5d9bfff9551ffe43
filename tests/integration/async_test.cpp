// The asynchronous tag through the running server: its elements are filled
// side by side, so a slow bidder costs the page one wait rather than one per
// element, with the trace still in element order; and the markup of the
// whole map is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/served_suite.h"

namespace {

using testsupport::HttpGet;
using testsupport::HttpResult;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const char* const kBuyers = R"(a:1:{i:0;s:1:"3";})";
constexpr int kZones = 20;
constexpr int kFirstZone = 100;
constexpr int kBidderDelayMs = 1000;

// The elements of the page: every zone once, not in the order of their ids.
std::vector<int> pageZones() {
  std::vector<int> zones;
  for (int i = 0; i < kZones; ++i) zones.push_back(kFirstZone + (i * 7) % kZones);
  return zones;
}

class AsyncTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("as_"), "");
    MakeBidder();
    for (int zone = kFirstZone; zone < kFirstZone + kZones; ++zone) {
      ASSERT_EQ(database->InsertZone(zone, "1", kWeb,
                                     {{"inventory_type", "2"}, {"passbacktag", "passback"}, {"width", "300"},
                                      {"height", "250"}, {"ssp_buyer", kBuyers}}),
                "");
      ASSERT_EQ(database->InsertExchangeZone(zone, 300), "");
    }
    ASSERT_EQ(database->InsertExchange(3, "dsp3", "http://dsp3.example/bid"), "");
    ASSERT_EQ(database->SetAdminConfiguration(0.1, 5000), "");
    bidder->Reply("200 OK", R"({"ads":{"1":{"id":"r1","adm":"<b>ad</b>","burl":"http://bill.example/b","price":1}}})",
                  kBidderDelayMs);
    // One request at a time: the elements of one are not requests of their own.
    ASSERT_TRUE(StartServer({{"server_max_inflight", "1"}})) << server->Stderr();
  }
};

TEST_F(AsyncTest, ElementsWaitForTheBidderSideBySideAndTraceInElementOrder) {
  std::string target = "/async?prefix=e&zones=";
  for (int zone : pageZones()) target += std::to_string(zone) + "|";
  target.pop_back();
  const size_t asked = bidder->Requests().size();
  const size_t traced = server->Stdout().size();

  HttpResult busy;
  std::thread other([&] {
    // While the page's request waits for the bidder, it is the one request in flight.
    if (bidder->WaitForRequests(asked + 1)) busy = HttpGet(server->Port(), "/ajs?zoneid=100");
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = HttpGet(server->Port(), target, {}, 60000);
  const auto took = std::chrono::steady_clock::now() - start;
  other.join();
  ASSERT_EQ(r.status, 200) << r.error;
  // One after another the elements would take kZones bidder delays.
  EXPECT_LT(took, std::chrono::milliseconds(3 * kBidderDelayMs));
  EXPECT_EQ(bidder->Requests().size(), asked + kZones);
  const platform::Json map = platform::Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(map.is_object()) << r.body;
  EXPECT_EQ(map.size(), static_cast<size_t>(kZones));
  for (int i = 0; i < kZones; ++i) {
    EXPECT_EQ(map.value("e" + std::to_string(i), platform::Json::object()).value("html", ""),
              "<b>ad</b><img width=0 height=0 src='http://bill.example/b'>")
        << i;
  }
  EXPECT_EQ(busy.status, 503) << busy.error;

  // Each zone's lines together, the zones in element order, then the answer.
  const std::string trace = server->Stdout().substr(traced);
  size_t at = 0;
  for (int zone : pageZones()) {
    const size_t info = trace.find("30 zone info {Zoneid:" + std::to_string(zone) + " ", at);
    ASSERT_NE(info, std::string::npos) << "zone " << zone << " after " << at << ":\n" << trace;
    if (at > 0) {
      EXPECT_EQ(trace.find("30 zone info {", at), info) << "another zone's lines before zone " << zone;
    }
    at = trace.find("\nResponse {", info);
    ASSERT_NE(at, std::string::npos) << "zone " << zone;
    EXPECT_GT(trace.find("30 zone info {", info + 1), at) << "zone " << zone << " apart from its reply";
  }
  EXPECT_EQ(trace.find("30 zone info {", at), std::string::npos);
  EXPECT_NE(trace.find("ASYNC JS RETURN :{", at), std::string::npos);
  EXPECT_EQ(HttpGet(server->Port(), "/iframe?zoneid=404").status, 200) << "the request was counted out once";
}

// The markup of the map is bounded: the element that would take it past the
// bound and all that follow keep their keys with no markup. The server of
// this test has settings of its own, so it runs outside AsyncTest.
class AsyncMarkupBound : public testsupport::ServedSuite {};

TEST_F(AsyncMarkupBound, ElementsPastTheBoundAreEmpty) {
  ASSERT_EQ(MakeStores("ab_"), "");
  // Zones whose passback tags are 10, 10, 10 and 1 bytes long.
  const std::map<int, std::string> passbacks = {{5, "aaaaaaaaaa"}, {6, "bbbbbbbbbb"}, {7, "cccccccccc"}, {8, "d"}};
  for (const auto& [zone, passback] : passbacks) {
    ASSERT_EQ(database->InsertZone(zone, "1", kWeb, {{"inventory_type", "1"}, {"passbacktag", passback}}), "");
  }
  struct Case {
    const char* maxBytes;
    std::vector<std::string> want;  // by element: zones 5, 404, 6, 7, 8
  };
  const Case cases[] = {
      {"25", {"aaaaaaaaaa", "", "bbbbbbbbbb", "", ""}},
      {"30", {"aaaaaaaaaa", "", "bbbbbbbbbb", "cccccccccc", ""}},
      {"9", {"", "", "", "", ""}},
      {"none", {"aaaaaaaaaa", "", "bbbbbbbbbb", "cccccccccc", "d"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(StartServer({{"async_maxbytes", c.maxBytes}})) << server->Stderr();
    const HttpResult r = HttpGet(server->Port(), "/async?prefix=p&zones=5|404|6|7|8");
    ASSERT_EQ(r.status, 200) << r.error;
    const platform::Json map = platform::Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(map.is_object()) << r.body;
    EXPECT_EQ(map.size(), c.want.size()) << r.body;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(map.value("p" + std::to_string(i), platform::Json::object()).value("html", "?"), c.want[i])
          << c.maxBytes << " element " << i;
    }
  }
}

}  // namespace
