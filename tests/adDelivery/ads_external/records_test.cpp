/*
 * Fixes the field names, order and count of the exchange records and the JSON text they are cached
 * as. Reordering, adding or renaming a field is meant to fail here, because stored data depends on
 * it.
 */
#include "adDelivery/ads_external/records.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace {

using namespace adDelivery::ads_external;

// The row scanner and the cache both go by these names, so their order and
// count are the contract with the exchange_zone_assoc table.
TEST(ExchangeRecords, ZoneSettingsFieldsInOrder) {
  EXPECT_EQ(platform::FieldCount<AdExchangeZone>(), 152u);
  std::vector<std::string> names;
  AdExchangeZone rec;
  // Walks the fields in their registered order, so the positions checked below catch a field
  // inserted or removed before them even if the total stays the same.
  platform::ForEachField(rec, [&](const auto& ref, auto&) { names.emplace_back(ref.name); });
  EXPECT_EQ(names.front(), "Zoneid");
  EXPECT_EQ(names[9], "Imp_dm");
  EXPECT_EQ(names[148], "Img_width");
  EXPECT_EQ(names.back(), "Ccpa");
}

TEST(ExchangeRecords, CachedForms) {
  // The publisher record leaves out empty members, whereas the other two write zeros and empty
  // strings in full.
  EXPECT_EQ(*platform::EncodeJson(SiteObjects__pub{}), "{}");
  EXPECT_EQ(*platform::EncodeJson(SiteObjects__pub{"12", "Pub", ""}), "{\"id\":\"12\",\"name\":\"Pub\"}");
  EXPECT_EQ(*platform::EncodeJson(ExchangeDetails{3, "dsp", "2.5", 1, "http://x", 1, 2, "", 0, 0}),
            "{\"Exchange_id\":3,\"Exchange_name\":\"dsp\",\"Open_rtb_version\":\"2.5\",\"Status\":1,"
            "\"Ping_url\":\"http://x\",\"Auction_currency\":1,\"Auction_type\":2,\"Digital_signature\":\"\","
            "\"Gzip\":0,\"SeconBidBuffer\":0}");
  EXPECT_EQ(*platform::EncodeJson(DealsDetails{}),
            "{\"Dealid\":0,\"Dealid_token\":\"\",\"Auction_type\":0,\"Floor_price\":0,\"Zones\":\"\","
            "\"Adsize\":\"\",\"Whitelist\":\"\",\"Cus_width\":\"\",\"Cus_height\":\"\"}");
}

}  // namespace
