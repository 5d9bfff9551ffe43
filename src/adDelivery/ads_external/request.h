// The request to the bidder service: its records, the builders of each of its
// objects and the five assemblers that put one request together per zone.
// platform::EncodeJson of an assembled request is the text to post: every
// record here is written in field order under its own keys; a
// list that may be absent is an optional and goes out as null, a key marked
// SSP_FIELD_OMIT is dropped when its text, number or list is empty. Builders
// keep no state and change none of their inputs, so all of them are safe from
// many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adDelivery/ads_external/records.h"
#include "adDelivery/structure/structure.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/record.h"

namespace adDelivery::ads_external {

// ---- Demand-partner entries ----

struct DspObjects__ext__ads_txt {
  // A 0 here is dropped from the JSON, so a reader cannot tell a status of 0 from one that was not
  // set.
  int64_t Status = 0;
  std::string Auth_id;
  std::string Pub_id;
};
SSP_RECORD(DspObjects__ext__ads_txt, SSP_FIELD_OMIT(Status, "status"), SSP_FIELD_OMIT(Auth_id, "auth_id"),
           SSP_FIELD_OMIT(Pub_id, "pub_id"))

struct DspObjects__ext {
  DspObjects__ext__ads_txt Ads_txt;
};
// Ads_txt itself is not omitted: with nothing filled in, the partner entry still holds
// "ext":{"ads_txt":{}}.
SSP_RECORD(DspObjects__ext, SSP_FIELD_JSON(Ads_txt, "ads_txt"))

struct DspObjects__source_ext_schain_nodes {
  std::string Nodes_asi;
  std::string Nodes_sid;
  std::string Nodes_rid;
  std::string Nodes_name;
  std::string Nodes_domain;
  int64_t Nodes_hp = 0;
};
// SSP_FIELD uses the member name as the key, so these go out as Nodes_asi, Nodes_sid and so on.
// Renaming a member therefore changes the text sent to the bidder service.
SSP_RECORD(DspObjects__source_ext_schain_nodes, SSP_FIELD(Nodes_asi), SSP_FIELD(Nodes_sid),
           SSP_FIELD(Nodes_rid), SSP_FIELD(Nodes_name), SSP_FIELD(Nodes_domain), SSP_FIELD(Nodes_hp))

struct DspObjects__source_ext_schain {
  int64_t Complete = 0;
  // One node held as a plain object, not a list, so the chain written here has room for a single
  // entry.
  DspObjects__source_ext_schain_nodes Scnodes;
  std::string Scversion;
};
// The key styles differ within one record: complete is lower case, while Scnodes and Scversion go
// out with their capital. Both ends must agree on these exact spellings, so do not even them out
// on this side alone.
SSP_RECORD(DspObjects__source_ext_schain, SSP_FIELD_JSON(Complete, "complete"), SSP_FIELD(Scnodes),
           SSP_FIELD(Scversion))

struct DspObjects__source_ext {
  DspObjects__source_ext_schain Schain;
};
SSP_RECORD(DspObjects__source_ext, SSP_FIELD(Schain))

struct DspObjects__source {
  std::string Tid;
  int64_t Ts = 0;
  std::string Ds;
  DspObjects__source_ext Ext;
};
SSP_RECORD(DspObjects__source, SSP_FIELD_JSON(Tid, "tid"), SSP_FIELD_JSON(Ts, "ts"), SSP_FIELD_JSON(Ds, "ds"),
           SSP_FIELD_JSON(Ext, "ext"))

struct DspObjects {
  int64_t Id = 0;
  std::string Ver;
  std::string Ping_url;
  int64_t At = 0;
  std::optional<std::vector<std::string>> Cur;  // null unless the partner bids in dollars
  DspObjects__ext Ext;
  DspObjects__source Source;
  int64_t Gzip = 0;
  std::string Buyer_id;
  double SeconBidBuffer = 0;
};
// No key is omitted here, so each partner entry has the same ten keys whatever was filled in. Cur
// has three forms in the JSON: null when unset, [] when set but empty, and otherwise the list,
// such as ["USD"].
SSP_RECORD(DspObjects, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Ver, "ver"), SSP_FIELD_JSON(Ping_url, "ping_url"),
           SSP_FIELD_JSON(At, "at"), SSP_FIELD_JSON(Cur, "cur"), SSP_FIELD_JSON(Ext, "ext"),
           SSP_FIELD_JSON(Source, "source"), SSP_FIELD_JSON(Gzip, "gzip"), SSP_FIELD_JSON(Buyer_id, "buyer_id"),
           SSP_FIELD_JSON(SeconBidBuffer, "seconBidBuffer"))

// ---- Impressions ----

struct ImpObjects__pmp__deals {
  std::string Id;
  int64_t At = 0;
  double Bidfloor = 0;
  std::optional<std::vector<std::string>> Wseat;  // null for native impressions
};
SSP_RECORD(ImpObjects__pmp__deals, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(At, "at"),
           SSP_FIELD_JSON(Bidfloor, "bidfloor"), SSP_FIELD_JSON(Wseat, "wseat"))

struct ImpObjects__pmp {
  int64_t Private_auction = 0;
  std::optional<std::vector<ImpObjects__pmp__deals>> Deals;  // null when no deal is attached
};
// Without deals the object is {"private_auction":0,"deals":null}. An engaged but empty list would
// be written as [] instead, so leave the optional unset when nothing matched.
SSP_RECORD(ImpObjects__pmp, SSP_FIELD_JSON(Private_auction, "private_auction"), SSP_FIELD_JSON(Deals, "deals"))

struct ImpObjects__banner {
  // Height is declared before width, the other way round from video and companion ads. A banner
  // 300 wide and 250 high built by position is {250, 300, ...}, so assign by name to avoid a
  // silent swap.
  int64_t H = 0;
  int64_t W = 0;
  int64_t Pos = 0;
  std::vector<std::string> Mimes;
};
SSP_RECORD(ImpObjects__banner, SSP_FIELD_JSON(H, "h"), SSP_FIELD_JSON(W, "w"), SSP_FIELD_JSON(Pos, "pos"),
           SSP_FIELD_JSON(Mimes, "mimes"))

struct ImpObjects__video__companionad {
  std::string Id;
  int64_t W = 0;
  int64_t H = 0;
  int64_t Pos = 0;
  std::vector<int64_t> Battr;
  std::vector<int64_t> Expdir;
};
// Every key can be omitted, so an unfilled companion is still an entry of the list, written as {}.
// The audio record uses this same type through an alias: a key added here appears in audio
// companions too.
SSP_RECORD(ImpObjects__video__companionad, SSP_FIELD_OMIT(Id, "id"), SSP_FIELD_OMIT(W, "w"),
           SSP_FIELD_OMIT(H, "h"), SSP_FIELD_OMIT(Pos, "pos"), SSP_FIELD_OMIT(Battr, "battr"),
           SSP_FIELD_OMIT(Expdir, "expdir"))
using ImpObjects__audio__companionad = ImpObjects__video__companionad;

// Used both as the media object of a video impression and as the video of a native asset, so a
// change to its keys reaches both kinds of request.
struct ImpObjects__video {
  int64_t W = 0;
  int64_t H = 0;
  int64_t Pos = 0;
  int64_t Startdelay = 0;
  int64_t Minduration = 0;
  int64_t Maxduration = 0;
  int64_t Maxextended = 0;
  int64_t Minbitrate = 0;
  int64_t Maxbitrate = 0;
  std::vector<int64_t> Api;
  std::vector<int64_t> Protocols;
  std::vector<std::string> Mimes;
  int64_t Linearity = 0;
  int64_t Boxingallowed = 0;
  std::vector<int64_t> Playbackmethod;
  std::vector<int64_t> Delivery;
  std::vector<int64_t> Battr;
  std::vector<ImpObjects__video__companionad> Companionad;
  std::vector<int64_t> Companiontype;
};
// Maxbitrate, Linearity and Boxingallowed are written even at 0; the rest are dropped when empty.
// An unfilled record is thus {"maxbitrate":0,"linearity":0,"boxingallowed":0}. Changing an entry
// between SSP_FIELD_OMIT and SSP_FIELD_JSON changes what the bidder service sees for zero.
SSP_RECORD(ImpObjects__video, SSP_FIELD_OMIT(W, "w"), SSP_FIELD_OMIT(H, "h"), SSP_FIELD_OMIT(Pos, "pos"),
           SSP_FIELD_OMIT(Startdelay, "startdelay"), SSP_FIELD_OMIT(Minduration, "minduration"),
           SSP_FIELD_OMIT(Maxduration, "maxduration"), SSP_FIELD_OMIT(Maxextended, "maxextended"),
           SSP_FIELD_OMIT(Minbitrate, "minbitrate"), SSP_FIELD_JSON(Maxbitrate, "maxbitrate"),
           SSP_FIELD_OMIT(Api, "api"), SSP_FIELD_OMIT(Protocols, "protocols"), SSP_FIELD_OMIT(Mimes, "mimes"),
           SSP_FIELD_JSON(Linearity, "linearity"), SSP_FIELD_JSON(Boxingallowed, "boxingallowed"),
           SSP_FIELD_OMIT(Playbackmethod, "playbackmethod"), SSP_FIELD_OMIT(Delivery, "delivery"),
           SSP_FIELD_OMIT(Battr, "battr"), SSP_FIELD_OMIT(Companionad, "companionad"),
           SSP_FIELD_OMIT(Companiontype, "companiontype"))

struct ImpObjects__audio {
  // Audio leaves out the size, position, boxing and playback fields of video and adds sequence,
  // feed, stitched, nvol and maxseq. The two records share no base, so a key wanted in both must
  // be added twice.
  int64_t Sequence = 0;
  int64_t Feed = 0;
  int64_t Stitched = 0;
  int64_t Nvol = 0;
  int64_t Maxseq = 0;
  int64_t Startdelay = 0;
  int64_t Minduration = 0;
  int64_t Maxduration = 0;
  int64_t Maxextended = 0;
  int64_t Minbitrate = 0;
  int64_t Maxbitrate = 0;
  std::vector<int64_t> Api;
  std::vector<int64_t> Protocols;
  std::vector<std::string> Mimes;
  int64_t Linearity = 0;
  std::vector<int64_t> Delivery;
  std::vector<int64_t> Battr;
  std::vector<ImpObjects__audio__companionad> Companionad;
  std::vector<int64_t> Companiontype;
};
// Here just Maxbitrate and Linearity survive at 0, giving {"maxbitrate":0,"linearity":0} for an
// unfilled record.
SSP_RECORD(ImpObjects__audio, SSP_FIELD_OMIT(Sequence, "sequence"), SSP_FIELD_OMIT(Feed, "feed"),
           SSP_FIELD_OMIT(Stitched, "stitched"), SSP_FIELD_OMIT(Nvol, "nvol"), SSP_FIELD_OMIT(Maxseq, "maxseq"),
           SSP_FIELD_OMIT(Startdelay, "startdelay"), SSP_FIELD_OMIT(Minduration, "minduration"),
           SSP_FIELD_OMIT(Maxduration, "maxduration"), SSP_FIELD_OMIT(Maxextended, "maxextended"),
           SSP_FIELD_OMIT(Minbitrate, "minbitrate"), SSP_FIELD_JSON(Maxbitrate, "maxbitrate"),
           SSP_FIELD_OMIT(Api, "api"), SSP_FIELD_OMIT(Protocols, "protocols"), SSP_FIELD_OMIT(Mimes, "mimes"),
           SSP_FIELD_JSON(Linearity, "linearity"), SSP_FIELD_OMIT(Delivery, "delivery"),
           SSP_FIELD_OMIT(Battr, "battr"), SSP_FIELD_OMIT(Companionad, "companionad"),
           SSP_FIELD_OMIT(Companiontype, "companiontype"))

// The envelope shared by banner, video and audio impressions; Media is the
// media object of the kind, written under key.
template <class Media>
struct ImpMediaObjects {
  std::string Id;
  double Bidfloor = 0;
  ImpObjects__pmp Pmp;
  // The member has one C++ name for the three kinds; its JSON key is picked by type through
  // detail::mediaKey, as in {"id":"1","bidfloor":0.5,"pmp":{...},"video":{...}}.
  Media Object;
};
using ImpImgObjects = ImpMediaObjects<ImpObjects__banner>;
using ImpVideoObjects = ImpMediaObjects<ImpObjects__video>;
using ImpAudioObjects = ImpMediaObjects<ImpObjects__audio>;

namespace detail {
// The general case is an empty key, so a new media type compiles without a specialisation but its
// object would get "" as its key. Add one beside the three below for each new kind, ahead of its
// first use, as the language requires.
template <class Media> constexpr const char* mediaKey = "";
template <> inline constexpr const char* mediaKey<ImpObjects__banner> = "banner";
template <> inline constexpr const char* mediaKey<ImpObjects__video> = "video";
template <> inline constexpr const char* mediaKey<ImpObjects__audio> = "audio";
}  // namespace detail

// Plays the part SSP_RECORD plays for plain records, written out in full as the record is a
// template and one key depends on Media. The pointer parameter selects the overload by type and
// has no name, so no object is read through it. SspRecord_ is there for the field macros, so the
// alias must keep that name.
template <class Media>
auto recordFields(const ImpMediaObjects<Media>*) {
  using SspRecord_ = ImpMediaObjects<Media>;
  return std::make_tuple(SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Bidfloor, "bidfloor"), SSP_FIELD_JSON(Pmp, "pmp"),
                         SSP_FIELD_OMIT(Object, detail::mediaKey<Media>));
}

// ---- Native impressions ----

struct Nativeobj_title {
  int64_t Len = 0;
};
SSP_RECORD(Nativeobj_title, SSP_FIELD_JSON(Len, "len"))

struct Nativeobj_assetsTitle {
  int64_t Id = 0;
  int64_t Req = 0;
  Nativeobj_title Title;
};
SSP_RECORD(Nativeobj_assetsTitle, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Req, "req"),
           SSP_FIELD_JSON(Title, "title"))

struct Nativeobj_img {
  int64_t W = 0;
  int64_t H = 0;
  int64_t Type = 0;
};
SSP_RECORD(Nativeobj_img, SSP_FIELD_OMIT(W, "w"), SSP_FIELD_OMIT(H, "h"), SSP_FIELD_JSON(Type, "type"))

struct Nativeobj_assetsImg {
  int64_t Id = 0;
  int64_t Req = 0;
  Nativeobj_img Img;
};
// An image that is not required has no req key at all: Id 2, Req 0 and an unsized image of Type 3
// give {"id":2,"img":{"type":3}}. Title and data assets write "req":0 instead.
SSP_RECORD(Nativeobj_assetsImg, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_OMIT(Req, "req"), SSP_FIELD_JSON(Img, "img"))

struct Nativeobj_assetsVideo {
  // This asset has no Req member, so unlike the other three kinds it cannot mark itself as
  // required.
  int64_t Id = 0;
  ImpObjects__video Video;
};
SSP_RECORD(Nativeobj_assetsVideo, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Video, "video"))

struct Nativeobj_data {
  int64_t Type = 0;
  int64_t Len = 0;
};
SSP_RECORD(Nativeobj_data, SSP_FIELD_JSON(Type, "type"), SSP_FIELD_OMIT(Len, "len"))

struct Nativeobj_assetsData {
  int64_t Id = 0;
  int64_t Req = 0;
  Nativeobj_data Data;
};
SSP_RECORD(Nativeobj_assetsData, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Req, "req"), SSP_FIELD_JSON(Data, "data"))

using NativeAsset = std::variant<Nativeobj_assetsTitle, Nativeobj_assetsImg, Nativeobj_assetsVideo, Nativeobj_assetsData>;

// Holds any mix of the four asset kinds. They share an id key and differ in their title, img,
// video or data key, so a new kind needs its own record and a place in the NativeAsset variant.
// Setting an empty list would write [] where unset writes null.
struct NativeRequests {
  std::optional<std::vector<NativeAsset>> Assets;  // null when no asset was asked for
};
SSP_RECORD(NativeRequests, SSP_FIELD_JSON(Assets, "assets"))

struct Nativeobj_details {
  NativeRequests Request;
};
SSP_RECORD(Nativeobj_details, SSP_FIELD_JSON(Request, "request"))

struct ImpNativeObjects {
  std::string Id;
  double Bidfloor = 0;
  ImpObjects__pmp Pmp;
  Nativeobj_details Native;
};
// A record of its own and not an ImpMediaObjects, with one difference in the envelope: an empty Id
// drops the key here, while the banner, video and audio impressions write "id":"".
SSP_RECORD(ImpNativeObjects, SSP_FIELD_OMIT(Id, "id"), SSP_FIELD_JSON(Bidfloor, "bidfloor"),
           SSP_FIELD_JSON(Pmp, "pmp"), SSP_FIELD_JSON(Native, "native"))

// ---- Site, app, device, user, regs and restrictions ----

struct SiteObjects__inventory_pub {
  // Id and Name are left empty by GetSiteObj and GetAppObj, which fill just Cat and Domain. This
  // is a different record from SiteObjects__pub, which has no categories and sits under pub beside
  // the inventory.
  std::string Id;
  std::string Name;
  std::vector<std::string> Cat;
  std::string Domain;
};
SSP_RECORD(SiteObjects__inventory_pub, SSP_FIELD_OMIT(Id, "id"), SSP_FIELD_OMIT(Name, "name"),
           SSP_FIELD_OMIT(Cat, "cat"), SSP_FIELD_OMIT(Domain, "domain"))

struct SiteObjects__inventory {
  std::string Name;
  std::string Domain;
  std::vector<std::string> Cat;
  std::vector<std::string> Sectioncat;
  std::vector<std::string> Pagecat;
  int64_t Privacypolicy = 0;
  std::string Keywords;
  SiteObjects__inventory_pub Publisher;
};
// Publisher is the one entry that stays when empty, so an unfilled inventory is written as
// {"publisher":{}}.
SSP_RECORD(SiteObjects__inventory, SSP_FIELD_OMIT(Name, "name"), SSP_FIELD_OMIT(Domain, "domain"),
           SSP_FIELD_OMIT(Cat, "cat"), SSP_FIELD_OMIT(Sectioncat, "sectioncat"), SSP_FIELD_OMIT(Pagecat, "pagecat"),
           SSP_FIELD_OMIT(Privacypolicy, "privacypolicy"), SSP_FIELD_OMIT(Keywords, "keywords"),
           SSP_FIELD_JSON(Publisher, "publisher"))

struct SiteObjects {
  // GetSiteObj puts the zone's number here in decimal, so two zones on one domain have different
  // site ids.
  std::string Id;
  std::string Name;
  std::string Domain;
  std::string Page;
  std::optional<std::vector<std::string>> Pagecat;  // null in the site object of an app request
  // GetSiteObj leaves this empty; it has to be set from the publisher record before encoding, or
  // the key goes out as {}.
  SiteObjects__pub Pub;
  SiteObjects__inventory Inventory;
};
SSP_RECORD(SiteObjects, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Name, "name"), SSP_FIELD_JSON(Domain, "domain"),
           SSP_FIELD_JSON(Page, "page"), SSP_FIELD_JSON(Pagecat, "pagecat"), SSP_FIELD_JSON(Pub, "pub"),
           SSP_FIELD_JSON(Inventory, "inventory"))

struct AppObject {
  std::string Bundle;
  std::string Storeurl;
  int64_t Paid = 0;
  SiteObjects__pub Pub;
  SiteObjects__inventory Inventory;
};
SSP_RECORD(AppObject, SSP_FIELD_OMIT(Bundle, "bundle"), SSP_FIELD_OMIT(Storeurl, "storeurl"),
           SSP_FIELD_OMIT(Paid, "paid"), SSP_FIELD_JSON(Pub, "pub"), SSP_FIELD_JSON(Inventory, "inventory"))

struct DeviceObjects__geo {
  int64_t Type = 0;
  double Lat = 0;
  double Lon = 0;
  std::string Country;
  std::string City;
  int64_t Utcoffset = 0;
};
// Lat and Lon are written even at 0, the value GetGeoObj uses for a coordinate it cannot read, so
// 0 can also mean "unknown".
SSP_RECORD(DeviceObjects__geo, SSP_FIELD_JSON(Type, "type"), SSP_FIELD_JSON(Lat, "lat"), SSP_FIELD_JSON(Lon, "lon"),
           SSP_FIELD_JSON(Country, "country"), SSP_FIELD_JSON(City, "city"), SSP_FIELD_JSON(Utcoffset, "utcoffset"))

struct DeviceObjects {
  int64_t Type = 0;
  std::string Ifa;
  std::string Ip;
  std::string Ua;
  std::string Make;
  std::string Model;
  // GetDeviceObj gives 1, 3, 5 or 7 for a recognised type name and 2 for the rest; 0 is left when
  // do-not-track stops it early.
  int64_t Devicetype = 0;
  std::string Hwv;
  std::string Os;
  std::string Osv;
  std::string Mccmnc;
  DeviceObjects__geo Geo;
};
// No entry is omitted, so under do-not-track the keys are all there with empty texts and zeros.
// Type, Ifa, Hwv and Mccmnc are not set by GetDeviceObj in either case.
SSP_RECORD(DeviceObjects, SSP_FIELD_JSON(Type, "type"), SSP_FIELD_JSON(Ifa, "ifa"), SSP_FIELD_JSON(Ip, "ip"),
           SSP_FIELD_JSON(Ua, "ua"), SSP_FIELD_JSON(Make, "make"), SSP_FIELD_JSON(Model, "model"),
           SSP_FIELD_JSON(Devicetype, "devicetype"), SSP_FIELD_JSON(Hwv, "hwv"), SSP_FIELD_JSON(Os, "os"),
           SSP_FIELD_JSON(Osv, "osv"), SSP_FIELD_JSON(Mccmnc, "mccmnc"), SSP_FIELD_JSON(Geo, "geo"))

struct Segments {
  // "1" for the zone's configured segment, else the pixel_id of the sync_url cookie, which is
  // empty when the cookie lacks it.
  std::string Id;
  std::string Name;
  std::string Value;
};
SSP_RECORD(Segments, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Name, "name"), SSP_FIELD_JSON(Value, "value"))

struct UserObjects__data {
  // The cookie's user_id; empty when the segment comes from the zone, so id is then sent as "".
  std::string Id;
  std::string Name;
  std::vector<Segments> Segment;
};
SSP_RECORD(UserObjects__data, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Name, "name"),
           SSP_FIELD_JSON(Segment, "segment"))

struct UserObjects__ext_cps {
  std::vector<int64_t> Consented_providers;
};
SSP_RECORD(UserObjects__ext_cps, SSP_FIELD_JSON(Consented_providers, "consented_providers"))

struct UserObjects__ext {
  std::optional<std::vector<UserObjects__ext_cps>> Consented_providers_settings;  // never filled
};
SSP_RECORD(UserObjects__ext, SSP_FIELD_JSON(Consented_providers_settings, "consented_providers_settings"))

struct UserObjects {
  // Id and Consent are not set by GetUserObj and go out as "" unless a caller fills them. The
  // visitor's cookie id travels in Buyeruid.
  std::string Id;
  std::string Consent;
  std::string Buyeruid;
  int64_t Yob = 0;
  std::string Gender;
  std::vector<UserObjects__data> Data;
  UserObjects__ext Ext;
};
SSP_RECORD(UserObjects, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Consent, "consent"),
           SSP_FIELD_JSON(Buyeruid, "buyeruid"), SSP_FIELD_JSON(Yob, "yob"), SSP_FIELD_JSON(Gender, "gender"),
           SSP_FIELD_JSON(Data, "data"), SSP_FIELD_JSON(Ext, "ext"))

struct RegsObjects {
  int64_t Coppa = 0;
  int64_t Gdpr = 0;
  std::string Ccpa;
};
// All three flags are written even when 0 or empty. Restrictions has its own gdpr and ccpa keys,
// but there an empty value drops them.
SSP_RECORD(RegsObjects, SSP_FIELD_JSON(Coppa, "coppa"), SSP_FIELD_JSON(Gdpr, "gdpr"), SSP_FIELD_JSON(Ccpa, "ccpa"))

struct Restrictions {
  int64_t Test = 0;
  std::vector<std::string> Badv;
  std::vector<std::string> Bapp;
  std::vector<std::string> Bcat;
  int64_t Secure = 0;
  // GetRestriObj leaves this and Ccpa at their defaults, so neither key appears unless a caller
  // sets them.
  int64_t Gdpr = 0;
  std::string Ccpa;
};
// Test is the one key that stays at 0, so restrictions without any rule are written as {"test":0}.
SSP_RECORD(Restrictions, SSP_FIELD_JSON(Test, "test"), SSP_FIELD_OMIT(Badv, "badv"), SSP_FIELD_OMIT(Bapp, "bapp"),
           SSP_FIELD_OMIT(Bcat, "bcat"), SSP_FIELD_OMIT(Secure, "secure"), SSP_FIELD_OMIT(Gdpr, "gdpr"),
           SSP_FIELD_OMIT(Ccpa, "ccpa"))

// ---- The requests ----

// The banner request: "restrictions" goes last.
struct SspRequestImg {
  std::string Id;
  int64_t Tmax = 0;
  std::vector<DspObjects> Dsp;
  std::vector<ImpImgObjects> Imp;
  // Site and App are plain members and not optionals, so both keys are in each request, whichever
  // of the two describes the zone.
  SiteObjects Site;
  AppObject App;
  DeviceObjects Device;
  UserObjects User;
  RegsObjects Regs;
  Restrictions Restri;
};
// The entries decide the order of the JSON, so a member moved above must be moved here too to keep
// the two in step. Dsp and Imp lose their keys when empty; the other objects are written even if
// unfilled.
SSP_RECORD(SspRequestImg, SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Tmax, "tmax"), SSP_FIELD_OMIT(Dsp, "dsp"),
           SSP_FIELD_OMIT(Imp, "imp"), SSP_FIELD_JSON(Site, "site"), SSP_FIELD_JSON(App, "app"),
           SSP_FIELD_JSON(Device, "device"), SSP_FIELD_JSON(User, "user"), SSP_FIELD_JSON(Regs, "regs"),
           SSP_FIELD_JSON(Restri, "restrictions"))

// The video, audio and native requests: "restrictions" goes third.
template <class ImpT>
struct SspRequestMedia {
  std::string Id;
  int64_t Tmax = 0;
  Restrictions Restri;
  std::vector<DspObjects> Dsp;
  std::vector<ImpT> Imp;
  SiteObjects Site;
  AppObject App;
  DeviceObjects Device;
  UserObjects User;
  RegsObjects Regs;
};
using SspRequestVideo = SspRequestMedia<ImpVideoObjects>;
using SspRequestAudio = SspRequestMedia<ImpAudioObjects>;
using SspRequestNative = SspRequestMedia<ImpNativeObjects>;

// Written out in full for the same reason as the overload for ImpMediaObjects: the record is a
// template. One definition serves video, audio and native, whose impressions bring their own
// recordFields through ImpT.
template <class ImpT>
auto recordFields(const SspRequestMedia<ImpT>*) {
  using SspRecord_ = SspRequestMedia<ImpT>;
  return std::make_tuple(SSP_FIELD_JSON(Id, "id"), SSP_FIELD_JSON(Tmax, "tmax"), SSP_FIELD_JSON(Restri, "restrictions"),
                         SSP_FIELD_OMIT(Dsp, "dsp"), SSP_FIELD_OMIT(Imp, "imp"), SSP_FIELD_JSON(Site, "site"),
                         SSP_FIELD_JSON(App, "app"), SSP_FIELD_JSON(Device, "device"), SSP_FIELD_JSON(User, "user"),
                         SSP_FIELD_JSON(Regs, "regs"));
}

// ---- Builders ----

// The request id: the clock in whole milliseconds since the Unix epoch, in decimal.
std::string GetId();
// One entry per demand partner, in the order of buyer_details.
std::vector<DspObjects> GetDspObj(const structure::OutputData& outputData, std::string_view rid,
                                  const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                  const std::vector<ExchangeDetails>& buyer_details,
                                  const SiteObjects__pub& pub_details);

// The comma-separated integers of A; an item that is no whole number reads as 0.
std::vector<int64_t> StringToIntArr(std::string_view A);
// The one banner impression of the zone.
std::vector<ImpImgObjects> GetImpImgObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                        const std::vector<DealsDetails>& deals);
// The one video impression; protocal 0 asks for every video protocol.
std::vector<ImpVideoObjects> GetImpVidObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                          const std::vector<DealsDetails>& deals, int64_t protocal);
// The one audio impression; protocal 0 asks for every audio protocol.
std::vector<ImpAudioObjects> GetImpAudObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                          const std::vector<DealsDetails>& deals, int64_t protocal);
// The one native image impression, from the zone's native settings.
std::vector<ImpNativeObjects> GetImpNativeObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                              const std::vector<DealsDetails>& deals);
// The one native video impression, from the zone's native and video settings.
std::vector<ImpNativeObjects> GetVideoNativeObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                                const std::vector<DealsDetails>& deals);

// The site object without its publisher.
SiteObjects GetSiteObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                       const structure::GlobalVariables& glob);
// The app object without its publisher.
AppObject GetAppObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                    const structure::GlobalVariables& glob);
// The device object without its geo object; empty but for constants under do-not-track.
DeviceObjects GetDeviceObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                           const structure::GlobalVariables& glob);
// The visitor's location.
DeviceObjects__geo GetGeoObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                             const structure::GlobalVariables& glob);
// The user object with its one data segment; r (may be null) gives the sync_url cookie.
UserObjects GetUserObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                       const structure::GlobalVariables& glob, const platform::HttpRequest* r);
// The privacy flags.
RegsObjects GetRegObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                      const structure::GlobalVariables& glob);
// The zone's blocking rules.
Restrictions GetRestriObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                          const structure::GlobalVariables& glob);

// ---- Assemblers ----
// Each builds the whole request for one zone from the same inputs; zn is the
// exchange's copy of the zone carrying the admin buffer in SeconBidBuffer.
template <class Request>
using Assembler = Request(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                          const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                          const std::vector<DealsDetails>& matchedDeals,
                          const std::vector<ExchangeDetails>& buyer_details,
                          const structure::GlobalVariables& GrobalVariables);

// The banner request.
Assembler<SspRequestImg> GenerateImgObjects;
// The video request (video tags and outstream zones).
Assembler<SspRequestVideo> GenerateVideoAudioObjects;
// The audio request.
Assembler<SspRequestAudio> GenerateAudioObjects;
// The native image request.
Assembler<SspRequestNative> GenerateNativeImageObjects;
// The native video request.
Assembler<SspRequestNative> GenerateNativeVideoObjects;

}  // namespace adDelivery::ads_external
