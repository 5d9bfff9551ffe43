// The companion application's click, impression and stored-image URLs and the
// markup around a creative, in one place for every renderer of internal ads.
#include "adDelivery/ads/tracking.h"

#include "configuration/configuration.h"

namespace adDelivery::ads {

// The two settings are joined as they stand, so any separator must be part of them. The script
// URLs below add a path that begins with "/".
std::string DeliveryBase() {
  return configuration::GetConfig("protocol", "webpath") + configuration::GetConfig("delivery", "webpath");
}

std::string ImagesBase() {
  return configuration::GetConfig("protocol", "webpath") + configuration::GetConfig("images", "webpath");
}

// For ids 7, 3 and 5 the query reads "kqparams=2&bannerid=7&campaignid=3&zoneid=5___kqdest=",
// followed by landing.
std::string ClickUrl(int64_t bannerId, int64_t campaignId, int64_t zoneId, std::string_view landing) {
  std::string out = DeliveryBase() + "/cl.php?kqparams=2&bannerid=" + std::to_string(bannerId) +
                    "&campaignid=" + std::to_string(campaignId) + "&zoneid=" + std::to_string(zoneId) +
                    "___kqdest=";
  // The landing goes last and unencoded, so nothing may be appended after it.
  out.append(landing);
  return out;
}

std::string ImpressionUrl(int64_t bannerId, int64_t campaignId, int64_t zoneId, std::string_view sep) {
  std::string out = DeliveryBase() + "/lg.php?bannerid=" + std::to_string(bannerId);
  // Script text needs sep "&": there "&amp;" would stay literal and name the parameter
  // "amp;campaignid".
  out.append(sep).append("campaignid=").append(std::to_string(campaignId));
  out.append(sep).append("zoneid=").append(std::to_string(zoneId));
  return out;
}

std::string StoredImageUrl(std::string_view filename, std::string_view contenttype) {
  std::string out = DeliveryBase() + "/ai.php?filename=";
  out.append(filename).append("&contenttype=").append(contenttype);
  return out;
}

// Pass the same clickurl here and to ClickTagEnd, so that both tags appear or neither does.
std::string ClickTagStart(std::string_view clickurl) {
  if (clickurl.empty()) return "";
  std::string out = "<a href='";
  out.append(clickurl).append("' target='_blank'>");
  return out;
}

std::string ClickTagEnd(std::string_view clickurl) { return clickurl.empty() ? "" : "</a>"; }

// There is no empty case as in the click tags: an empty impurl still yields an image element.
std::string ImgTag(std::string_view impurl) {
  std::string out = "<img src='";
  out.append(impurl).append("' width='0' height='0' alt='' style='width: 0px; height: 0px;' />");
  return out;
}

// Hidden visibility still lets the browser request the image, and absolute positioning keeps the
// division out of the page's layout.
std::string BeaconDiv(std::string_view id, std::string_view impurl) {
  std::string out = "<div id='beacon_";
  out.append(id).append("' style='position: absolute; left: 0px; top: 0px; visibility: hidden;'>");
  return out + ImgTag(impurl) + "</div>";
}

// Sizes are written as given, with no check for 0 or negative values.
std::string CreativeImg(std::string_view src, int64_t width, int64_t height) {
  std::string out = "<img src='";
  out.append(src);
  return out + "' width='" + std::to_string(width) + "' height='" + std::to_string(height) +
         "' alt='' title='' border='0' />";
}

}  // namespace adDelivery::ads
