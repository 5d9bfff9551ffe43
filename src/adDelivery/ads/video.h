// Video ads: a video banner's VAST settings, its advertiser and categories,
// and the VAST and DAAST documents made of them. The look-ups go through the
// shared cache (120 seconds) and fall back to one SQL row each. Safe from many
// threads: every call works on its own records; the only shared state is the
// cache client and the process-wide random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"
#include "platform/nullable.h"
#include "platform/record.h"

namespace adDelivery::ads {

// A banner's VAST settings: one row of the element table. Documents test every
// nullable field by its value only, so NULL reads as "" or 0.
struct VideoAd {
  int64_t Banner_vast_element_id = 0;  // 0 after a cache read: the cache held nothing
  int64_t Banner_id = 0;
  std::string Vast_element_type;
  platform::NullString Vast_video_id;
  int64_t Vast_type = 0;
  platform::NullInt64 Vast_video_duration;
  platform::NullString Vast_video_delivery;
  platform::NullInt64 Get_third_internal_type;
  platform::NullString Vast_video_type;
  platform::NullString Vast_video_bitrate;
  platform::NullString Vast_net_connection_url;
  platform::NullString Vast_video_filename;
  platform::NullInt64 Vast_video_height;
  platform::NullInt64 Vast_video_width;
  platform::NullString Vast_video_outgoing_filename;
  int64_t Vast_companion_banner_id = 0;
  platform::NullInt64 Vast_overlay_height;
  platform::NullInt64 Vast_overlay_width;
  platform::NullString Vast_video_clickthrough_url;
  platform::NullString Vast_overlay_action;
  platform::NullString Vast_overlay_format;
  platform::NullString Vast_overlay_text_title;
  platform::NullString Vast_overlay_text_description;
  platform::NullString Vast_overlay_text_call;
  platform::NullString Vast_creative_type;
  std::string Vast_thirdparty_impression;
  platform::NullString Vast_wrapper_url;
  platform::NullString Vast_version;
  platform::NullString Vast_overlay_wrapper;
  platform::NullString Vast_overlay_version;
  platform::NullString Vast_video_skip_duration;
  platform::NullString Vast_video_skip_progress_duration;
  platform::NullString Vast_thirdparty_clicktracking;
  platform::NullString Vast_thirdparty_clickcustom;
  platform::NullInt64 Vast_overlay_expanded_width;
  platform::NullInt64 Vast_overlay_expanded_height;
  int64_t Vast_thirdparty_companion_expandedwidth = 0;
  int64_t Vast_thirdparty_companion_expandedheight = 0;
  std::string Vast_thirdparty_companion_clicktracking;
  platform::NullString Vast_overlay_expandedminduration;
  int64_t Vast_wrapper_followadditional = 0;
  int64_t Vast_wrapper_allowmultipleads = 0;
  int64_t Vast_wrapper_fallbacknoads = 0;
  platform::NullInt64 Vast_thirdparty_companion_assetwidth;
  platform::NullInt64 Vast_thirdparty_companion_assetheight;
  platform::NullString Vast_thirdparty_companion_pxratio;
  platform::NullString Vast_thirdparty_companion_alttext;
  platform::NullInt64 Vast4_min_bitrate;
  platform::NullInt64 Vast4_max_bitrate;
  platform::NullString Vast4_verificationurl2;
  platform::NullString Vast4_verificationurl1;
  platform::NullString Vast4_adverificationtype2;
  platform::NullString Vast4_adverificationtype1;
  platform::NullInt64 Is_conditionalad;
  platform::NullString Vast_icon_filename;
  platform::NullInt64 Vast_icon_width;
  platform::NullInt64 Vast_icon_height;
  platform::NullInt64 Vast_icon_xposition;
  platform::NullInt64 Vast_icon_yposition;
  platform::NullString Vast_icon_duration;
  platform::NullString Vast_icon_offset;
  platform::NullString Icon_click_url;
  platform::NullString Icon_track_url;
  platform::NullString Iabcategory;
  platform::NullString Vast_video_outgoing_filename1;
  platform::NullString Vast_video_type_1;
  platform::NullString Vast_video_bitrate_1;
  platform::NullString Vast_video_outgoing_filename2;
  platform::NullString Vast_video_type_2;
  platform::NullString Vast_video_bitrate_2;
  platform::NullInt64 Ad_type;
  platform::NullInt64 Audio_type;
  platform::NullString Interactive_mediafile;
  platform::NullInt64 Is_mezzininefile;
  platform::NullInt64 Mezzanine_en;
  platform::NullString Internal_file;
  platform::NullString Url_file;
  platform::NullString Vast_4_1_url;
  platform::NullString Vast_4_1_type_file;
  platform::NullString Vast_4_1_language;
  platform::NullString Vast_4_1_url_1;
  platform::NullString Vast_4_1_type_file_1;
  platform::NullString Vast_4_1_language_1;
  platform::NullString Vast_4_1_url_2;
  platform::NullString Vast_4_1_type_file_2;
  platform::NullString Vast_4_1_language_2;
  platform::NullString Blocked_category;
  platform::NullString Vid_upload_type;
};
SSP_RECORD(VideoAd, SSP_FIELD(Banner_vast_element_id), SSP_FIELD(Banner_id), SSP_FIELD(Vast_element_type),
           SSP_FIELD(Vast_video_id), SSP_FIELD(Vast_type), SSP_FIELD(Vast_video_duration),
           SSP_FIELD(Vast_video_delivery), SSP_FIELD(Get_third_internal_type), SSP_FIELD(Vast_video_type),
           SSP_FIELD(Vast_video_bitrate), SSP_FIELD(Vast_net_connection_url), SSP_FIELD(Vast_video_filename),
           SSP_FIELD(Vast_video_height), SSP_FIELD(Vast_video_width), SSP_FIELD(Vast_video_outgoing_filename),
           SSP_FIELD(Vast_companion_banner_id), SSP_FIELD(Vast_overlay_height), SSP_FIELD(Vast_overlay_width),
           SSP_FIELD(Vast_video_clickthrough_url), SSP_FIELD(Vast_overlay_action), SSP_FIELD(Vast_overlay_format),
           SSP_FIELD(Vast_overlay_text_title), SSP_FIELD(Vast_overlay_text_description),
           SSP_FIELD(Vast_overlay_text_call), SSP_FIELD(Vast_creative_type), SSP_FIELD(Vast_thirdparty_impression),
           SSP_FIELD(Vast_wrapper_url), SSP_FIELD(Vast_version), SSP_FIELD(Vast_overlay_wrapper),
           SSP_FIELD(Vast_overlay_version), SSP_FIELD(Vast_video_skip_duration),
           SSP_FIELD(Vast_video_skip_progress_duration), SSP_FIELD(Vast_thirdparty_clicktracking),
           SSP_FIELD(Vast_thirdparty_clickcustom), SSP_FIELD(Vast_overlay_expanded_width),
           SSP_FIELD(Vast_overlay_expanded_height), SSP_FIELD(Vast_thirdparty_companion_expandedwidth),
           SSP_FIELD(Vast_thirdparty_companion_expandedheight), SSP_FIELD(Vast_thirdparty_companion_clicktracking),
           SSP_FIELD(Vast_overlay_expandedminduration), SSP_FIELD(Vast_wrapper_followadditional),
           SSP_FIELD(Vast_wrapper_allowmultipleads), SSP_FIELD(Vast_wrapper_fallbacknoads),
           SSP_FIELD(Vast_thirdparty_companion_assetwidth), SSP_FIELD(Vast_thirdparty_companion_assetheight),
           SSP_FIELD(Vast_thirdparty_companion_pxratio), SSP_FIELD(Vast_thirdparty_companion_alttext),
           SSP_FIELD(Vast4_min_bitrate), SSP_FIELD(Vast4_max_bitrate), SSP_FIELD(Vast4_verificationurl2),
           SSP_FIELD(Vast4_verificationurl1), SSP_FIELD(Vast4_adverificationtype2),
           SSP_FIELD(Vast4_adverificationtype1), SSP_FIELD(Is_conditionalad), SSP_FIELD(Vast_icon_filename),
           SSP_FIELD(Vast_icon_width), SSP_FIELD(Vast_icon_height), SSP_FIELD(Vast_icon_xposition),
           SSP_FIELD(Vast_icon_yposition), SSP_FIELD(Vast_icon_duration), SSP_FIELD(Vast_icon_offset),
           SSP_FIELD(Icon_click_url), SSP_FIELD(Icon_track_url), SSP_FIELD(Iabcategory),
           SSP_FIELD(Vast_video_outgoing_filename1), SSP_FIELD(Vast_video_type_1), SSP_FIELD(Vast_video_bitrate_1),
           SSP_FIELD(Vast_video_outgoing_filename2), SSP_FIELD(Vast_video_type_2), SSP_FIELD(Vast_video_bitrate_2),
           SSP_FIELD(Ad_type), SSP_FIELD(Audio_type), SSP_FIELD(Interactive_mediafile), SSP_FIELD(Is_mezzininefile),
           SSP_FIELD(Mezzanine_en), SSP_FIELD(Internal_file), SSP_FIELD(Url_file), SSP_FIELD(Vast_4_1_url),
           SSP_FIELD(Vast_4_1_type_file), SSP_FIELD(Vast_4_1_language), SSP_FIELD(Vast_4_1_url_1),
           SSP_FIELD(Vast_4_1_type_file_1), SSP_FIELD(Vast_4_1_language_1), SSP_FIELD(Vast_4_1_url_2),
           SSP_FIELD(Vast_4_1_type_file_2), SSP_FIELD(Vast_4_1_language_2), SSP_FIELD(Blocked_category),
           SSP_FIELD(Vid_upload_type))

// A campaign's advertiser with the campaign's expiry and revenue.
struct Advertiser {
  int64_t Clientid = 0;  // 0 after a cache read: the cache held nothing
  std::string Clientname;
  platform::NullString Clientexp;
  platform::NullFloat64 Revenue;
};
SSP_RECORD(Advertiser, SSP_FIELD(Clientid), SSP_FIELD(Clientname), SSP_FIELD(Clientexp), SSP_FIELD(Revenue))

// How a look-up reports: a single ad writes its lines; an ad pod stays quiet
// about the element row and writes advertiser failures to standard output.
enum class LookupReport { Single, Pod };

// The banner's VAST settings from the cache, else from its element row (then
// cached, a zero record included); zero when it has none.
VideoAd LoadVideoAd(int64_t adId, LookupReport report = LookupReport::Single);
// The campaign's advertiser from the cache, else from SQL (then cached); zero when unknown.
Advertiser LoadAdvertiser(int64_t campaignId, LookupReport report = LookupReport::Single);
// The Category elements of the comma-separated IAB codes, one per code, in order.
std::string IabCategoryElements(std::string_view codes);

// Replaces the banner's Html by its VAST or DAAST document when it is a
// linear (-3 by -3) or overlay (-2 by -2) banner; any other size keeps Html.
void VideoAdRender(AdDetails& adDetails, structure::ZoneDetails zn);

}  // namespace adDelivery::ads
