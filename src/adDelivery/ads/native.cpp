// A booked native banner: its shown values read from the banner's parameters (a
// PHP-serialised map whose data objects are JSON), with our click and impression
// links; the document itself is native_html.cpp's.
#include "adDelivery/ads/native.h"

#include <utility>

#include "adDelivery/ads/tracking.h"
#include "platform/json.h"

namespace adDelivery::ads {

namespace {

// A data object's text; a missing key, null or a value that is not text reads as empty.
std::string dataObject(const platform::Json& objects, const char* key) {
  auto it = objects.find(key);
  if (it == objects.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string imageUrl(const std::string& file) { return ImagesBase() + "/" + file; }

// The data objects and the values they show.
const std::pair<const char*, std::string NativeAd::*> kDataObjects[] = {
    {"kp_data_sponsored", &NativeAd::Sponsored},   {"kp_data_desc", &NativeAd::Description},
    {"kp_data_desc2", &NativeAd::Description2},    {"kp_data_rating", &NativeAd::Rating},
    {"kp_data_likes", &NativeAd::Likes},           {"kp_data_downloads", &NativeAd::Downloads},
    {"kp_data_price", &NativeAd::Original_price},  {"kp_data_salesprice", &NativeAd::Sales_price},
    {"kp_data_phoneno", &NativeAd::Phone},         {"kp_data_address", &NativeAd::Address},
    {"kp_data_displayurl", &NativeAd::Display_url}, {"kp_data_ctatext", &NativeAd::Cta},
};

// The shown values of a banner's parameters: a PHP-serialised map whose
// "data_objects" entry is a JSON object. Whatever does not read leaves its values empty.
NativeAd nativeFromParameters(std::string_view parameters) {
  NativeAd ad;
  platform::PhpValue settings;
  if (platform::PhpUnserialize(parameters, settings)) return ad;
  auto text = [&](const char* key) { return NativeSetting(settings, key).value_or(""); };
  if (auto file = NativeSetting(settings, "filename")) ad.Main_image_url = imageUrl(*file);
  auto icon = NativeSetting(settings, "icon_image");
  if (icon && text("is_icon_image") == "1") ad.Icon_url = imageUrl(*icon);
  ad.Title = text("title");
  ad.Img_height = text("native_height");
  ad.Img_width = text("native_width");

  platform::Json objects;
  if (platform::ParseJson(text("data_objects"), objects) || !objects.is_object()) return ad;
  for (const auto& [key, field] : kDataObjects) ad.*field = dataObject(objects, key);
  return ad;
}

}  // namespace

void AdRenderNativeAd(AdDetails& adDetails, const structure::ZoneDetails& zn) {
  NativeAd ad = nativeFromParameters(adDetails.Parameters);
  const std::string clickurl =
      adDetails.Url.empty() ? "" : ClickUrl(adDetails.Ad_id, adDetails.Placement_id, zn.Zoneid, adDetails.Url);
  ad.ClickTag_start = ClickTagStart(clickurl);
  ad.ClickTag_end = ClickTagEnd(clickurl);
  ad.Impression = ImgTag(ImpressionUrl(adDetails.Ad_id, adDetails.Placement_id, zn.Zoneid));
  adDetails.Html = NativeHtml(ad);
}

}  // namespace adDelivery::ads
