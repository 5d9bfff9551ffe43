// The records internal ads work on: a candidate banner of a zone as the
// candidate query returns it, and one banner's details, which a renderer then
// completes with its markup and its two tracking URLs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/record.h"

namespace adDelivery::ads {

// One banner linked to a zone, with its campaign's booking and caps.
// PriorityFinal is the selection share written during the draw;
// Advertiser_payment_type is never selected, so it is 0 as loaded.
struct AdLinkedZone {
  int64_t Ad_id = 0;
  // Selection groups banners by this id: select.cpp keys both the limitation verdict and the
  // weight sums on it, while the campaign's caps are checked under Campaign_id.
  int64_t Placement_id = 0;
  // Completes the cookie name "RETAG_" + id. Banners tested while that cookie is "1" form a
  // retargeting list, which replaces the class's full list unless it is empty.
  int64_t Clientid = 0;
  int64_t Status = 0;
  int64_t Width = 0;
  std::string Ext_bannertype;
  int64_t Height = 0;
  std::string Type;
  // In "xAds" and "lAds" the raw share is Weight * (Campaign_weight / sum of Weight over the same
  // Placement_id). Campaign weight 2 with banners of 1 and 3 gives 0.5 and 1.5; beside another
  // campaign of weight 2 with one banner the total is 4, so the final shares are 0.125, 0.375 and
  // 0.5.
  int64_t Weight = 0;
  std::string Adserver;
  int64_t Block_ad = 0;
  int64_t Cap_ad = 0;
  int64_t Session_cap_ad = 0;
  // Tested once payment type and caps have let the banner through; the outcome then holds for
  // later banners of the same Placement_id in that pass.
  std::string Compiledlimitation;
  platform::NullString Acl_plugins;
  std::string Alt_filename;
  double Priority = 0;
  int64_t Priority_factor = 0;
  int64_t To_be_delivered = 0;
  int64_t Campaign_id = 0;
  int64_t Campaign_priority = 0;
  // The draw takes this from the first listed banner of a Placement_id and does not read it from
  // the others.
  int64_t Campaign_weight = 0;
  int64_t Campaign_companion = 0;
  // A refusal by the campaign caps records no verdict, so the next banner of the campaign is
  // tested from the start.
  int64_t Block_campaign = 0;
  int64_t Cap_campaign = 0;
  int64_t Session_cap_campaign = 0;
  int64_t Show_capped_no_cookie = 0;
  int64_t Client_id = 0;
  std::string Expire_time;
  int64_t Revenue_type = 0;
  int64_t Ecpm_enabled = 0;
  double Ecpm = 0;
  std::string Tracker_status;
  // Once normalised the shares add up to 1, so adPick can lay them end to end from 0 and find the
  // interval around the draw; a share of 0 is passed over.
  double PriorityFinal = 0;
  // The value 3 puts a banner in the house pass; any other, 0 included, in the ordinary pass that
  // runs first.
  int64_t Advertiser_payment_type = 0;
};
// The control-byte check in select.cpp walks the record's fields, so a text field added to the
// struct needs an entry here to be covered.
SSP_RECORD(AdLinkedZone, SSP_FIELD(Ad_id), SSP_FIELD(Placement_id), SSP_FIELD(Clientid), SSP_FIELD(Status),
           SSP_FIELD(Width), SSP_FIELD(Ext_bannertype), SSP_FIELD(Height), SSP_FIELD(Type), SSP_FIELD(Weight),
           SSP_FIELD(Adserver), SSP_FIELD(Block_ad), SSP_FIELD(Cap_ad), SSP_FIELD(Session_cap_ad),
           SSP_FIELD(Compiledlimitation), SSP_FIELD(Acl_plugins), SSP_FIELD(Alt_filename), SSP_FIELD(Priority),
           SSP_FIELD(Priority_factor), SSP_FIELD(To_be_delivered), SSP_FIELD(Campaign_id),
           SSP_FIELD(Campaign_priority), SSP_FIELD(Campaign_weight), SSP_FIELD(Campaign_companion),
           SSP_FIELD(Block_campaign), SSP_FIELD(Cap_campaign), SSP_FIELD(Session_cap_campaign),
           SSP_FIELD(Show_capped_no_cookie), SSP_FIELD(Client_id), SSP_FIELD(Expire_time), SSP_FIELD(Revenue_type),
           SSP_FIELD(Ecpm_enabled), SSP_FIELD(Ecpm), SSP_FIELD(Tracker_status), SSP_FIELD(PriorityFinal),
           SSP_FIELD(Advertiser_payment_type))

// One banner with its campaign and advertiser. Html, Imp_url and Click_url are
// no columns: a renderer writes them. All fields zero or empty means no banner.
struct AdDetails {
  // GetInternalAds tests this field alone for an empty draw: at 0 it returns before rendering.
  int64_t Ad_id = 0;
  int64_t Placement_id = 0;
  int64_t Status = 0;
  std::string Name;
  std::string Type;
  std::string Contenttype;
  int64_t Pluginversion = 0;
  std::string Filename;
  std::string Imageurl;
  std::string Htmltemplate;
  std::string Htmlcache;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Weight = 0;
  int64_t Seq = 0;
  std::string Target;
  std::string Url;
  std::string Alt;
  std::string Statustext;
  std::string Bannertext;
  std::string Adserver;
  int64_t Block_ad = 0;
  int64_t Cap_ad = 0;
  int64_t Session_cap_ad = 0;
  std::string Compiledlimitation;
  platform::NullString Acl_plugins;
  std::string Prepend;
  std::string Append;
  int64_t Bannertype = 0;
  std::string Alt_filename;
  std::string Alt_imageurl;
  std::string Alt_contenttype;
  std::string Parameters;
  int64_t Transparent = 0;
  std::string Ext_bannertype;
  int64_t Iframe_friendly = 0;
  int64_t Campaign_id = 0;
  int64_t Block_campaign = 0;
  int64_t Cap_campaign = 0;
  int64_t Session_cap_campaign = 0;
  int64_t Show_capped_no_cookie = 0;
  int64_t Client_id = 0;
  int64_t Clickwindow = 0;
  int64_t Viewwindow = 0;
  int64_t Advertiser_limitation = 0;
  int64_t Agency_id = 0;
  int64_t Campaign_status = 0;
  // GetInternalAds copies this and the two URLs below to the output, or to its House_ad part for a
  // house banner, after the renderer has run.
  std::string Html;
  std::string Imp_url;
  std::string Click_url;
};
SSP_RECORD(AdDetails, SSP_FIELD(Ad_id), SSP_FIELD(Placement_id), SSP_FIELD(Status), SSP_FIELD(Name), SSP_FIELD(Type),
           SSP_FIELD(Contenttype), SSP_FIELD(Pluginversion), SSP_FIELD(Filename), SSP_FIELD(Imageurl),
           SSP_FIELD(Htmltemplate), SSP_FIELD(Htmlcache), SSP_FIELD(Width), SSP_FIELD(Height), SSP_FIELD(Weight),
           SSP_FIELD(Seq), SSP_FIELD(Target), SSP_FIELD(Url), SSP_FIELD(Alt), SSP_FIELD(Statustext),
           SSP_FIELD(Bannertext), SSP_FIELD(Adserver), SSP_FIELD(Block_ad), SSP_FIELD(Cap_ad),
           SSP_FIELD(Session_cap_ad), SSP_FIELD(Compiledlimitation), SSP_FIELD(Acl_plugins), SSP_FIELD(Prepend),
           SSP_FIELD(Append), SSP_FIELD(Bannertype), SSP_FIELD(Alt_filename), SSP_FIELD(Alt_imageurl),
           SSP_FIELD(Alt_contenttype), SSP_FIELD(Parameters), SSP_FIELD(Transparent), SSP_FIELD(Ext_bannertype),
           SSP_FIELD(Iframe_friendly), SSP_FIELD(Campaign_id), SSP_FIELD(Block_campaign), SSP_FIELD(Cap_campaign),
           SSP_FIELD(Session_cap_campaign), SSP_FIELD(Show_capped_no_cookie), SSP_FIELD(Client_id),
           SSP_FIELD(Clickwindow), SSP_FIELD(Viewwindow), SSP_FIELD(Advertiser_limitation), SSP_FIELD(Agency_id),
           SSP_FIELD(Campaign_status), SSP_FIELD(Html), SSP_FIELD(Imp_url), SSP_FIELD(Click_url))

}  // namespace adDelivery::ads
