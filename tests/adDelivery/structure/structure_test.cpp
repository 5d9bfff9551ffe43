/*
 * Pins down the shape of the delivery records: their field names, the order of those names and,
 * for ZoneDetails, the exact JSON of a record that was never filled. One test encodes a record and
 * the other walks the fields of three types through fieldNames, so neither needs a database or a
 * cache. A field that is added, renamed or moved in one of these records fails here until the
 * expected text or list is changed with it.
 */
#include "adDelivery/structure/structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace adDelivery::structure;

// Visits the fields of a value-initialized T and keeps each name, ignoring the value that
// ForEachField passes beside it. The names come back in the order of the visit, which lets
// FieldsInOrder compare whole vectors.
template <platform::Record T>
std::vector<std::string> fieldNames() {
  std::vector<std::string> out;
  T rec{};
  platform::ForEachField(rec, [&](const auto& ref, auto&) { out.emplace_back(ref.name); });
  return out;
}

// The cache holds this JSON for a zone, and the row scanner matches columns by
// these names: the 47 fields in order, numbers as numbers, texts as texts.
TEST(Records, ZeroZoneRecordAsCached) {
  auto text = platform::EncodeJson(ZoneDetails{});
  // Stops the test when encoding fails, since the next check dereferences the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"Zoneid\":0,\"Affiliateid\":0,\"Zonename\":\"\",\"Description\":\"\",\"Delivery\":\"\","
            "\"Zonetype\":0,\"Category\":\"\",\"Width\":0,\"Height\":0,\"Ad_selection\":\"\",\"Chain\":\"\","
            "\"Prepend\":\"\",\"Append\":\"\",\"Appendtype\":0,\"Forceappend\":\"\",\"Inventory_forecast_type\":0,"
            "\"Comments\":\"\",\"Cost\":0,\"Cost_type\":0,\"Cost_iable_id\":\"\",\"Technology_cost\":0,"
            "\"Technology_cost_type\":0,\"Updated\":\"\",\"Block\":0,\"Capping\":0,\"Session_capping\":0,"
            "\"What\":\"\",\"Rate\":0,\"Pricing\":\"\",\"Kqc_category_id\":0,\"Ext_adselection\":\"\","
            "\"Show_capped_no_cookie\":0,\"Inventory_type\":0,\"Inv_type\":0,\"Ssp_buyer\":\"\","
            "\"Passbacktag\":\"\",\"Vidtype\":0,\"Reward\":\"\",\"Amount\":\"\",\"Position\":\"\",\"Layout\":\"\","
            "\"Infeedads\":\"\",\"Infeedpos\":\"\",\"Adposition\":\"\",\"Adinterval\":\"\",\"Affiliate_name\":\"\","
            "\"SeconBidBuffer\":0}");
  // Counted apart from the text, so a field that the encoder left out would still show up as a
  // wrong total.
  EXPECT_EQ(platform::FieldCount<ZoneDetails>(), 47u);
}

TEST(Records, FieldsInOrder) {
  // Comparing vectors checks length, spelling and order at once: swapping Imp_url and Click_url
  // fails just as a missing name does.
  EXPECT_EQ(fieldNames<OutputData>(),
            (std::vector<std::string>{"R", "Zone_id", "Zone_details", "Html", "HtmlInterface", "Ad_id",
                                      "Placement_id", "Imp_url", "Click_url", "Internal_ad", "External_ad",
                                      "Tag_type", "Affliate_type", "Zone_type", "Zone_type_additional",
                                      "Delivery_type", "Is_house_ad", "House_ad", "VideoAdPod",
                                      "VideoAdPod_limit"}));
  EXPECT_EQ(fieldNames<HouseAd>(), (std::vector<std::string>{"Html", "HtmlInterface", "Ad_id", "Placement_id",
                                                             "Imp_url", "Click_url"}));
  EXPECT_EQ(fieldNames<GlobalVariables>(),
            (std::vector<std::string>{"R",          "Ip_address",    "Latitude",       "Longitude",
                                      "Country_code", "Country_name", "Subdivision_one", "Subdivision_two",
                                      "Continent",  "City",          "Postal_code",    "UsMetro",
                                      "Organisation", "ConnectionType", "Useragent",   "DeviceName",
                                      "DeviceModel", "DeviceType",    "Os",             "Osv",
                                      "OsShort",    "Language",      "Domain",         "Browser",
                                      "BrowserVersion", "BrowserShort", "Hostname",    "PageURL",
                                      "RefURL",     "DomainName",    "Source",         "Cookieid"}));
}

}  // namespace
