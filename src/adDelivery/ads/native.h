// Native ads: a small HTML document of its own (style, header, body, footer)
// built from a banner's native settings or from a bidder's native markup.
// Every function here is safe from many threads; each works on its own values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"
#include "platform/phpserial.h"

namespace adDelivery::ads {

// What one native document shows and how it links. An element is written only
// when its value is not empty; every text enters the markup as it is.
struct NativeAd {
  std::string Lead;  // written before the style element
  std::string Img_height;
  std::string Img_width;
  std::string Icon_url;
  std::string Title;
  std::string Original_price;
  std::string Sales_price;
  std::string Main_image_url;
  std::string Description;
  std::string Description2;
  std::string Address;
  std::string Sponsored;
  std::string Display_url;
  std::string Phone;
  std::string Rating;
  std::string Downloads;
  std::string Likes;
  std::string Cta;
  std::string ClickTag_start;
  std::string ClickTag_end;
  std::string Impression;  // markup written after the footer
};

// The native document of ad. The footer sits inside the body, whose division
// the last "</div>" closes; the main container is left open.
std::string NativeHtml(const NativeAd& ad);

// The text form of the scalar under key in a PHP map of native settings;
// nullopt when the key is absent or holds null, a list or a map.
std::optional<std::string> NativeSetting(const platform::PhpValue& settings, std::string_view key);

// Writes the native document of a drawn native banner into adDetails.Html;
// only zn.Zoneid is read, and nothing else of adDetails is changed.
void AdRenderNativeAd(AdDetails& adDetails, const structure::ZoneDetails& zn);

}  // namespace adDelivery::ads
