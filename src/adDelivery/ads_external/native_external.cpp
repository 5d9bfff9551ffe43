// The bidder's native markup (JSON, assets by id) read into the fields of an
// internal native ad, with the bidder's landing link and impression trackers in
// place of ours.
#include "adDelivery/ads_external/native_external.h"

#include <cstdint>
#include <vector>

#include "adDelivery/ads/native.h"
#include "adDelivery/ads/tracking.h"
#include "platform/json.h"
#include "platform/phpserial.h"
#include "platform/record.h"

namespace adDelivery::ads_external {

namespace {

struct NativeTitle {
  std::string Text;
};
SSP_RECORD(NativeTitle, SSP_FIELD_JSON(Text, "text"))

struct NativeImg {
  std::string Url;
};
SSP_RECORD(NativeImg, SSP_FIELD_JSON(Url, "url"))

struct NativeData {
  std::string Value;
};
SSP_RECORD(NativeData, SSP_FIELD_JSON(Value, "value"))

// One asset; its id says which of the three members it supplies.
struct NativeAsset {
  int64_t Id = 0;
  NativeTitle Title;
  NativeImg Img;
  NativeData Data;
};
SSP_RECORD(NativeAsset, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Title, "title"), SSP_FIELD_JSON(Img, "img"),
           SSP_FIELD_JSON(Data, "data"))

struct NativeLink {
  std::string Url;
};
SSP_RECORD(NativeLink, SSP_FIELD_JSON(Url, "url"))

// Trackers are kept as read: an entry that is not text is passed over.
struct NativeBody {
  std::vector<NativeAsset> Asset;
  NativeLink Link;
  std::vector<platform::Json> Imptrackers;
};
SSP_RECORD(NativeBody, SSP_FIELD_JSON(Asset, "asset"), SSP_FIELD_JSON(Link, "link"),
           SSP_FIELD_JSON(Imptrackers, "imptrackers"))

// The winning ad's native markup, every member optional.
struct NativeExtnal {
  NativeBody Native;
};
SSP_RECORD(NativeExtnal, SSP_FIELD_JSON(Native, "native"))

// The assets' values by id, the last asset of an id winning; other ids are ignored.
void takeAssets(const std::vector<NativeAsset>& assets, ads::NativeAd& ad) {
  for (const NativeAsset& a : assets) {
    switch (a.Id) {
      case 1: ad.Title = a.Title.Text; break;
      case 2: ad.Icon_url = a.Img.Url; break;
      case 3: ad.Main_image_url = a.Img.Url; break;
      case 4: ad.Sponsored = a.Data.Value; break;
      case 5: ad.Description = a.Data.Value; break;
      case 6: ad.Rating = a.Data.Value; break;
      case 7: ad.Likes = a.Data.Value; break;
      case 8: ad.Downloads = a.Data.Value; break;
      case 9: ad.Original_price = a.Data.Value; break;
      case 10: ad.Sales_price = a.Data.Value; break;
      case 11: ad.Phone = a.Data.Value; break;
      case 12: ad.Address = a.Data.Value; break;
      case 13: ad.Description2 = a.Data.Value; break;
      case 14: ad.Display_url = a.Data.Value; break;
      case 15: ad.Cta = a.Data.Value; break;
      default: break;
    }
  }
}

}  // namespace

std::string ExtenalAdRenderNativeImage(const AdExchangeZone& znextra, std::string_view adm) {
  ads::NativeAd ad;
  ad.Lead = " ";
  platform::PhpValue settings;
  // Settings broken anywhere size nothing, even the entries read before the fault.
  if (platform::PhpUnserialize(znextra.Native_objects, settings)) settings = platform::PhpValue();
  ad.Img_height = ads::NativeSetting(settings, "img_height").value_or("<nil>");
  ad.Img_width = ads::NativeSetting(settings, "img_width").value_or("<nil>");

  // Members of the wrong type read as absent; the rest of the markup is still taken.
  NativeExtnal markup;
  (void)platform::DecodeJson(adm, markup);
  takeAssets(markup.Native.Asset, ad);
  // The landing URL is linked directly, and the trackers stand where the impression image would.
  ad.ClickTag_start = ads::ClickTagStart(markup.Native.Link.Url);
  ad.ClickTag_end = ads::ClickTagEnd(markup.Native.Link.Url);
  for (const platform::Json& tracker : markup.Native.Imptrackers) {
    if (tracker.is_string()) ad.Impression += ads::ImgTag(tracker.get<std::string>());
  }
  return ads::NativeHtml(ad);
}

}  // namespace adDelivery::ads_external
