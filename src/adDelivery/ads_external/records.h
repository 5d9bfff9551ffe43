// The records external demand loads before each exchange: a zone's exchange
// settings, its publisher, a private deal and a demand partner. Each is cached
// as its JSON; the publisher alone has JSON keys of its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/record.h"

namespace adDelivery::ads_external {

// A zone's exchange settings, one row of exchange_zone_assoc; Zoneid 0 means
// the zone has none. Native_objects is the PHP-serialised native settings.
struct AdExchangeZone {
  // Starting at 0 makes a default-built record mean "no settings" until a row fills it.
  int64_t Zoneid = 0;
  // GetRestriObj copies it unchanged into the test key of the restrictions object, which is
  // written even when it is 0.
  int64_t Req_test = 0;
  int64_t Req_tmax = 0;
  std::string Req_wseat;
  int64_t Req_allimps = 0;
  // This and the next two columns hold comma-separated text; GetRestriObj splits them into the
  // bcat, badv and bapp lists of the restrictions object.
  std::string Req_bcat;
  std::string Req_badv;
  std::string Req_bapp;
  std::string Req_regs;
  std::string Imp_dm;
  std::string Imp_dms;
  std::string Imp_tagid;
  double Imp_bidfloor = 0;
  std::string Imp_bidfloorcur;
  int64_t Imp_cb = 0;
  // Despite its prefix it goes out in the restrictions object, as secure, where a 0 drops the key.
  int64_t Imp_secure = 0;
  std::string Imp_iframe;
  int64_t Imp_exp = 0;
  std::string Imp_pmp;
  std::string Ban_btype;
  std::string Ban_battr;
  std::string Ban_mimes;
  int64_t Vid_width = 0;
  int64_t Vid_height = 0;
  std::string Vid_playervideo;
  std::string Vid_mimes;
  int64_t Vid_min = 0;
  int64_t Vid_max = 0;
  std::string Vid_protocol;
  int64_t Vid_sd = 0;
  int64_t Vid_roll_sec = 0;
  int64_t Vid_lin = 0;
  int64_t Vid_skip = 0;
  int64_t Vid_skipmin = 0;
  int64_t Vid_skipafter = 0;
  int64_t Vid_seq = 0;
  std::string Vid_battr;
  int64_t Vid_maxext = 0;
  int64_t Vid_minbit = 0;
  int64_t Vid_maxbit = 0;
  int64_t Vid_box = 0;
  std::string Vid_play;
  int64_t Vid_del = 0;
  int64_t Vid_pos = 0;
  std::string Vid_compad;
  std::string Vid_api;
  std::string Vid_comptype;
  int64_t Vid_comp_width = 0;
  int64_t Vid_comp_height = 0;
  double Deal_bidfloor = 0;
  std::string Deal_bidfloorcur;
  std::string Deal_wseat;
  std::string Deal_wadomain;
  // This and the next two are comma-separated category lists. GetAppObj uses them too, through the
  // inventory object that site and app share.
  std::string Site_cat;
  std::string Site_section;
  // A list of page categories, not an address: the site object's page key is filled from PageURL
  // of the GlobalVariables.
  std::string Site_page;
  // Copied whole into the inventory's keywords, with no splitting at commas.
  std::string Site_key;
  std::string Site_content;
  // A number, while App_privacy is text, so the two cannot be swapped without a conversion.
  int64_t Site_privacy = 0;
  std::string App_id;
  std::string App_name;
  // GetAppObj takes the bundle and store URL from the bundle_id and app_url entries of the zone's
  // Comments, so a change to this column or App_url does not reach those keys.
  std::string App_bundle;
  std::string App_url;
  std::string App_cat;
  std::string App_section;
  std::string App_page;
  std::string App_privacy;
  std::string App_ver;
  int64_t App_paid = 0;
  std::string App_key;
  // Comma-separated; becomes the cat list of the inventory's publisher.
  std::string Pub_cat;
  // Feeds two keys, the domain of the site object and the domain of the inventory's publisher, so
  // a change shows up in both. The separate pub object has its own Domain in SiteObjects__pub.
  std::string Pub_domain;
  int64_t Cont_epi = 0;
  std::string Cont_title;
  std::string Cont_series;
  std::string Cont_season;
  std::string Cont_prod;
  std::string Cont_cat;
  int64_t Cont_prodq = 0;
  int64_t Cont_vq = 0;
  int64_t Cont_context = 0;
  std::string Cont_cr;
  std::string Cont_ur;
  int64_t Cont_mr = 0;
  std::string Cont_key;
  int64_t Cont_len = 0;
  std::string Cont_lang;
  int64_t Cont_embed = 0;
  std::string Cont_data;
  std::string Prod_name;
  std::string Prod_cat;
  std::string Prod_domain;
  // Any nonzero value makes GetDeviceObj return a default record, with no address, user agent,
  // make, model or system in it.
  int64_t Dev_dnt = 0;
  int64_t Dev_lmt = 0;
  int64_t Geo_accuracy = 0;
  int64_t Geo_lf = 0;
  std::string User_bid;
  // Sent as it is when above 0; negative values go out as 0.
  int64_t User_yob = 0;
  std::string User_gender;
  std::string User_key;
  std::string User_cd;
  std::string User_data;
  std::string Data_name;
  std::string Data_seg;
  // This and Seg_value fill the user's segment when the request has no sync_url cookie; with the
  // cookie, both are ignored.
  std::string Seg_name;
  std::string Seg_value;
  int64_t Format_w = 0;
  int64_t Format_h = 0;
  int64_t Nat_lay = 0;
  int64_t Nat_adunit = 0;
  int64_t Nat_len = 0;
  int64_t Nat_type = 0;
  int64_t Nat_width = 0;
  int64_t Nat_height = 0;
  std::string Nat_img_mimes;
  int64_t Nat_vid_width = 0;
  int64_t Nat_vid_height = 0;
  std::string Nat_vid_playervideo;
  std::string Nat_vid_mimes;
  int64_t Nat_min = 0;
  int64_t Nat_max = 0;
  std::string Nat_vid_protocol;
  int64_t Nat_datatype = 0;
  int64_t Nat_datalength = 0;
  int64_t Nat_lin = 0;
  std::string Rtb_id;
  std::string Nat_id;
  std::string Nat_widheight;
  std::string Aud_mimes;
  int64_t Aud_min = 0;
  int64_t Aud_max = 0;
  std::string Aud_protocol;
  std::string Aud_battr;
  int64_t Aud_maxext = 0;
  int64_t Aud_minbit = 0;
  int64_t Aud_maxbit = 0;
  std::string Aud_del;
  std::string Aud_comptype;
  int64_t Aud_maxseq = 0;
  int64_t Aud_feed = 0;
  int64_t Aud_nvol = 0;
  int64_t Aud_dl = 0;
  int64_t Pmp = 0;
  std::string Deal_id;
  std::string Below_img;
  std::string Desk_height;
  std::string Desk_width;
  std::string Img_height;
  std::string Img_width;
  std::string Native_objects;
  // Written to the regs object even when 0, so a zone without the flag still sends gdpr as 0.
  int64_t Gdpr = 0;
  std::string Ccpa;
};
// Each member appears here once, in declaration order, under its own name as the JSON key. A new
// column needs both a member and an entry here: without the entry it would be lost on the way
// through the cache and read back as its default. Renaming a member renames its key as well, so
// copies cached before the change no longer match.
SSP_RECORD(AdExchangeZone, SSP_FIELD(Zoneid), SSP_FIELD(Req_test), SSP_FIELD(Req_tmax), SSP_FIELD(Req_wseat),
           SSP_FIELD(Req_allimps), SSP_FIELD(Req_bcat), SSP_FIELD(Req_badv), SSP_FIELD(Req_bapp), SSP_FIELD(Req_regs),
           SSP_FIELD(Imp_dm), SSP_FIELD(Imp_dms), SSP_FIELD(Imp_tagid), SSP_FIELD(Imp_bidfloor),
           SSP_FIELD(Imp_bidfloorcur), SSP_FIELD(Imp_cb), SSP_FIELD(Imp_secure), SSP_FIELD(Imp_iframe),
           SSP_FIELD(Imp_exp), SSP_FIELD(Imp_pmp), SSP_FIELD(Ban_btype), SSP_FIELD(Ban_battr), SSP_FIELD(Ban_mimes),
           SSP_FIELD(Vid_width), SSP_FIELD(Vid_height), SSP_FIELD(Vid_playervideo), SSP_FIELD(Vid_mimes),
           SSP_FIELD(Vid_min), SSP_FIELD(Vid_max), SSP_FIELD(Vid_protocol), SSP_FIELD(Vid_sd), SSP_FIELD(Vid_roll_sec),
           SSP_FIELD(Vid_lin), SSP_FIELD(Vid_skip), SSP_FIELD(Vid_skipmin), SSP_FIELD(Vid_skipafter),
           SSP_FIELD(Vid_seq), SSP_FIELD(Vid_battr), SSP_FIELD(Vid_maxext), SSP_FIELD(Vid_minbit),
           SSP_FIELD(Vid_maxbit), SSP_FIELD(Vid_box), SSP_FIELD(Vid_play), SSP_FIELD(Vid_del), SSP_FIELD(Vid_pos),
           SSP_FIELD(Vid_compad), SSP_FIELD(Vid_api), SSP_FIELD(Vid_comptype), SSP_FIELD(Vid_comp_width),
           SSP_FIELD(Vid_comp_height), SSP_FIELD(Deal_bidfloor), SSP_FIELD(Deal_bidfloorcur), SSP_FIELD(Deal_wseat),
           SSP_FIELD(Deal_wadomain), SSP_FIELD(Site_cat), SSP_FIELD(Site_section), SSP_FIELD(Site_page),
           SSP_FIELD(Site_key), SSP_FIELD(Site_content), SSP_FIELD(Site_privacy), SSP_FIELD(App_id),
           SSP_FIELD(App_name), SSP_FIELD(App_bundle), SSP_FIELD(App_url), SSP_FIELD(App_cat), SSP_FIELD(App_section),
           SSP_FIELD(App_page), SSP_FIELD(App_privacy), SSP_FIELD(App_ver), SSP_FIELD(App_paid), SSP_FIELD(App_key),
           SSP_FIELD(Pub_cat), SSP_FIELD(Pub_domain), SSP_FIELD(Cont_epi), SSP_FIELD(Cont_title),
           SSP_FIELD(Cont_series), SSP_FIELD(Cont_season), SSP_FIELD(Cont_prod), SSP_FIELD(Cont_cat),
           SSP_FIELD(Cont_prodq), SSP_FIELD(Cont_vq), SSP_FIELD(Cont_context), SSP_FIELD(Cont_cr), SSP_FIELD(Cont_ur),
           SSP_FIELD(Cont_mr), SSP_FIELD(Cont_key), SSP_FIELD(Cont_len), SSP_FIELD(Cont_lang), SSP_FIELD(Cont_embed),
           SSP_FIELD(Cont_data), SSP_FIELD(Prod_name), SSP_FIELD(Prod_cat), SSP_FIELD(Prod_domain), SSP_FIELD(Dev_dnt),
           SSP_FIELD(Dev_lmt), SSP_FIELD(Geo_accuracy), SSP_FIELD(Geo_lf), SSP_FIELD(User_bid), SSP_FIELD(User_yob),
           SSP_FIELD(User_gender), SSP_FIELD(User_key), SSP_FIELD(User_cd), SSP_FIELD(User_data), SSP_FIELD(Data_name),
           SSP_FIELD(Data_seg), SSP_FIELD(Seg_name), SSP_FIELD(Seg_value), SSP_FIELD(Format_w), SSP_FIELD(Format_h),
           SSP_FIELD(Nat_lay), SSP_FIELD(Nat_adunit), SSP_FIELD(Nat_len), SSP_FIELD(Nat_type), SSP_FIELD(Nat_width),
           SSP_FIELD(Nat_height), SSP_FIELD(Nat_img_mimes), SSP_FIELD(Nat_vid_width), SSP_FIELD(Nat_vid_height),
           SSP_FIELD(Nat_vid_playervideo), SSP_FIELD(Nat_vid_mimes), SSP_FIELD(Nat_min), SSP_FIELD(Nat_max),
           SSP_FIELD(Nat_vid_protocol), SSP_FIELD(Nat_datatype), SSP_FIELD(Nat_datalength), SSP_FIELD(Nat_lin),
           SSP_FIELD(Rtb_id), SSP_FIELD(Nat_id), SSP_FIELD(Nat_widheight), SSP_FIELD(Aud_mimes), SSP_FIELD(Aud_min),
           SSP_FIELD(Aud_max), SSP_FIELD(Aud_protocol), SSP_FIELD(Aud_battr), SSP_FIELD(Aud_maxext),
           SSP_FIELD(Aud_minbit), SSP_FIELD(Aud_maxbit), SSP_FIELD(Aud_del), SSP_FIELD(Aud_comptype),
           SSP_FIELD(Aud_maxseq), SSP_FIELD(Aud_feed), SSP_FIELD(Aud_nvol), SSP_FIELD(Aud_dl), SSP_FIELD(Pmp),
           SSP_FIELD(Deal_id), SSP_FIELD(Below_img), SSP_FIELD(Desk_height), SSP_FIELD(Desk_width),
           SSP_FIELD(Img_height), SSP_FIELD(Img_width), SSP_FIELD(Native_objects), SSP_FIELD(Gdpr), SSP_FIELD(Ccpa))

// The zone's publisher as the request names it; Id is the affiliate id in decimal.
struct SiteObjects__pub {
  // Held as text, so an unset id is the empty string and its key is dropped, not sent as 0.
  std::string Id;
  std::string Name;
  std::string Domain;
};
// An empty member loses its key, so a record with nothing filled is written as {}. The same record
// sits under pub in both the site and the app object.
SSP_RECORD(SiteObjects__pub, SSP_FIELD_OMIT(Id, "id"), SSP_FIELD_OMIT(Name, "name"),
           SSP_FIELD_OMIT(Domain, "domain"))

// One private deal. Zones and Adsize are PHP-serialised arrays; the custom
// size is compared as decimal text.
struct DealsDetails {
  int64_t Dealid = 0;
  std::string Dealid_token;
  int64_t Auction_type = 0;
  double Floor_price = 0;
  std::string Zones;
  std::string Adsize;
  std::string Whitelist;
  // Because this is text, the compare is exact: "300" does not match "0300".
  std::string Cus_width;
  std::string Cus_height;
};
// No entry is marked to be omitted, so a cached deal carries all nine keys, including empty texts
// and zeros.
SSP_RECORD(DealsDetails, SSP_FIELD(Dealid), SSP_FIELD(Dealid_token), SSP_FIELD(Auction_type), SSP_FIELD(Floor_price),
           SSP_FIELD(Zones), SSP_FIELD(Adsize), SSP_FIELD(Whitelist), SSP_FIELD(Cus_width), SSP_FIELD(Cus_height))

// One demand partner of kp_ad_exchange. SeconBidBuffer has no column and
// stays 0; the second-price buffer travels on the exchange's zone record.
struct ExchangeDetails {
  int64_t Exchange_id = 0;
  std::string Exchange_name;
  std::string Open_rtb_version;
  int64_t Status = 0;
  std::string Ping_url;
  // A number here, while the request's cur key is a list of texts or null, so it has to be
  // translated and cannot be copied across.
  int64_t Auction_currency = 0;
  int64_t Auction_type = 0;
  std::string Digital_signature;
  int64_t Gzip = 0;
  double SeconBidBuffer = 0;
};
// SeconBidBuffer is listed like the rest, so the cached JSON has the key with its 0.
SSP_RECORD(ExchangeDetails, SSP_FIELD(Exchange_id), SSP_FIELD(Exchange_name), SSP_FIELD(Open_rtb_version),
           SSP_FIELD(Status), SSP_FIELD(Ping_url), SSP_FIELD(Auction_currency), SSP_FIELD(Auction_type),
           SSP_FIELD(Digital_signature), SSP_FIELD(Gzip), SSP_FIELD(SeconBidBuffer))

}  // namespace adDelivery::ads_external
