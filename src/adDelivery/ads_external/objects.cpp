// The site, app, device, geo, user, regs and restrictions objects of a bidder request.
#include <charconv>
#include <cmath>
#include <map>

#include "adDelivery/ads_external/request.h"
#include "adDelivery/ads_external/request_parts.h"
#include "adDelivery/helper/helper.h"
#include "logger/logger.h"

namespace adDelivery::ads_external {

namespace {

// Shared by GetSiteObj and GetAppObj, so an app request describes its inventory from the same
// Site_ and Pub_ columns as a site request. Name, Domain, Publisher.Id and Publisher.Name stay
// empty here, and their SSP_FIELD_OMIT marks drop those keys.
SiteObjects__inventory inventoryOf(const AdExchangeZone& znextra) {
  SiteObjects__inventory inv;
  inv.Cat = splitComma(znextra.Site_cat);
  inv.Sectioncat = splitComma(znextra.Site_section);
  inv.Pagecat = splitComma(znextra.Site_page);
  inv.Privacypolicy = znextra.Site_privacy;
  inv.Keywords = znextra.Site_key;
  inv.Publisher.Cat = splitComma(znextra.Pub_cat);
  inv.Publisher.Domain = znextra.Pub_domain;
  return inv;
}

// A decimal number as the bidder service reads coordinates; 0 for a text that
// is no number or whose value JSON cannot carry (infinities, NaN).
double coordinate(std::string_view text) {
  // std::from_chars rejects a leading plus, so one is removed first: "+48.85" reads as 48.85.
  // "+-5" keeps its plus and ends as 0 instead of turning into -5. The size test comes first
  // because text[1] must exist.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All three tests are needed. "1e999" fails on ec, "12.5N" stops before the N and fails the end
  // test, and "inf" or "nan" parse without error and are caught by isfinite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

// Matches are exact and case-sensitive, so "phone" and the empty text both get 2, like any other
// unlisted name.
int64_t deviceTypeOf(std::string_view type) {
  if (type == "TV") return 3;
  if (type == "Phone") return 1;
  if (type == "Tablet") return 5;
  if (type == "Console") return 7;
  return 2;
}

// The one data entry of the user: the pixel event of the sync_url cookie when
// there is one, else the zone's configured segment.
UserObjects__data userDataOf(const AdExchangeZone& znextra, const platform::HttpRequest* r) {
  // A null request is treated like a request without the cookie.
  const std::optional<std::string> cookie = r ? platform::FindCookie(*r, "sync_url") : std::nullopt;
  UserObjects__data data;
  Segments segment;
  if (!cookie) {
    segment.Id = "1";
    segment.Name = znextra.Seg_name;
    segment.Value = znextra.Seg_value;
  } else {
    // The pixel writes its JSON with single quotes, which a cookie value may hold.
    std::string json = *cookie;
    // Turns {'event':'view'} into {"event":"view"}, which the decoder can read.
    for (char& c : json) {
      if (c == '\'') c = '"';
    }
    // A decode error is logged and the request goes on; a member the map lacks then reads as an
    // empty string below.
    std::map<std::string, std::string> members;
    if (platform::Error err = platform::DecodeJson(json, members)) {
      logger::Out("Error unmarshaling JSON: " + err.Text());
    }
    const auto member = [&](const char* name) {
      auto it = members.find(name);
      return it == members.end() ? std::string() : it->second;
    };
    data.Id = member("user_id");
    segment.Id = member("pixel_id");
    segment.Name = member("event");
    segment.Value = member("product_id");
  }
  data.Segment = {segment};
  return data;
}

}  // namespace

SiteObjects GetSiteObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                       const structure::GlobalVariables& glob) {
  SiteObjects site;
  site.Id = std::to_string(zninfo.Zoneid);
  site.Name = glob.DomainName;
  site.Domain = znextra.Pub_domain;
  site.Page = glob.PageURL;
  // The assignment engages the optional, so a site request writes a list here and not null, even
  // when the list is empty.
  site.Pagecat = splitComma(znextra.Site_page);
  site.Inventory = inventoryOf(znextra);
  return site;
}

AppObject GetAppObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                    const structure::GlobalVariables& glob) {
  const platform::PhpValue comments = phpArray(zninfo.Comments);
  AppObject app;
  app.Bundle = phpText(comments, "bundle_id");
  app.Storeurl = phpText(comments, "app_url");
  app.Paid = helper::StringToInt(phpText(comments, "app_version"));
  app.Inventory = inventoryOf(znextra);
  return app;
}

DeviceObjects GetDeviceObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                           const structure::GlobalVariables& glob) {
  DeviceObjects device;
  // Any nonzero flag returns before the visitor's address and user agent are copied, so this check
  // must stay ahead of the assignments.
  if (znextra.Dev_dnt != 0) return device;
  device.Ip = glob.Ip_address;
  device.Ua = glob.Useragent;
  device.Make = glob.DeviceName;
  device.Model = glob.DeviceModel;
  device.Devicetype = deviceTypeOf(glob.DeviceType);
  device.Os = glob.Os;
  device.Osv = glob.Osv;
  return device;
}

DeviceObjects__geo GetGeoObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                             const structure::GlobalVariables& glob) {
  DeviceObjects__geo geo;
  geo.Type = 1;
  geo.Lat = coordinate(glob.Latitude);
  geo.Lon = coordinate(glob.Longitude);
  geo.Country = glob.Country_code;
  geo.City = glob.City;
  return geo;
}

UserObjects GetUserObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                       const structure::GlobalVariables& glob, const platform::HttpRequest* r) {
  UserObjects user;
  user.Buyeruid = glob.Cookieid;
  user.Yob = znextra.User_yob > 0 ? znextra.User_yob : 0;
  user.Gender = znextra.User_gender;
  user.Data = {userDataOf(znextra, r)};
  return user;
}

RegsObjects GetRegObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                      const structure::GlobalVariables& glob) {
  RegsObjects regs;
  // Fixed at 1 for all zones; the other two flags come from the zone's settings.
  regs.Coppa = 1;
  regs.Gdpr = znextra.Gdpr;
  regs.Ccpa = znextra.Ccpa;
  return regs;
}

Restrictions GetRestriObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                          const structure::GlobalVariables& glob) {
  Restrictions restri;
  // Gdpr and Ccpa of this record stay at their defaults and are dropped from the JSON; the zone's
  // values travel in RegsObjects.
  restri.Test = znextra.Req_test;
  restri.Badv = splitComma(znextra.Req_badv);
  restri.Bapp = splitComma(znextra.Req_bapp);
  restri.Bcat = splitComma(znextra.Req_bcat);
  restri.Secure = znextra.Imp_secure;
  return restri;
}

}  // namespace adDelivery::ads_external
