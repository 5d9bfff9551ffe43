// The 28 check methods that test something: each reads its value from the
// record and hands it, with the term's data and operator, to its test.
#include "adDelivery/deliveryLimitation/client/client.h"
#include "adDelivery/deliveryLimitation/deliveryLimitation.h"
#include "adDelivery/deliveryLimitation/geo/geo.h"
#include "adDelivery/deliveryLimitation/site/site.h"
#include "adDelivery/deliveryLimitation/timePack/timePack.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"

namespace adDelivery::deliveryLimitation {

using L = std::string_view;

// The record's browser name is turned into the code the limitations list before the test: "Chrome"
// is looked up as "GC". A name with no code goes through unchanged.
bool DeliverLimitStruct::VEX_checkClient_Browser(L limitation, L op) const {
  return client::Browser(limitation, op, client::SetBrowserName(Browser));
}
// Uses the full name, not the short code of the browser check, because the limitation reads like
// "Chrome|90". A visitor with Chrome 90.0.0 passes "==" there, since missing version parts count
// as 0. "!=" also passes for a different browser, whatever its version, but a limitation without
// "|" fails under every operator.
bool DeliverLimitStruct::VEX_checkClient_BrowserVersion(L limitation, L op) const {
  return client::BrowserVersion(limitation, op, client::SetBrowserFullName(Browser), BrowserVersion);
}
bool DeliverLimitStruct::VEX_checkClient_Domain(L limitation, L op) const {
  return client::Domain(limitation, op, Domain);
}
// Only "==" and "!=" can pass; any other operator gives false, even for an equal address.
bool DeliverLimitStruct::VEX_checkClient_Ip(L limitation, L op) const { return client::Ip(limitation, op, Ip_address); }
bool DeliverLimitStruct::VEX_checkClient_Language(L limitation, L op) const {
  return client::Language(limitation, op, Language);
}
// "Windows" is tested as "w7" here, while the version check below keeps it as "Windows", so the
// two kinds of limitation need different spellings.
bool DeliverLimitStruct::VEX_checkClient_Os(L limitation, L op) const {
  return client::Os(limitation, op, client::SetOsName(Os));
}
bool DeliverLimitStruct::VEX_checkClient_OsVersion(L limitation, L op) const {
  return client::OsVersion(limitation, op, client::SetOsFullName(Os), Osv);
}
bool DeliverLimitStruct::VEX_checkClient_Useragent(L limitation, L op) const {
  return client::Ua(limitation, op, Useragent);
}
// Without a request the id is empty, yet the test still runs: "=~" then fails and "!~" passes,
// unless a listed file has an empty field. A segment file that cannot be read counts as having no
// members, which also lets "!~" pass. The call may suspend the fiber while a file is read.
bool DeliverLimitStruct::VEX_checkClient_Segment(L limitation, L op) const {
  const std::string dmpId = R ? CookieValue(*R, configuration::GetConfig("cookiename", "dmp")) : std::string();
  return client::Segment(limitation, op, dmpId);
}
bool DeliverLimitStruct::VEX_checkGeo_City(L limitation, L op) const {
  return geo::City(limitation, op, Country_code, City);
}
bool DeliverLimitStruct::VEX_checkGeo_ConnectionType(L limitation, L op) const {
  return geo::ConnectionType(limitation, op, ConnectionType);
}
bool DeliverLimitStruct::VEX_checkGeo_Continent(L limitation, L op) const {
  return geo::Continent(limitation, op, Continent);
}
bool DeliverLimitStruct::VEX_checkGeo_Country(L limitation, L op) const {
  return geo::Country(limitation, op, Country_code);
}
bool DeliverLimitStruct::VEX_checkGeo_Latlong(L limitation, L op) const {
  return geo::Latlong(limitation, op, Latitude, Longitude);
}
bool DeliverLimitStruct::VEX_checkGeo_Organisation(L limitation, L op) const {
  return geo::Organisation(limitation, op, Organisation);
}
bool DeliverLimitStruct::VEX_checkGeo_Postalcode(L limitation, L op) const {
  return geo::Postalcode(limitation, op, Country_code, Postal_code);
}
// Country and subdivision are tested as one key, such as "US|CA". The "|" stays when a part is
// empty, so an unknown subdivision gives "US|".
bool DeliverLimitStruct::VEX_checkGeo_Subdivision1(L limitation, L op) const {
  return geo::Subdivision1(limitation, op, Country_code + "|" + Subdivision_one);
}
bool DeliverLimitStruct::VEX_checkGeo_Subdivision2(L limitation, L op) const {
  return geo::Subdivision2(limitation, op, Country_code + "|" + Subdivision_two);
}
bool DeliverLimitStruct::VEX_checkGeo_UsMetro(L limitation, L op) const {
  return geo::UsMetro(limitation, op, UsMetro);
}
bool DeliverLimitStruct::VEX_checkSite_Hostnamelist(L limitation, L op) const {
  return site::Hostnamelist(limitation, op, Hostname);
}
bool DeliverLimitStruct::VEX_checkSite_Pageurl(L limitation, L op) const {
  return site::Pageurl(limitation, op, PageURL);
}
bool DeliverLimitStruct::VEX_checkSite_Referingpage(L limitation, L op) const {
  return site::Referingpage(limitation, op, RefURL);
}
bool DeliverLimitStruct::VEX_checkSite_Registerabledomainlist(L limitation, L op) const {
  return site::Registerabledomainlist(limitation, op, DomainName);
}
bool DeliverLimitStruct::VEX_checkSite_Source(L limitation, L op) const {
  return site::Source(limitation, op, Source);
}
// The limitation is used twice: first for the name of the URL parameter to fetch, then whole for
// the test. Without a request the value is empty and the test still decides.
bool DeliverLimitStruct::VEX_checkSite_Variable(L limitation, L op) const {
  const std::string value = R ? helper::GetUrlParam(*R, site::VariableName(limitation)) : std::string();
  return site::Variable(limitation, op, value);
}
// No field of the record is passed to the time tests, so the moment they judge has to come from
// timePack itself.
bool DeliverLimitStruct::VEX_checkTime_Date(L limitation, L op) const { return timePack::Date(limitation, op); }
bool DeliverLimitStruct::VEX_checkTime_Day(L limitation, L op) const { return timePack::Day(limitation, op); }
bool DeliverLimitStruct::VEX_checkTime_Hour(L limitation, L op) const { return timePack::Hour(limitation, op); }

}  // namespace adDelivery::deliveryLimitation
