// Times building one visitor profile for an address the GeoIP2 database
// covers (a new request each time), and asking for it again on the same
// request (what every further limitation check of a request costs). Run with
// standard output sent away, since every call writes its trace lines there:
//   ./build/profile_bench >/dev/null
// The figures go to standard error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "adDelivery/globalvariables/globalvariables.h"
#include "logger/logger.h"
#include "timing.h"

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

  const platform::HttpRequest kept = r;
  adDelivery::globalvariables::SetAllGrobalVariables(kept);
  // Each call's lines go out in one write, as a served request's do.
  timeIt("profiles of new requests", rounds, [&] {
    logger::OutBatch lines;
    const platform::HttpRequest fresh = r;
    return adDelivery::globalvariables::SetAllGrobalVariables(fresh).City.size();
  });
  timeIt("the same request again", rounds, [&] {
    logger::OutBatch lines;
    return adDelivery::globalvariables::SetAllGrobalVariables(kept).City.size();
  });
  std::filesystem::remove_all(tmpl);
  return 0;
}
