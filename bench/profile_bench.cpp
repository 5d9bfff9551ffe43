// Times building one visitor profile for an address the GeoIP2 database
// covers. Run with standard output sent away, since every profile writes its
// trace lines there:  ./build/profile_bench >/dev/null
// The figures go to standard error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "adDelivery/globalvariables/globalvariables.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200000;
  char tmpl[] = "/tmp/profile_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string db = std::string(tmpl) + "/city.mmdb";
  const std::string cmd =
      std::string("perl '") + SSP_SOURCE_DIR + "/tests/fixtures/geoip/write_city_db.pl' '" + db + "' main";
  if (std::system(cmd.c_str()) != 0) return 1;
  setenv("geommdb_filepath", db.c_str(), 1);
  setenv("webpath_protocol", "https://", 1);

  platform::HttpRequest r;
  r.method = "GET";
  r.target = "/ajs?zoneid=5&loc=homepage&bnname=Samsung,Galaxy";
  r.raw_path = r.path = "/ajs";
  r.raw_query = "zoneid=5&loc=homepage&bnname=Samsung,Galaxy";
  r.host = "ads.example.com:8443";
  r.remote_addr = "81.2.69.142:40000";
  r.headers = {{"User-Agent",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0.0.0 Safari/537.36"},
               {"Referer", "https://news.example.org/story?id=7"},
               {"Cookie", "other=1; DSP_COOK=abc123"}};

  size_t sink = 0;
  for (int i = 0; i < 1000; ++i) sink += adDelivery::globalvariables::SetAllGrobalVariables(r).City.size();

  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(rounds));
  const auto all = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sink += adDelivery::globalvariables::SetAllGrobalVariables(r).City.size();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - all).count();
  std::sort(ns.begin(), ns.end());
  std::fprintf(stderr, "profiles: %d  mean: %.2f us  median: %.2f us  p99: %.2f us  (check %zu)\n", rounds,
               total / rounds / 1000, ns[ns.size() / 2] / 1000, ns[ns.size() * 99 / 100] / 1000, sink);
  std::filesystem::remove_all(tmpl);
  return 0;
}
