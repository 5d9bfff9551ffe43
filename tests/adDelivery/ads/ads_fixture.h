// The test database and cache of this program, with short helpers that book
// banners into zones.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adDelivery/ads/ads.h"
#include "support/redis_fixture.h"

namespace adstest {

using Columns = std::vector<std::pair<std::string, std::optional<std::string>>>;

class AdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores = new testsupport::TestStores("ia_");
    adDelivery::ads::Init();
  }
  static void TearDownTestSuite() { delete stores; }
  void SetUp() override {
    ASSERT_EQ(stores->Error(), "");
    ASSERT_EQ(stores->Reset(), "");
  }
  static testsupport::TestDatabase& db() { return stores->db; }
  static testsupport::TestRedis& redis() { return stores->redis; }

  static void addClient(int64_t id) {
    ASSERT_EQ(db().Insert("clients", {{"clientid", std::to_string(id)}}), "");
  }
  // A campaign of advertiser client (made here) with this priority and weight.
  static void addCampaign(int64_t id, int64_t client, int64_t priority, Columns extra = {}) {
    if (db().Query("SELECT 1 FROM @PREFIX@clients WHERE clientid = " + std::to_string(client)).empty())
      addClient(client);
    Columns c = {{"campaignid", std::to_string(id)},
                 {"clientid", std::to_string(client)},
                 {"priority", std::to_string(priority)}};
    c.insert(c.end(), extra.begin(), extra.end());
    ASSERT_EQ(db().Insert("campaigns", c), "");
  }
  // A banner of the campaign linked to the zone (zone 0: linked to none).
  static void addBanner(int64_t id, int64_t campaign, int64_t zone, Columns extra = {}) {
    Columns c = {{"bannerid", std::to_string(id)}, {"campaignid", std::to_string(campaign)}};
    c.insert(c.end(), extra.begin(), extra.end());
    ASSERT_EQ(db().Insert("banners", c), "");
    if (zone == 0) return;
    ASSERT_EQ(db().Insert("ad_zone_assoc", {{"zone_id", std::to_string(zone)}, {"ad_id", std::to_string(id)}}), "");
  }

  static testsupport::TestStores* stores;
};
inline testsupport::TestStores* AdsTest::stores = nullptr;

}  // namespace adstest
