// Times the trace of a heavy zone's candidate list: 6,000 banners of the
// shape the load runs' zone 5 holds (bench/data.sql.in), as one line.
//   ./build-rel/trace_bench [rounds]
// The figures go to standard error, per list.
#include <cstdlib>
#include <string>
#include <vector>

#include "adDelivery/ads/records.h"
#include "platform/trace.h"
#include "timing.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  constexpr int kCandidates = 6000;
  std::vector<adDelivery::ads::AdLinkedZone> list(kCandidates);
  for (int i = 0; i < kCandidates; ++i) {
    auto& ad = list[static_cast<size_t>(i)];
    ad.Ad_id = ad.Placement_id = ad.Campaign_id = 10001 + i;
    ad.Clientid = ad.Client_id = 1;
    ad.Width = 300;
    ad.Height = 250;
    ad.Type = "txt";
    ad.Weight = ad.Priority_factor = ad.To_be_delivered = ad.Campaign_weight = 1;
    // Half of them are limited to a country, as in the zone of the load runs.
    if (i % 4 == 0) ad.Compiledlimitation = "VEX_checkGeo_Country('GBR,FRA', '=~')";
    if (i % 4 == 2) ad.Compiledlimitation = "VEX_checkGeo_Country('USA,CAN', '=~')";
    ad.Acl_plugins.Valid = true;
    ad.Tracker_status = "0";
  }
  std::string out;
  timeIt("trace of 6000 candidates", rounds, [&] {
    out.clear();
    platform::AppendTrace(out, list);
    return out.size();
  });
  return 0;
}
