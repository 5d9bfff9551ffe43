// The method table: every check name the companion application writes, with
// the operation it stands for. Names are matched exactly, case included.
#include <array>
#include <unordered_map>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"
#include "adDelivery/deliveryLimitation/methods.h"

namespace adDelivery::deliveryLimitation {

namespace {

using D = DeliverLimitStruct;

// A row pairs a check name with a member function of the record. Methods() loads the rows into a
// hash map, so their order here has no effect on which check runs.
struct method {
  // Compared with the text before a term's "(" as it stands, so a stray space or another case
  // makes the name unknown and the term false. The view points into a string literal, which lives
  // as long as the program.
  std::string_view name;
  // Null is not the same as a missing row: Invokefunction gives true for
  // VEX_checkClient_Gender('M', '==') but false for a name that is not in the table. A term
  // without exactly two quoted arguments is false before null is looked at.
  Check check;  // null: the method passes every visitor, whatever its arguments
};

// The size must equal the number of rows, 28 with a check and 52 with null. A larger size would
// still compile and leave rows with an empty name and a null check, so the term ('a', 'b') would
// pass. A check whose result depends on more than the request must also be recognised by
// sameForTheRequest in deliveryLimitation.cpp, or RequestChecks repeats its first verdict for the
// same limitation text.
constexpr std::array<method, 80> kMethods{{
    {"VEX_checkClient_Browser", &D::VEX_checkClient_Browser},
    {"VEX_checkClient_BrowserVersion", &D::VEX_checkClient_BrowserVersion},
    {"VEX_checkClient_Domain", &D::VEX_checkClient_Domain},
    {"VEX_checkClient_Ip", &D::VEX_checkClient_Ip},
    {"VEX_checkClient_Language", &D::VEX_checkClient_Language},
    {"VEX_checkClient_Os", &D::VEX_checkClient_Os},
    {"VEX_checkClient_OsVersion", &D::VEX_checkClient_OsVersion},
    {"VEX_checkClient_Useragent", &D::VEX_checkClient_Useragent},
    {"VEX_checkClient_Segment", &D::VEX_checkClient_Segment},
    {"VEX_checkGeo_City", &D::VEX_checkGeo_City},
    {"VEX_checkGeo_ConnectionType", &D::VEX_checkGeo_ConnectionType},
    {"VEX_checkGeo_Continent", &D::VEX_checkGeo_Continent},
    {"VEX_checkGeo_Country", &D::VEX_checkGeo_Country},
    {"VEX_checkGeo_Latlong", &D::VEX_checkGeo_Latlong},
    {"VEX_checkGeo_Organisation", &D::VEX_checkGeo_Organisation},
    {"VEX_checkGeo_Postalcode", &D::VEX_checkGeo_Postalcode},
    {"VEX_checkGeo_Subdivision1", &D::VEX_checkGeo_Subdivision1},
    {"VEX_checkGeo_Subdivision2", &D::VEX_checkGeo_Subdivision2},
    {"VEX_checkGeo_UsMetro", &D::VEX_checkGeo_UsMetro},
    {"VEX_checkSite_Hostnamelist", &D::VEX_checkSite_Hostnamelist},
    {"VEX_checkSite_Pageurl", &D::VEX_checkSite_Pageurl},
    {"VEX_checkSite_Referingpage", &D::VEX_checkSite_Referingpage},
    {"VEX_checkSite_Registerabledomainlist", &D::VEX_checkSite_Registerabledomainlist},
    {"VEX_checkSite_Source", &D::VEX_checkSite_Source},
    {"VEX_checkSite_Variable", &D::VEX_checkSite_Variable},
    {"VEX_checkTime_Date", &D::VEX_checkTime_Date},
    {"VEX_checkTime_Day", &D::VEX_checkTime_Day},
    {"VEX_checkTime_Hour", &D::VEX_checkTime_Hour},
    {"VEX_checkClient_Adstxt", nullptr},
    {"VEX_checkClient_AppCategory", nullptr},
    {"VEX_checkClient_AppPubDomain", nullptr},
    {"VEX_checkClient_AppStoreUrl", nullptr},
    {"VEX_checkClient_AppVersion", nullptr},
    {"VEX_checkClient_Appid", nullptr},
    {"VEX_checkClient_BlockedAdvertiser", nullptr},
    {"VEX_checkClient_BlockedApps", nullptr},
    {"VEX_checkClient_BlockedCategory", nullptr},
    {"VEX_checkClient_Buyeruid", nullptr},
    {"VEX_checkClient_ConnectionType", nullptr},
    {"VEX_checkClient_Dataname", nullptr},
    {"VEX_checkClient_DeviceType", nullptr},
    {"VEX_checkClient_Displaymanager", nullptr},
    {"VEX_checkClient_DoohID", nullptr},
    {"VEX_checkClient_DoohPubCat", nullptr},
    {"VEX_checkClient_Exchange", nullptr},
    {"VEX_checkClient_Gender", nullptr},
    {"VEX_checkClient_Ifa", nullptr},
    {"VEX_checkClient_Ipv6", nullptr},
    {"VEX_checkClient_Macaddress", nullptr},
    {"VEX_checkClient_Manufacture", nullptr},
    {"VEX_checkClient_Martialstatus", nullptr},
    {"VEX_checkClient_MobileLanguage", nullptr},
    {"VEX_checkClient_Mobilebrandwithmodel", nullptr},
    {"VEX_checkClient_Mobileos", nullptr},
    {"VEX_checkClient_Mobileoswithversion", nullptr},
    {"VEX_checkClient_Mobileuseragent", nullptr},
    {"VEX_checkClient_Network", nullptr},
    {"VEX_checkClient_Profile", nullptr},
    {"VEX_checkClient_PubDomain", nullptr},
    {"VEX_checkClient_Pxratio", nullptr},
    {"VEX_checkClient_Regcoppa", nullptr},
    {"VEX_checkClient_SSP", nullptr},
    {"VEX_checkClient_Segmentname", nullptr},
    {"VEX_checkClient_Segmentvalue", nullptr},
    {"VEX_checkClient_SiteAmp", nullptr},
    {"VEX_checkClient_SiteCategory", nullptr},
    {"VEX_checkClient_SiteMobile", nullptr},
    {"VEX_checkClient_SitePageCategory", nullptr},
    {"VEX_checkClient_SiteSectionCategory", nullptr},
    {"VEX_checkClient_SourceTid", nullptr},
    {"VEX_checkClient_Timezone", nullptr},
    {"VEX_checkClient_Udid", nullptr},
    {"VEX_checkClient_Vendor", nullptr},
    {"VEX_checkClient_Vlan", nullptr},
    {"VEX_checkClient_Wlan", nullptr},
    {"VEX_checkClient_useryob", nullptr},
    {"VEX_checkGeo_Areacode", nullptr},
    {"VEX_checkGeo_Dma", nullptr},
    {"VEX_checkGeo_Netspeed", nullptr},
    {"VEX_checkGeo_Region", nullptr},
}};

}  // namespace

const std::unordered_map<std::string_view, Check>& Methods() {
  // The initialiser of a local static runs once even when several threads arrive together; after
  // that the map is only read, so lookups need no lock.
  static const auto* const table = [] {
    // Allocated and never deleted, so the map stays usable by code that still runs while static
    // objects are destroyed at exit.
    auto* t = new std::unordered_map<std::string_view, Check>();
    // emplace keeps the first entry for a name, so a second row with the same name would be
    // ignored silently.
    for (const method& m : kMethods) t->emplace(m.name, m.check);
    return t;
  }();
  return *table;
}

}  // namespace adDelivery::deliveryLimitation
