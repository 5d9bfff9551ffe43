// Times one limitation string of ten typical terms: evaluated on a prepared
// record (the engine alone), and through CheckAcls, which builds the visitor
// profile first (with a GeoIP2 City database written by the test fixture
// writer when perl can run it). Run with standard output sent away, since the
// checks write trace lines there:  ./build/limitation_bench [rounds] >/dev/null
// The figures go to standard error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

namespace dl = adDelivery::deliveryLimitation;

namespace {

const std::string kTenTerms =
    "VEX_checkGeo_Country('USA,CAN,GBR', '=~') and VEX_checkClient_Browser('GC,FX,SF', '=~') and "
    "VEX_checkClient_Os('w7,osx,linux', '=~') and VEX_checkClient_BrowserVersion('Chrome|80', 'ge') and "
    "VEX_checkGeo_Continent('EU', '=~') or VEX_checkGeo_City('USA|New York', '!=') and "
    "VEX_checkSite_Pageurl('ads.example.com', '=~') and VEX_checkClient_Useragent('Windows NT', '=~') and "
    "VEX_checkTime_Day('0,1,2,3,4,5,6', '=~') and VEX_checkSite_Referingpage('^https://', '=x')";

template <class F>
void timeIt(const char* what, int rounds, F&& f) {
  size_t sink = 0;
  for (int i = 0; i < 1000; ++i) sink += f();
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(rounds));
  const auto all = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sink += f();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - all).count();
  std::sort(ns.begin(), ns.end());
  std::fprintf(stderr, "%s: %d rounds  mean: %.2f us  median: %.2f us  p99: %.2f us  (passed %zu)\n", what, rounds,
               total / rounds / 1000, ns[ns.size() / 2] / 1000, ns[ns.size() * 99 / 100] / 1000, sink);
}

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
  timeIt("ten terms with the profile built", std::max(1, rounds / 10),
         [&] { return dl::CheckAcls(kTenTerms, zone, r) ? 1 : 0; });
  std::filesystem::remove_all(tmpl);
  return 0;
}
