// The limitation engine: evaluates a banner's compiled limitation string
// against the visitor profile of the request. A limitation string is groups
// joined by " and ", each group terms joined by " or ", each term a check
// method with two quoted arguments, data and operator:
//   VEX_checkGeo_Country('USA,CAN', '=~') and VEX_checkClient_Browser('GC', '=~')
// Keeps no state but the segment files' members (client/client.h); every
// function here is safe from many threads.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adDelivery/structure/structure.h"
#include "logger/logger.h"
#include "platform/http.h"
#include "platform/record.h"

namespace adDelivery::deliveryLimitation {

// The values the checks run against, copied from the visitor profile. The
// checks are const, so no check can change what the next one sees.
struct DeliverLimitStruct {
  const platform::HttpRequest* R = nullptr;
  std::string Ip_address;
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

  // The checks that test something; each takes (limitation data, operator) and
  // is false for an operator it does not accept. The other 52 check names of
  // the method table pass every visitor.
  bool VEX_checkClient_Browser(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_BrowserVersion(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Domain(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Ip(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Language(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Os(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_OsVersion(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Useragent(std::string_view limitation, std::string_view op) const;
  bool VEX_checkClient_Segment(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_City(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_ConnectionType(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Continent(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Country(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Latlong(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Organisation(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Postalcode(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Subdivision1(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_Subdivision2(std::string_view limitation, std::string_view op) const;
  bool VEX_checkGeo_UsMetro(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Hostnamelist(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Pageurl(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Referingpage(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Registerabledomainlist(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Source(std::string_view limitation, std::string_view op) const;
  bool VEX_checkSite_Variable(std::string_view limitation, std::string_view op) const;
  bool VEX_checkTime_Date(std::string_view limitation, std::string_view op) const;
  bool VEX_checkTime_Day(std::string_view limitation, std::string_view op) const;
  bool VEX_checkTime_Hour(std::string_view limitation, std::string_view op) const;
};
SSP_RECORD(DeliverLimitStruct, SSP_FIELD(R), SSP_FIELD(Ip_address), SSP_FIELD(Latitude),
           SSP_FIELD(Longitude), SSP_FIELD(Country_code), SSP_FIELD(Country_name),
           SSP_FIELD(Subdivision_one), SSP_FIELD(Subdivision_two), SSP_FIELD(Continent), SSP_FIELD(City),
           SSP_FIELD(Postal_code), SSP_FIELD(UsMetro), SSP_FIELD(Organisation), SSP_FIELD(ConnectionType),
           SSP_FIELD(Useragent), SSP_FIELD(Os), SSP_FIELD(Osv), SSP_FIELD(OsShort), SSP_FIELD(Language),
           SSP_FIELD(Domain), SSP_FIELD(Browser), SSP_FIELD(BrowserVersion), SSP_FIELD(BrowserShort),
           SSP_FIELD(Hostname), SSP_FIELD(PageURL), SSP_FIELD(RefURL), SSP_FIELD(DomainName),
           SSP_FIELD(Source))

// The limitation checks of one request, banner after banner: the profile's
// record is made at the first banner with a limitation and kept for the
// others (the profile is the same at every call for the request), and each
// check writes the profile's trace lines as CheckAcls does. The banners of
// a large zone share a few limitations: a limitation checked before in the
// request gives its verdict again, and writes again the lines its check
// wrote, unless a term of it depends on more than the request (the clock,
// the segment files), which is checked afresh each time.
class RequestChecks {
 public:
  explicit RequestChecks(const platform::HttpRequest& r) : r_(r) {}
  // CheckAcls of the request.
  bool Check(std::string_view Compiledlimitation);

 private:
  struct verdict {
    bool passed = false;
    logger::Lines lines;  // what its check wrote on standard output
  };
  const platform::HttpRequest& r_;
  std::optional<DeliverLimitStruct> d_;
  // Looked up by the limitation's text itself, with no copy of it.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, verdict, textHash, std::equal_to<>> known_;
};

// True when the banner with this compiled limitation may be shown for the request.
bool CheckAcls(std::string_view Compiledlimitation, const structure::ZoneDetails& zone,
               const platform::HttpRequest& r);
// The limitation string's verdict for a record already built.
bool CheckAclsFor(std::string_view Compiledlimitation, const DeliverLimitStruct& d);
// The truth value of one term; false for a term that is not a check call with two quoted arguments.
bool CheckAclsIndividual(std::string_view term, const DeliverLimitStruct& d);
// The result of the check method named name with args; false for an unknown name or not two arguments.
bool Invokefunction(std::string_view name, std::span<const std::string_view> args, const DeliverLimitStruct& d);
// The record of the profile's values (the profile's texts are moved out).
DeliverLimitStruct NewDeliverLimitStruct(structure::GlobalVariables&& g);
// The value of the first request cookie named name; "" when absent or name is empty.
std::string CookieValue(const platform::HttpRequest& r, std::string_view name);

}  // namespace adDelivery::deliveryLimitation
