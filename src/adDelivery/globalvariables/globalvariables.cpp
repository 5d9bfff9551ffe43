// The visitor profile built once per request from the address, its GeoIP2 record,
// the user agent and the page, and kept in the request with its trace lines;
// clientip.cpp and geoip.cpp supply the address and the record.
#include "adDelivery/globalvariables/globalvariables.h"

#include <any>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/trace.h"
#include "platform/useragent.h"

namespace adDelivery::globalvariables {

namespace {

// A coordinate with exactly two decimals after rounding ("51.50", "-0.13").
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// name without its leading prefix, when it has one.
std::string withoutPrefix(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return std::string(name);
}

void setGeo(const CityRecord& rec, structure::GlobalVariables& gv) {
  gv.Latitude = fixed2(rec.Latitude);
  gv.Longitude = fixed2(rec.Longitude);
  for (const auto& [lang, name] : rec.CountryNames) {
    if (lang == "en") {
      gv.Country_name = name;
      break;
    }
  }
  gv.Country_code = std::string(iso2ToIso3(rec.CountryIsoCode));
  gv.Continent = rec.ContinentCode;
  gv.City = rec.CityName;
  if (rec.SubdivisionIsoCodes.size() == 2) gv.Subdivision_two = rec.SubdivisionIsoCodes[1];
}

}  // namespace

std::string parserURL(const platform::Url& u, std::string_view name) {
  if (name != "Hostname") return "";
  std::string host, port;
  // A host without a port is taken whole, brackets of an IPv6 literal included.
  if (platform::SplitHostPort(u.host, host, port)) return u.host;
  return host;
}

namespace {

// A request's profile with what building it wrote, kept in the request so that
// each limitation check of the request reads it without building it again. R
// stays unset: each call hands out the address of the request it was given.
struct keptProfile {
  structure::GlobalVariables gv;
  std::optional<std::string> openFailure;  // the GeoIP2 open error, written before the trace
  std::vector<std::string> traceHead;      // the trace lines before the one of the whole profile
  std::string traceAfterR;                 // that line past its first field, R, which each call writes
  // Every line a call writes, made once for the request at traceOf: a zone
  // of thousands of banners writes them at each banner's limitation check.
  const platform::HttpRequest* traceOf = nullptr;
  logger::Lines trace;
};

// The trace of a profile whose R is unset opens with this.
constexpr std::string_view kUnsetR = "{R:<nil>";

keptProfile build(const platform::HttpRequest& r) {
  keptProfile kept;
  structure::GlobalVariables& gv = kept.gv;
  if (platform::Result<std::string> ip = getIP(r)) gv.Ip_address = std::move(*ip);

  std::vector<std::string>& trace = kept.traceHead;
  const platform::Result<CityRecord> found = GetRecord(gv.Ip_address);
  if (found.Is(platform::Error::kUnavailable)) kept.openFailure = found.err().Text();
  trace.emplace_back();
  if (found) {
    setGeo(*found, gv);
    for (const auto& [lang, name] : found->CountryNames) {
      trace.push_back("Language Code: " + lang + ", Language Name: " + name);
    }
    trace.push_back("metrocode " + std::to_string(found->MetroCode));
  }

  std::string bnname = helper::GetUrlParam(r, "bnname");
  if (size_t comma = bnname.find(','); comma != std::string::npos) {
    gv.DeviceName = bnname.substr(0, comma);
    gv.DeviceModel = bnname.substr(comma + 1);
  }

  gv.Useragent = r.Header("User-Agent");
  const platform::UserAgent ua = platform::ParseUserAgent(gv.Useragent);
  gv.Browser = withoutPrefix(ua.Browser, "Browser");
  gv.DeviceType = withoutPrefix(ua.Device, "Device");
  gv.Os = withoutPrefix(ua.OS, "OS");
  gv.BrowserVersion = platform::VersionString(ua.BrowserVersion);
  gv.Osv = platform::VersionString(ua.OSVersion);

  const std::string protocol = configuration::GetConfig("protocol", "webpath");
  const std::string url = r.URLString();
  gv.PageURL = protocol + r.host + url;
  if (platform::Result<platform::Url> page = platform::ParseUrl(gv.PageURL)) {
    gv.Hostname = parserURL(*page, "Hostname");
    gv.DomainName = gv.Hostname;
  }
  gv.RefURL = r.Header("Referer");
  gv.Source = helper::GetUrlParam(r, "loc");
  gv.Cookieid = platform::RequestCookie(r, "DSP_COOK");

  trace.push_back("config.GetConfig" + protocol);
  trace.push_back("r.Host :" + r.host);
  trace.push_back("r.URL.String() :" + url);
  trace.push_back("Global Variables :" + gv.PageURL);
  kept.traceAfterR = platform::Trace(gv).substr(kUnsetR.size());
  return kept;
}

keptProfile& keptFor(const platform::HttpRequest& r) {
  if (auto* kept = std::any_cast<keptProfile>(&r.profile_memo)) return *kept;
  return r.profile_memo.emplace<keptProfile>(build(r));
}

// The lines a call for r writes. One line each: the values come from
// outside, so each line is escaped on its own and none can break another.
const logger::Lines& traceFor(keptProfile& kept, const platform::HttpRequest& r) {
  if (kept.traceOf == &r) return kept.trace;
  logger::Lines lines;
  if (kept.openFailure) lines.Add(*kept.openFailure);
  for (const std::string& line : kept.traceHead) lines.Add(line);
  std::string line = "globalValues {R:";
  platform::AppendTrace(line, &r);
  line += kept.traceAfterR;
  lines.Add(line);
  lines.Add("");
  kept.trace = std::move(lines);
  kept.traceOf = &r;
  return kept.trace;
}

}  // namespace

const structure::GlobalVariables& TraceProfile(const platform::HttpRequest& r) {
  keptProfile& kept = keptFor(r);
  logger::Out(traceFor(kept, r));
  return kept.gv;
}

structure::GlobalVariables SetAllGrobalVariables(const platform::HttpRequest& r) {
  structure::GlobalVariables gv = TraceProfile(r);
  gv.R = &r;
  return gv;
}

}  // namespace adDelivery::globalvariables
