// The ad pod: one sequenced Ad element per linear video banner up to the zone's
// limit, under the root element that the VAST version of the last banner names.
#include "adDelivery/ads/pod.h"

#include "adDelivery/ads/vast.h"
#include "adDelivery/ads/video.h"
#include "logger/logger.h"

namespace adDelivery::ads {

std::string VideoAdRenderAdPod(const std::vector<AdDetails>& AlladDetails, structure::ZoneDetails zn, int64_t limit) {
  if (limit == 0) return "";
  logger::Out("length of addetails " + std::to_string(AlladDetails.size()));
  int64_t index = 0;
  std::string ads;
  int64_t vastVersion = 0, audioType = 0;  // of the banner looked at last
  for (const AdDetails& ad : AlladDetails) {
    if (index == limit) break;
    const VideoAd v = LoadVideoAd(ad.Ad_id, LookupReport::Pod);
    VastParts parts = PrepareVastParts(ad, v, zn.Zoneid, LookupReport::Pod);
    ++index;
    if (ad.Width == -3 && ad.Height == -3) {
      PrepareLinearParts(parts, v);
      if (!v.Vast_icon_filename.String.empty()) logger::Out("icon click url " + v.Icon_click_url.String);
      parts.companions = Companions(v, ad);
      logger::Out("", parts.companions);
      ads += PodAd(parts, v, index);
    }
    vastVersion = v.Vast_type;
    audioType = v.Ad_type.Int64;
  }
  switch (vastVersion) {
    case 2: return VastRoot("VAST", "3.0", ads);
    case 3: return VastRoot("VAST", "4.0", ads);
    case 4: return audioType == 1 ? VastRoot("DAAST", "4.1", ads) : VastRoot("VAST", "4.1", ads);
  }
  return "";
}

}  // namespace adDelivery::ads
