// Times one limitation string of ten typical terms: evaluated on a prepared
// record (the engine alone), and through CheckAcls, which gets the visitor
// profile first (with a GeoIP2 City database written by the test fixture
// writer when perl can run it): built for a new request, or kept from the
// request's first check. Run with standard output sent away, since the
// checks write trace lines there:  ./build/limitation_bench [rounds] >/dev/null
// The figures go to standard error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"
#include "logger/logger.h"
#include "timing.h"

namespace dl = adDelivery::deliveryLimitation;

namespace {

const std::string kTenTerms =
    "VEX_checkGeo_Country('USA,CAN,GBR', '=~') and VEX_checkClient_Browser('GC,FX,SF', '=~') and "
    "VEX_checkClient_Os('w7,osx,linux', '=~') and VEX_checkClient_BrowserVersion('Chrome|80', 'ge') and "
    "VEX_checkGeo_Continent('EU', '=~') or VEX_checkGeo_City('USA|New York', '!=') and "
    "VEX_checkSite_Pageurl('ads.example.com', '=~') and VEX_checkClient_Useragent('Windows NT', '=~') and "
    "VEX_checkTime_Day('0,1,2,3,4,5,6', '=~') and VEX_checkSite_Referingpage('^https://', '=x')";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200000;
  char tmpl[] = "/tmp/limitation_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string db = std::string(tmpl) + "/city.mmdb";
  const std::string cmd = std::string("perl '") + SSP_SOURCE_DIR + "/tests/fixtures/geoip/write_city_db.pl' '" +
                          db + "' main 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) setenv("geommdb_filepath", db.c_str(), 1);
  setenv("webpath_protocol", "https://", 1);

  platform::HttpRequest r;
  r.method = "GET";
  r.target = "/ajs?zoneid=5&loc=homepage";
  r.raw_path = r.path = "/ajs";
  r.raw_query = "zoneid=5&loc=homepage";
  r.host = "ads.example.com";
  r.remote_addr = "81.2.69.142:40000";
  r.headers = {{"Host", "ads.example.com"},
               {"User-Agent",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0.0.0 Safari/537.36"},
               {"Referer", "https://news.example.org/story?id=7"}};

  dl::DeliverLimitStruct d;
  d.R = &r;
  d.Ip_address = "81.2.69.142";
  d.Latitude = "51.51";
  d.Longitude = "-0.09";
  d.Country_code = "GBR";
  d.Continent = "EU";
  d.City = "London";
  d.Useragent = r.Header("User-Agent");
  d.Os = "Windows";
  d.Osv = "10.0.0";
  d.Browser = "Chrome";
  d.BrowserVersion = "120.0.0";
  d.Hostname = d.DomainName = "ads.example.com";
  d.PageURL = "https://ads.example.com/ajs?zoneid=5&loc=homepage";
  d.RefURL = r.Header("Referer");
  d.Source = "homepage";

  timeIt("ten terms, prepared record", rounds, [&] { return dl::CheckAclsFor(kTenTerms, d) ? 1 : 0; });
  const adDelivery::structure::ZoneDetails zone;
  // Each check's lines go out in one write, as a served request's do.
  timeIt("ten terms with the profile built", std::max(1, rounds / 10), [&] {
    logger::OutBatch lines;
    const platform::HttpRequest fresh = r;
    return dl::CheckAcls(kTenTerms, zone, fresh) ? 1 : 0;
  });
  timeIt("ten terms with the request's profile kept", std::max(1, rounds / 10), [&] {
    logger::OutBatch lines;
    return dl::CheckAcls(kTenTerms, zone, r) ? 1 : 0;
  });
  std::filesystem::remove_all(tmpl);
  return 0;
}
