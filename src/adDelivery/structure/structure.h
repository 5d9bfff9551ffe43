// The shared records of a tag request: the request record OutputData with its
// HouseAd and ZoneDetails, and the visitor profile GlobalVariables. Plain
// values with their field lists; each belongs to one request, on its fiber.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/record.h"

namespace adDelivery::structure {

// One zone joined with its publisher. Zoneid 0 marks a zone that was not found.
struct ZoneDetails {
  // A row scan leaves a field that no column names at the value it has, so these initial values
  // are what remains when a query omits a column.
  int64_t Zoneid = 0;
  int64_t Affiliateid = 0;
  std::string Zonename;
  std::string Description;
  std::string Delivery;
  int64_t Zonetype = 0;
  std::string Category;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Ad_selection;
  std::string Chain;
  std::string Prepend;
  std::string Append;
  int64_t Appendtype = 0;
  std::string Forceappend;
  int64_t Inventory_forecast_type = 0;
  std::string Comments;
  double Cost = 0;
  int64_t Cost_type = 0;
  std::string Cost_iable_id;
  double Technology_cost = 0;
  int64_t Technology_cost_type = 0;
  std::string Updated;
  int64_t Block = 0;
  int64_t Capping = 0;
  int64_t Session_capping = 0;
  std::string What;
  double Rate = 0;
  std::string Pricing;
  int64_t Kqc_category_id = 0;
  std::string Ext_adselection;
  int64_t Show_capped_no_cookie = 0;
  // Read by GetBannerDetails: 2 asks external demand only; 3 asks external demand, then internal
  // ads if External_ad is still false; 4 asks internal ads, then external demand if Internal_ad is
  // still false. Every other value, the default 0 included, asks internal ads only.
  int64_t Inventory_type = 0;
  // Separate from Inventory_type: the dispatch does not look at this one.
  int64_t Inv_type = 0;
  std::string Ssp_buyer;
  // Served by applyFallback when neither source filled the zone and the house ad has id 0 or empty
  // Html. If this is empty too, the zone's Html ends up empty.
  std::string Passbacktag;
  int64_t Vidtype = 0;
  std::string Reward;
  std::string Amount;
  std::string Position;
  std::string Layout;
  std::string Infeedads;
  std::string Infeedpos;
  std::string Adposition;
  std::string Adinterval;
  std::string Affiliate_name;
  // The spelling is part of the column match: the scanner looks for "seconbidbuffer", so renaming
  // the field changes which column fills it.
  double SeconBidBuffer = 0;
};
// The helper's scanner works from this list: a field's place in it is the position used in the
// column plan, and its lower-cased name is the column key. Zonename is third, so a column
// "zonename" gets plan entry 2. A new field has to be added here as well as in the struct to be
// scanned, and no two names may differ only in case, since the later would take the column of
// both.
SSP_RECORD(ZoneDetails, SSP_FIELD(Zoneid), SSP_FIELD(Affiliateid), SSP_FIELD(Zonename),
           SSP_FIELD(Description), SSP_FIELD(Delivery), SSP_FIELD(Zonetype), SSP_FIELD(Category),
           SSP_FIELD(Width), SSP_FIELD(Height), SSP_FIELD(Ad_selection), SSP_FIELD(Chain),
           SSP_FIELD(Prepend), SSP_FIELD(Append), SSP_FIELD(Appendtype), SSP_FIELD(Forceappend),
           SSP_FIELD(Inventory_forecast_type), SSP_FIELD(Comments), SSP_FIELD(Cost),
           SSP_FIELD(Cost_type), SSP_FIELD(Cost_iable_id), SSP_FIELD(Technology_cost),
           SSP_FIELD(Technology_cost_type), SSP_FIELD(Updated), SSP_FIELD(Block),
           SSP_FIELD(Capping), SSP_FIELD(Session_capping), SSP_FIELD(What), SSP_FIELD(Rate),
           SSP_FIELD(Pricing), SSP_FIELD(Kqc_category_id), SSP_FIELD(Ext_adselection),
           SSP_FIELD(Show_capped_no_cookie), SSP_FIELD(Inventory_type), SSP_FIELD(Inv_type),
           SSP_FIELD(Ssp_buyer), SSP_FIELD(Passbacktag), SSP_FIELD(Vidtype), SSP_FIELD(Reward),
           SSP_FIELD(Amount), SSP_FIELD(Position), SSP_FIELD(Layout), SSP_FIELD(Infeedads),
           SSP_FIELD(Infeedpos), SSP_FIELD(Adposition), SSP_FIELD(Adinterval),
           SSP_FIELD(Affiliate_name), SSP_FIELD(SeconBidBuffer))

// The house ad remembered by internal selection.
struct HouseAd {
  // Empty when the ad rendered to nothing; the fallback then serves the passback tag even though
  // Ad_id is set.
  std::string Html;
  // applyFallback does not copy this one; it relies on the map being in the OutputData already.
  platform::Json HtmlInterface;  // null when absent
  // 0 means that no house ad was kept. The fallback copies the ids and URLs either way, so they
  // become 0 and empty in that case.
  int64_t Ad_id = 0;
  int64_t Placement_id = 0;
  std::string Imp_url;
  std::string Click_url;
};
SSP_RECORD(HouseAd, SSP_FIELD(Html), SSP_FIELD(HtmlInterface), SSP_FIELD(Ad_id),
           SSP_FIELD(Placement_id), SSP_FIELD(Imp_url), SSP_FIELD(Click_url))

// The request record of one tag call for one zone; made zeroed per zone.
struct OutputData {
  // A plain pointer that owns nothing: the request must outlive this record and its copies.
  const platform::HttpRequest* R = nullptr;
  int64_t Zone_id = 0;
  ZoneDetails Zone_details;
  std::string Html;
  platform::Json HtmlInterface;  // the SDK outstream result map; null when absent
  int64_t Ad_id = 0;
  int64_t Placement_id = 0;
  std::string Imp_url;
  std::string Click_url;
  // Both flags must start false for each zone: the dispatch tests them to decide whether to ask
  // the second source and whether to fall back, so a stale true would leave the zone unfilled. The
  // fallback sets Internal_ad even when it serves only the passback tag, so true does not prove
  // that Ad_id is non-zero.
  bool Internal_ad = false;
  bool External_ad = false;
  std::string Tag_type;
  std::string Affliate_type;
  std::string Zone_type;
  std::string Zone_type_additional;
  int64_t Delivery_type = 0;
  bool Is_house_ad = false;
  // Held apart from the fields above until both flags are known to be false; only then does
  // applyFallback copy it over them.
  HouseAd House_ad;
  int64_t VideoAdPod = 0;
  int64_t VideoAdPod_limit = 0;
};
SSP_RECORD(OutputData, SSP_FIELD(R), SSP_FIELD(Zone_id), SSP_FIELD(Zone_details), SSP_FIELD(Html),
           SSP_FIELD(HtmlInterface), SSP_FIELD(Ad_id), SSP_FIELD(Placement_id),
           SSP_FIELD(Imp_url), SSP_FIELD(Click_url), SSP_FIELD(Internal_ad),
           SSP_FIELD(External_ad), SSP_FIELD(Tag_type), SSP_FIELD(Affliate_type),
           SSP_FIELD(Zone_type), SSP_FIELD(Zone_type_additional), SSP_FIELD(Delivery_type),
           SSP_FIELD(Is_house_ad), SSP_FIELD(House_ad), SSP_FIELD(VideoAdPod),
           SSP_FIELD(VideoAdPod_limit))

// The visitor profile of one request; built once per request by SetAllGrobalVariables.
struct GlobalVariables {
  // Not set in the profile that TraceProfile returns, so code given that one must not follow this
  // pointer.
  const platform::HttpRequest* R = nullptr;
  std::string Ip_address;
  // Coordinates are text here, though CityRecord holds doubles. What could not be found stays
  // empty, so test for that before converting.
  std::string Latitude;
  std::string Longitude;
  std::string Country_code;
  std::string Country_name;
  std::string Subdivision_one;
  std::string Subdivision_two;
  std::string Continent;
  std::string City;
  std::string Postal_code;
  std::string UsMetro;
  std::string Organisation;
  std::string ConnectionType;
  std::string Useragent;
  std::string DeviceName;
  std::string DeviceModel;
  std::string DeviceType;
  std::string Os;
  std::string Osv;
  std::string OsShort;
  std::string Language;
  std::string Domain;
  std::string Browser;
  std::string BrowserVersion;
  std::string BrowserShort;
  std::string Hostname;
  std::string PageURL;
  std::string RefURL;
  std::string DomainName;
  std::string Source;
  std::string Cookieid;
};
SSP_RECORD(GlobalVariables, SSP_FIELD(R), SSP_FIELD(Ip_address), SSP_FIELD(Latitude),
           SSP_FIELD(Longitude), SSP_FIELD(Country_code), SSP_FIELD(Country_name),
           SSP_FIELD(Subdivision_one), SSP_FIELD(Subdivision_two), SSP_FIELD(Continent),
           SSP_FIELD(City), SSP_FIELD(Postal_code), SSP_FIELD(UsMetro), SSP_FIELD(Organisation),
           SSP_FIELD(ConnectionType), SSP_FIELD(Useragent), SSP_FIELD(DeviceName),
           SSP_FIELD(DeviceModel), SSP_FIELD(DeviceType), SSP_FIELD(Os), SSP_FIELD(Osv),
           SSP_FIELD(OsShort), SSP_FIELD(Language), SSP_FIELD(Domain), SSP_FIELD(Browser),
           SSP_FIELD(BrowserVersion), SSP_FIELD(BrowserShort), SSP_FIELD(Hostname),
           SSP_FIELD(PageURL), SSP_FIELD(RefURL), SSP_FIELD(DomainName), SSP_FIELD(Source),
           SSP_FIELD(Cookieid))

}  // namespace adDelivery::structure
