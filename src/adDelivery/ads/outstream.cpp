// The player page of a booked outstream banner.
#include "adDelivery/ads/outstream.h"

#include "adDelivery/ads/tracking.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "logger/logger.h"

namespace adDelivery::ads {

namespace {

// The layout the banner's settings ask for; an external VAST always plays in-article.
OutstreamLayout layoutOf(const BannerParameters& params) {
  const std::string adType = Parameter(params, "ad_type");
  // This test has to stay ahead of the others: a banner with ad_type "3" and vid_type "External"
  // becomes in-article here, and would become an interstitial if the ad_type comparisons ran
  // first.
  if (adType == "1" || Parameter(params, "vid_type") == "External") return OutstreamLayout::InArticle;
  if (adType == "2") return OutstreamLayout::NativeCard;
  if (adType == "3") return OutstreamLayout::Interstitial;
  if (adType == "4") return OutstreamLayout::InFeed;
  if (adType == "5") return OutstreamLayout::InBanner;
  // A missing or unlisted ad_type ends here, and AdRenderOutstreamVideoAd then writes no page.
  return OutstreamLayout::None;
}

}  // namespace

std::string OutstreamBase() {
  return configuration::GetConfig("protocol", "webpath") + configuration::GetConfig("admin", "webpath") +
         "/plugins/Outstream";
}

std::string OutstreamPlaceholderVideo() { return OutstreamBase() + "/delivery/js/videoplayback.mp4"; }

void AdRenderOutstreamVideoAd(AdDetails& adDetails, const platform::HttpRequest& r,
                              const structure::ZoneDetails& zn) {
  using configuration::GetConfig;
  using helper::IntToString;
  OutstreamPage page;
  page.Parameters = ReadBannerParameters(adDetails.Parameters);
  page.Layout = layoutOf(page.Parameters);
  // Html is emptied rather than left alone, so text already in it cannot be taken for this
  // banner's page.
  if (page.Layout == OutstreamLayout::None) {
    adDetails.Html.clear();
    return;
  }
  const std::string bannerId = IntToString(adDetails.Ad_id);
  const std::string zoneId = IntToString(zn.Zoneid);
  // Only the exact text "Internal" selects vast3xml.php; any other value, a missing one included,
  // gets the wrapper responder.
  const bool internalVideo = Parameter(page.Parameters, "vid_type") == "Internal";
  page.VastTag = OutstreamBase() + "/xml_response/" +
                 (internalVideo ? "vast3xml.php" : "vast3_wrapperxml.php") + "?zoneid=" + zoneId +
                 "&campaignid=" + IntToString(adDetails.Placement_id) + "&bannerid=" + bannerId;
  page.VideoSource = GetConfig("defaultvideo", "outstream");
  // Has to end in "&event=", because the page's script puts the event name straight behind it: a
  // skip requests "...&event=skip".
  page.EventUrl = DeliveryBase() + "/fc.php?script=tqvideoAds:tqvastEvent&bannerid=" + bannerId + "&zoneid=" + zoneId + "&event=";
  // Read for each layout that gets this far, though only the in-banner rules look at it.
  page.ZoneSize = helper::GetUrlParam(r, "zone_size");
  if (page.Layout == OutstreamLayout::Interstitial) {
    logger::Out("CONDITION CALLED");
    logger::Out("VIDEO SRC: ", page.VideoSource);
    logger::Out("vast SRC: ", page.VastTag);
  }
  adDetails.Html = OutstreamPlayerPage(page);
}

}  // namespace adDelivery::ads
