/*
 * Checks the loaders that read zone, admin, publisher, deal and buyer settings from MySQL with
 * Redis as a cache in front. The usual pattern is to store a row, load it, change the row behind
 * the cache and load again, expecting the old value. Captured standard output tells which of the
 * two stores answered. One set of stores serves the whole suite and is reset before each test,
 * because the tests reuse the same ids and cache keys.
 */
#include "adDelivery/ads_external/loaders.h"

#include <gtest/gtest.h>

#include "adDelivery/ads_external/ads_external.h"
#include "support/redis_fixture.h"
#include "support/captured.h"

namespace {

using namespace adDelivery::ads_external;

class LoadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores = new testsupport::TestStores("lx_");
    Init();
  }
  static void TearDownTestSuite() { delete stores; }
  // A fatal failure here keeps the test body from running, so a store that did not start is
  // reported by its own error text instead of by misleading mismatches later.
  void SetUp() override {
    ASSERT_EQ(stores->Error(), "");
    ASSERT_EQ(stores->Reset(), "");
  }
  // Returns the error text, empty on success, which is why callers compare it with an empty
  // string.
  static std::string exec(const std::string& sql) { return stores->db.Exec(sql); }
  static testsupport::TestRedis& redis() { return stores->redis; }
  static testsupport::TestStores* stores;
};
testsupport::TestStores* LoadersTest::stores = nullptr;

// Runs f and returns what it printed on standard output.
template <class F>
std::string printed(F&& f) {
  testsupport::CaptureStdout();
  f();
  return testsupport::CapturedStdout();
}

// Keeps the order and any repeats, so comparing the ids also catches a deal listed twice or out of
// order.
std::vector<int64_t> dealIds(const std::vector<DealsDetails>& deals) {
  std::vector<int64_t> ids;
  for (const DealsDetails& d : deals) ids.push_back(d.Dealid);
  return ids;
}

TEST_F(LoadersTest, ZoneSettingsAreCachedOnlyWhenFound) {
  // Zoneid 0 is how a missing zone shows. The miss must leave no key behind, or the row inserted
  // next would stay hidden from the second call.
  EXPECT_EQ(getZoneOpenRtbParams(5).Zoneid, 0);
  EXPECT_FALSE(redis().Get("zonexchange5"));

  ASSERT_EQ(exec("INSERT INTO @PREFIX@exchange_zone_assoc (zoneid, req_tmax, imp_bidfloor, native_objects, ccpa) "
                 "VALUES (5, 300, 0.25, 'a:0:{}', '1YNN')"),
            "");
  std::string out = printed([] {
    AdExchangeZone z = getZoneOpenRtbParams(5);
    EXPECT_EQ(z.Zoneid, 5);
    EXPECT_EQ(z.Req_tmax, 300);
    EXPECT_EQ(z.Imp_bidfloor, 0.25);
    EXPECT_EQ(z.Native_objects, "a:0:{}");
    EXPECT_EQ(z.Ccpa, "1YNN");
  });
  EXPECT_NE(out.find("Getting zonexchange details from Mysql"), std::string::npos) << out;
  // Redis reports a negative TTL for a missing key or one without expiry, so a value above 100
  // shows that the record was stored and will lapse.
  EXPECT_GT(redis().Ttl("zonexchange5"), 100);

  // Within the expiry the cached record wins over the database.
  ASSERT_EQ(exec("UPDATE @PREFIX@exchange_zone_assoc SET req_tmax = 900"), "");
  out = printed([] { EXPECT_EQ(getZoneOpenRtbParams(5).Req_tmax, 300); });
  EXPECT_NE(out.find("Getting zonexchange details from redis"), std::string::npos) << out;
}

// A NULL stops the row scanner at its column: the columns before it are
// kept, the later ones stay zero, and that record is still used and cached.
TEST_F(LoadersTest, ZoneSettingsWithANullColumnKeepTheColumnsBeforeIt) {
  ASSERT_EQ(exec("INSERT INTO @PREFIX@exchange_zone_assoc (zoneid, req_tmax, imp_dm, ccpa) "
                 "VALUES (8, 300, NULL, 'x')"),
            "");
  std::string out = printed([] {
    // Ccpa was stored as 'x' but is scanned after the NULL imp_dm, so it comes back empty, while
    // Req_tmax is scanned earlier and keeps its 300.
    AdExchangeZone z = getZoneOpenRtbParams(8);
    EXPECT_EQ(z.Req_tmax, 300);
    EXPECT_EQ(z.Ccpa, "");
  });
  EXPECT_NE(out.find("Failed to run query"), std::string::npos) << out;
  EXPECT_TRUE(redis().Get("zonexchange8"));
}

TEST_F(LoadersTest, AdminSettings) {
  // With no configuration row both numbers are zero, and that default is not cached, so a row
  // added later takes effect at once.
  EXPECT_EQ(getAdminDetails(), (std::pair<double, int64_t>{0, 0}));
  EXPECT_FALSE(redis().Get("admin_config"));

  ASSERT_EQ(exec("INSERT INTO @PREFIX@kp_admin_configuration (ssp_second_buffer, rtb_response_time) "
                 "VALUES (0.05, 250)"),
            "");
  EXPECT_EQ(getAdminDetails(), (std::pair<double, int64_t>{0.05, 250}));
  EXPECT_EQ(*redis().Get("admin_config"), R"({"Buffer_amount":0.05,"Rtb_responsetime":250})");
  ASSERT_EQ(exec("UPDATE @PREFIX@kp_admin_configuration SET rtb_response_time = 9"), "");
  std::string out = printed([] { EXPECT_EQ(getAdminDetails().second, 250); });
  // Matching the whole output, not just a part, also proves that no database message was printed.
  EXPECT_EQ(out, "value 1\nGetting admin_config details from redis\n");
}

TEST_F(LoadersTest, PublisherIsCachedPerZoneUnderItsOwnKeys) {
  ASSERT_EQ(exec("INSERT INTO @PREFIX@affiliates (affiliateid, name, website) VALUES (7, 'Pub <7>', '')"), "");
  // The first argument is the zone, which forms the cache key zonepub3; the second picks the
  // affiliate row.
  SiteObjects__pub pub = getZonePublisherDetails(3, 7);
  EXPECT_EQ(pub.Id, "7");
  EXPECT_EQ(pub.Name, "Pub <7>");
  // The empty website is left out of the record, and the angle brackets are stored as Unicode
  // escapes. The next load, served from this record, must turn them back into plain characters.
  EXPECT_EQ(*redis().Get("zonepub3"), R"({"id":"7","name":"Pub \u003c7\u003e"})");
  ASSERT_EQ(exec("UPDATE @PREFIX@affiliates SET name = 'changed'"), "");
  EXPECT_EQ(getZonePublisherDetails(3, 7).Name, "Pub <7>");
  EXPECT_EQ(getZonePublisherDetails(4, 99).Id, "");
  EXPECT_FALSE(redis().Get("zonepub4"));
}

// The strings become columns of the dealid row, the numbers are the arguments of the call, and
// applies says whether the deal should come back.
struct DealCase {
  std::string zones, adsize, cusWidth, cusHeight;
  int64_t zone, width, height;
  bool applies;
};

TEST_F(LoadersTest, DealMatching) {
  // Lists are in PHP's serialize format: a:2 is an array of two entries, and s:1 is a string of
  // one byte.
  const std::string z57 = R"(a:2:{i:0;s:1:"5";i:1;s:1:"7";})";
  const std::string any = R"(a:1:{i:0;s:3:"any";})";
  const std::string custom = R"(a:1:{i:0;s:6:"custom";})";
  // Sizes are compared as text: a custom width of "300.0" does not match 300, and "250x300" does
  // not match 300 by 250. A request of -12 by -12 matches both a custom size of 1 by 1 and the
  // literal "-12x-12". A bare "any" outside an array matches nothing.
  const std::vector<DealCase> cases = {
      {z57, any, "", "", 5, 300, 250, true},
      {z57, any, "", "", 7, 300, 250, true},
      {z57, any, "", "", 6, 300, 250, false},
      {R"(a:1:{i:0;i:5;})", any, "", "", 5, 300, 250, false},  // a number names no zone
      {"not serialised", any, "", "", 5, 300, 250, false},
      {z57, R"(a:1:{i:0;s:7:"300x250";})", "", "", 5, 300, 250, true},
      {z57, R"(a:1:{i:0;s:7:"250x300";})", "", "", 5, 300, 250, false},
      {z57, custom, "300", "250", 5, 300, 250, true},
      {z57, custom, "300.0", "250", 5, 300, 250, false},
      {z57, custom, "1", "1", 5, -12, -12, true},
      {z57, R"(a:1:{i:0;s:7:"-12x-12";})", "", "", 5, -12, -12, true},
      {z57, R"(a:1:{i:0;i:300;})", "", "", 5, 300, 250, false},
      {z57, "s:3:\"any\";", "", "", 5, 300, 250, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const DealCase& c = cases[i];
    // The cache key holds the zone but not the size, so without this reset the result of one case
    // would answer the next one for zone 5.
    ASSERT_EQ(stores->Reset(), "");
    ASSERT_EQ(stores->db.Insert("dealid", {{"dealid_token", "tok"}, {"zones", c.zones}, {"adsize", c.adsize},
                                           {"cus_width", c.cusWidth}, {"cus_height", c.cusHeight}}),
              "");
    EXPECT_EQ(getZoneMatechedDeals(c.zone, c.width, c.height).size(), c.applies ? 1u : 0u) << "case " << i;
  }
}

TEST_F(LoadersTest, DealsSkipPausedAndBrokenRowsAndAreListedOnce) {
  const std::string zones = R"(a:1:{i:0;s:1:"5";})";
  // The rows get ids 1 to 4 in the order of the calls, which the expected list relies on. A
  // nullopt token is stored as NULL.
  auto add = [&](const std::string& sizes, std::optional<std::string> token, const std::string& paused) {
    ASSERT_EQ(stores->db.Insert("dealid", {{"dealid_token", token}, {"zones", zones}, {"adsize", sizes},
                                           {"is_pause", paused}}),
              "");
  };
  add(R"(a:2:{i:0;s:6:"custom";i:1;s:3:"any";})", "a", "0");
  add(R"(a:1:{i:0;s:3:"any";})", "b", "1");
  add(R"(a:1:{i:0;s:3:"any";})", std::nullopt, "0");  // does not scan
  add(R"(a:1:{i:0;s:3:"any";})", "d", "0");
  // Row 1 names both custom and any but appears once, row 2 is paused, and row 3 fails to scan
  // without stopping the loop before row 4.
  std::string out = printed([] { EXPECT_EQ(dealIds(getZoneMatechedDeals(5, 0, 0)), (std::vector<int64_t>{1, 4})); });
  EXPECT_NE(out.find("149\nFailed to run query"), std::string::npos) << out;
  EXPECT_NE(out.find("Getting is_deals details from mysql"), std::string::npos) << out;
}

TEST_F(LoadersTest, NoMatchingDealIsCachedToo) {
  EXPECT_TRUE(getZoneMatechedDeals(5, 300, 250).empty());
  // In set to 1 with a null list records that the lookup was done and found nothing, which a
  // missing key could not express.
  EXPECT_EQ(*redis().Get("is_deals5"), R"({"In":1,"MatchedDeals":null})");
  ASSERT_EQ(stores->db.Insert("dealid", {{"zones", R"(a:1:{i:0;s:1:"5";})"}, {"adsize", R"(a:1:{i:0;s:3:"any";})"}}),
            "");
  std::string out = printed([] { EXPECT_TRUE(getZoneMatechedDeals(5, 300, 250).empty()); });
  EXPECT_EQ(out, "Getting is_deals details from redis\n");
  // Dropping the key stands in for its expiry; only then is the new deal seen.
  ASSERT_TRUE(redis().Del("is_deals5"));
  EXPECT_EQ(getZoneMatechedDeals(5, 300, 250).size(), 1u);
  EXPECT_EQ(getZoneMatechedDeals(5, 300, 250).size(), 1u);  // from the cache, as a list
}

TEST_F(LoadersTest, BuyersNamedByTheList) {
  ASSERT_EQ(exec("INSERT INTO @PREFIX@kp_ad_exchange (exchange_id, exchange_name, ping_url, status) "
                 "VALUES (3, 'dsp3', 'http://dsp3', 0), (4, 'dsp4', 'http://dsp4', 1)"),
            "");
  // 9 has no row; an integer reads like its text; the others name nothing and reach no query.
  const std::string list = R"(a:6:{i:0;s:1:"3";i:1;s:1:"9";i:2;i:4;i:3;s:5:"3 OR1";i:4;s:0:"";i:5;d:3.5;})";
  // Status is 0 for dsp3 and 1 for dsp4, and both are returned, so the loader does not filter on
  // it.
  std::vector<ExchangeDetails> got = getZoneBuyerDetails(5, list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Exchange_name, "dsp3");
  EXPECT_EQ(got[1].Exchange_name, "dsp4");
  EXPECT_TRUE(redis().Get("buyer3"));
  // Buyers are cached one by one and a missing one is not, so buyer 9 is found as soon as its row
  // exists.
  EXPECT_FALSE(redis().Get("buyer9"));
  ASSERT_EQ(exec("INSERT INTO @PREFIX@kp_ad_exchange (exchange_id, exchange_name) VALUES (9, 'dsp9')"), "");
  ASSERT_EQ(exec("UPDATE @PREFIX@kp_ad_exchange SET exchange_name = 'renamed' WHERE exchange_id = 3"), "");
  // Unlike deals, a buyer named twice is returned twice, in list order.
  got = getZoneBuyerDetails(5, R"(a:3:{i:0;s:1:"3";i:1;s:1:"9";i:2;s:1:"3";})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Exchange_name, "dsp3");  // cached
  EXPECT_EQ(got[1].Exchange_name, "dsp9");
  EXPECT_EQ(got[2].Exchange_name, "dsp3");
  EXPECT_TRUE(getZoneBuyerDetails(5, "").empty());
  // The closing brace is missing, so the whole list is dropped although its first entry is
  // readable.
  EXPECT_TRUE(getZoneBuyerDetails(5, R"(a:1:{i:0;s:1:"3";)").empty());  // broken list
}

}  // namespace
