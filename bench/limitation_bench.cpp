// The cost of one limitation string of ten typical terms: evaluated on a
// prepared record (BM_TenTerms), and through CheckAcls, which builds the
// visitor profile first (BM_TenTermsWithProfile; GeoIP2 file from the
// setting geommdb_filepath, when set). The checks write trace lines on
// standard output, so the figures go to standard error:
//   build/bench_limitation --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <benchmark/benchmark.h>

#include <string>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

namespace dl = adDelivery::deliveryLimitation;

namespace {

const std::string kTenTerms =
    "VEX_checkGeo_Country('USA,CAN,GBR', '=~') and VEX_checkClient_Browser('GC,FX,SF', '=~') and "
    "VEX_checkClient_Os('w7,osx,linux', '=~') and VEX_checkClient_BrowserVersion('Chrome|80', 'ge') and "
    "VEX_checkGeo_Continent('EU', '=~') or VEX_checkGeo_City('USA|New York', '==') and "
    "VEX_checkSite_Pageurl('news.example', '=~') and VEX_checkClient_Useragent('Windows NT', '=~') and "
    "VEX_checkTime_Day('0,1,2,3,4,5,6', '=~') and VEX_checkSite_Referingpage('^https://', '=x')";

platform::HttpRequest request() {
  platform::HttpRequest r;
  r.method = "GET";
  r.target = "/ajs?zoneid=5&loc=app1";
  r.path = r.raw_path = "/ajs";
  r.raw_query = "zoneid=5&loc=app1";
  r.proto = "HTTP/1.1";
  r.host = "news.example";
  r.remote_addr = "203.0.113.7:50000";
  r.headers = {{"Host", "news.example"},
               {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/90.0.4430.93 Safari/537.36"},
               {"Referer", "https://search.example/?q=news"}};
  return r;
}

dl::DeliverLimitStruct visitor(const platform::HttpRequest& r) {
  dl::DeliverLimitStruct d;
  d.R = &r;
  d.Ip_address = "203.0.113.7";
  d.Latitude = "40.71";
  d.Longitude = "-74.01";
  d.Country_code = "USA";
  d.Continent = "NA";
  d.City = "New York";
  d.Useragent = r.Header("User-Agent");
  d.Os = "Windows";
  d.Osv = "10.0.0";
  d.Browser = "Chrome";
  d.BrowserVersion = "90.0.0";
  d.Hostname = d.DomainName = "news.example";
  d.PageURL = "https://news.example/ajs?zoneid=5&loc=app1";
  d.RefURL = r.Header("Referer");
  d.Source = "app1";
  return d;
}

void BM_TenTerms(benchmark::State& state) {
  const platform::HttpRequest r = request();
  const dl::DeliverLimitStruct d = visitor(r);
  if (!dl::CheckAclsFor(kTenTerms, d)) state.SkipWithError("the string should pass this visitor");
  for (auto _ : state) benchmark::DoNotOptimize(dl::CheckAclsFor(kTenTerms, d));
}
BENCHMARK(BM_TenTerms);

void BM_TenTermsWithProfile(benchmark::State& state) {
  const platform::HttpRequest r = request();
  const adDelivery::structure::ZoneDetails zone;
  for (auto _ : state) benchmark::DoNotOptimize(dl::CheckAcls(kTenTerms, zone, r));
}
BENCHMARK(BM_TenTermsWithProfile);

}  // namespace

BENCHMARK_MAIN();
