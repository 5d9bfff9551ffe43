// Tracking pieces: the click, impression and stored-image script URLs of the
// companion application, and the markup every renderer of internal ads wraps
// around a creative to count it (the click link, the invisible beacon).
// Settings are read at each use; values enter the markup as stored, unescaped,
// in single-quoted attributes. Safe from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace adDelivery::ads {

// webpath_protocol + webpath_delivery: where the click, impression and image scripts live.
std::string DeliveryBase();
// webpath_protocol + webpath_images: where uploaded files live.
std::string ImagesBase();
// The click script URL that takes the browser on to landing (appended as stored).
std::string ClickUrl(int64_t bannerId, int64_t campaignId, int64_t zoneId, std::string_view landing);
// The impression script URL; sep joins its parameters ("&amp;" in HTML attributes, "&" in script text).
std::string ImpressionUrl(int64_t bannerId, int64_t campaignId, int64_t zoneId, std::string_view sep = "&amp;");
// The stored-image script URL of a banner image held in the database.
std::string StoredImageUrl(std::string_view filename, std::string_view contenttype);
// "<a href='clickurl' target='_blank'>", or "" when clickurl is empty.
std::string ClickTagStart(std::string_view clickurl);
// "</a>", or "" when clickurl is empty.
std::string ClickTagEnd(std::string_view clickurl);
// The invisible 0 by 0 image that requests impurl.
std::string ImgTag(std::string_view impurl);
// The hidden division "beacon_" + id holding ImgTag(impurl).
std::string BeaconDiv(std::string_view id, std::string_view impurl);
// The creative image of width by height at src, without border or titles.
std::string CreativeImg(std::string_view src, int64_t width, int64_t height);

}  // namespace adDelivery::ads
