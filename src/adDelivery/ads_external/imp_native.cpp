// The native image and native video impressions of a bidder request, with their assets.
#include <algorithm>
#include <utility>

#include "adDelivery/ads_external/request.h"
#include "adDelivery/ads_external/request_parts.h"
#include "adDelivery/helper/helper.h"
#include "logger/logger.h"

namespace adDelivery::ads_external {

namespace {

// The data objects a native zone may ask for, with their OpenRTB Native data
// asset type; the asset id is the type plus 3.
constexpr std::pair<std::string_view, int64_t> dataObjects[] = {
    {"kp_data_sponsored", 1}, {"kp_data_desc", 2},      {"kp_data_rating", 3},     {"kp_data_likes", 4},
    {"kp_data_downloads", 5}, {"kp_data_price", 6},     {"kp_data_salesprice", 7}, {"kp_data_phoneno", 8},
    {"kp_data_address", 9},   {"kp_data_desc2", 10},    {"kp_data_displayurl", 11}, {"kp_data_ctatext", 12}};

// Must stay equal to the type of kp_data_desc in the table above, since assets() uses it to pick
// the one data asset that gets a length.
constexpr int64_t descriptionType = 2;

// Both native builders use id 2 for the icon, and takeAssets in native_external.cpp reads the
// icon's URL back by that same id.
Nativeobj_assetsImg iconAsset() {
  Nativeobj_assetsImg icon;
  icon.Id = 2;
  icon.Img.Type = 1;
  return icon;
}

// The native settings of the zone and what both native impressions build from them.
struct NativeSettings {
  // Must stay declared before imageKinds: members are initialised in declaration order, and the
  // initialiser of imageKinds calls text(), which reads map.
  platform::PhpValue map;
  std::vector<std::string> imageKinds;

  explicit NativeSettings(const AdExchangeZone& znextra)
      : map(phpArray(znextra.Native_objects)), imageKinds(splitComma(text("nativeimgs"))) {}

  std::string text(std::string_view key) const { return phpText(map, key); }
  int64_t number(std::string_view key) const { return helper::StringToInt(text(key)); }

  // The title asset when asked for, then media, then the data assets asked for.
  std::vector<NativeAsset> assets(std::vector<NativeAsset> media) const {
    std::vector<NativeAsset> assets;
    if (text("ad_title") == "on") {
      Nativeobj_assetsTitle title;
      title.Id = 1;
      title.Title.Len = number("adtitle_length");
      assets.push_back(title);
    }
    assets.insert(assets.end(), media.begin(), media.end());
    // Data assets follow the order of the zone's own list. A name missing from the table adds
    // nothing, and a name listed twice adds two assets with the same id.
    for (const std::string& name : splitComma(text("data_objects"))) {
      for (const auto& [known, type] : dataObjects) {
        if (name != known) continue;
        Nativeobj_assetsData data;
        // Adding 3 keeps data ids clear of 1 to 3, which title, icon and main media use. For
        // example, kp_data_price has type 6 and gets id 9, which takeAssets stores as
        // Original_price.
        data.Id = type + 3;
        data.Data.Type = type;
        if (type == descriptionType) data.Data.Len = number("desc_length");
        assets.push_back(data);
      }
    }
    return assets;
  }
};

ImpNativeObjects nativeImp(const AdExchangeZone& znextra, ImpObjects__pmp pmp, std::vector<NativeAsset> assets) {
  ImpNativeObjects imp;
  imp.Id = '1';
  imp.Bidfloor = znextra.Imp_bidfloor;
  imp.Pmp = std::move(pmp);
  // With no assets, the request's Assets member is left at its default instead of being set to an
  // empty list.
  if (!assets.empty()) imp.Native.Request.Assets = std::move(assets);
  return imp;
}

}  // namespace

std::vector<ImpNativeObjects> GetImpNativeObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                              const std::vector<DealsDetails>& deals) {
  const NativeSettings settings(znextra);
  std::vector<NativeAsset> images;
  // Images keep the order of the zone's list, and kinds other than "icon" and "main" are skipped.
  for (const std::string& kind : settings.imageKinds) {
    if (kind == "icon") {
      images.push_back(iconAsset());
    } else if (kind == "main") {
      Nativeobj_assetsImg main;
      main.Id = 3;
      main.Img.W = settings.number("img_width");
      main.Img.H = settings.number("img_height");
      main.Img.Type = 3;
      images.push_back(main);
    }
  }
  std::vector<NativeAsset> assets = settings.assets(std::move(images));
  // Has to run before the next statement, which moves assets away. If encoding fails, an empty
  // text is logged and the impression is still built.
  logger::Out("native assets ", platform::EncodeJson(assets).value_or(""));
  return {nativeImp(znextra, pmpOf(zninfo, deals, false), std::move(assets))};
}

std::vector<ImpNativeObjects> GetVideoNativeObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                                const std::vector<DealsDetails>& deals) {
  const NativeSettings settings(znextra);
  std::vector<NativeAsset> media;
  // Searching the list instead of looping over it adds at most one icon, however often it is
  // named. A "main" entry is ignored here, as the video below takes id 3.
  if (std::find(settings.imageKinds.begin(), settings.imageKinds.end(), "icon") != settings.imageKinds.end()) {
    media.push_back(iconAsset());
  }
  Nativeobj_assetsVideo video;
  video.Id = 3;
  video.Video.Pos = znextra.Vid_pos;
  video.Video.Minduration = znextra.Vid_min;
  video.Video.Maxduration = znextra.Vid_max;
  video.Video.Maxextended = znextra.Vid_maxext;
  video.Video.Minbitrate = znextra.Vid_minbit;
  video.Video.Maxbitrate = znextra.Vid_maxbit;
  video.Video.Api = StringToIntArr(znextra.Vid_api);
  video.Video.Protocols = allVideoProtocols();
  video.Video.Mimes = splitComma(znextra.Vid_mimes);
  // Fixed at 1, whereas GetImpVidObj derives it from the zone's Delivery.
  video.Video.Linearity = 1;
  media.push_back(video);
  return {nativeImp(znextra, ImpObjects__pmp(), settings.assets(std::move(media)))};
}

}  // namespace adDelivery::ads_external
