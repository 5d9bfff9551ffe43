/*
 * Checks how a bid request is assembled from the zone, its exchange settings, publisher, deals,
 * buyers and visitor data. The Generate functions are compared as whole JSON texts, one for each
 * kind of ad, and the Get functions behind them are then tested piece by piece with tables of edge
 * cases. Inputs supplies one filled set of arguments that a test alters before the call. Request
 * ids and timestamps change from run to run, so pinClock checks them and puts fixed values in
 * their place before the comparison. The HTTP request matters for its vast parameter and its
 * cookies.
 */
#include "adDelivery/ads_external/request.h"
#include "support/captured.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace {

using namespace adDelivery::ads_external;
using adDelivery::structure::GlobalVariables;
using adDelivery::structure::OutputData;
using adDelivery::structure::ZoneDetails;

// A PHP-serialised array of text keys; a value beginning "i:" is written as a PHP integer.
std::string php(const std::vector<std::pair<std::string, std::string>>& members) {
  // The length prefixes count bytes, as PHP's format requires. For example, app_type with "i:3"
  // becomes a:1:{s:8:"app_type";i:3;}, while the plain value "3" becomes s:1:"3";.
  std::string out = "a:" + std::to_string(members.size()) + ":{";
  auto text = [](const std::string& s) { return "s:" + std::to_string(s.size()) + ":\"" + s + "\";"; };
  for (const auto& [k, v] : members) out += text(k) + (v.rfind("i:", 0) == 0 ? v + ";" : text(v));
  return out + "}";
}

template <class T>
std::string json(const T& v) {
  // A value that cannot be encoded turns into a text that matches no expected JSON, so the
  // comparison fails instead of reading an empty optional.
  return platform::EncodeJson(v).value_or("<not encodable>");
}

platform::HttpRequest httpRequest(std::string query, std::string cookies) {
  platform::HttpRequest r;
  r.method = "GET";
  r.raw_query = std::move(query);
  // No cookies means no Cookie header at all, not an empty one.
  if (!cookies.empty()) r.headers.push_back({"Cookie", std::move(cookies)});
  return r;
}

// The fixed inputs of every request below.
struct Inputs {
  // Carries a cookie for buyer 17 but none for buyer 18, so the expected entries show one filled
  // and one empty buyer_id.
  platform::HttpRequest http = httpRequest("vast=vast4_1_wrapper", "DSP_COOK17=b17; DSP_COOK=v1");
  OutputData out;
  ZoneDetails zn;
  AdExchangeZone x;
  SiteObjects__pub pub{"12", "Pub", "pub.example"};
  std::vector<DealsDetails> deals;
  std::vector<ExchangeDetails> buyers;
  GlobalVariables glob;

  Inputs() {
    // Points into this same object. A copied Inputs would still refer to the http of the one it
    // was copied from, so each test constructs its own.
    out.R = &http;
    out.Tag_type = "iframe";
    zn.Zoneid = 55;
    zn.Affiliateid = 12;
    zn.Width = 300;
    zn.Height = 250;
    // One of the two inventory types that attach deals; with 1 or 4 the deal below would not
    // appear in the request.
    zn.Inv_type = 2;
    zn.Delivery = "0";
    // The integer app_type 3 selects the publisher's domain for the supply chain, and the other
    // three members feed the app object.
    zn.Comments = php({{"app_type", "i:3"}, {"app_url", "https://store/app"}, {"bundle_id", "com.app"},
                       {"app_version", "3"}});
    zn.SeconBidBuffer = 0.15;
    x.Zoneid = 55;
    x.Req_tmax = 300;
    x.Req_badv = "bad.example";
    x.Req_bcat = "IAB25,IAB26";
    x.Imp_bidfloor = 0.5;
    x.Imp_secure = 1;
    x.Ban_mimes = "image/png,image/gif";
    x.Vid_width = 640;
    x.Vid_height = 360;
    x.Vid_pos = 1;
    x.Vid_min = 5;
    x.Vid_max = 30;
    x.Vid_minbit = 300;
    x.Vid_api = "1,2";
    x.Vid_play = "1";
    x.Vid_comptype = "1";
    x.Vid_del = 2;
    x.Vid_box = 1;
    x.Vid_mimes = "video/mp4";
    x.Vid_comp_width = 300;
    x.Vid_comp_height = 250;
    x.Site_cat = "IAB1";
    x.Site_page = "IAB1-1";
    x.Site_key = "news";
    x.Site_privacy = 1;
    x.Pub_cat = "IAB3";
    x.Pub_domain = "pub.example";
    x.User_yob = 1990;
    x.User_gender = "F";
    x.Seg_name = "sports";
    x.Seg_value = "5";
    x.Gdpr = 1;
    x.Ccpa = "1YNN";
    // Asks for a title, both images, and two data assets of which one has a length. Width is an
    // integer and height a string, and both must reach the request as numbers.
    x.Native_objects = php({{"ad_title", "on"}, {"adtitle_length", "i:25"}, {"nativeimgs", "icon,main"},
                            {"img_width", "i:1200"}, {"img_height", "627"},
                            {"data_objects", "kp_data_sponsored,kp_data_desc"}, {"desc_length", "i:90"}});
    DealsDetails deal;
    deal.Dealid_token = "D1";
    deal.Auction_type = 1;
    deal.Floor_price = 1.25;
    deal.Whitelist = "5,7";
    deals = {deal};
    // The two buyers differ in each setting that is translated: version "5" gives 3.0 and "2"
    // gives 2.5, and currency 0 gives USD while 1 gives null.
    ExchangeDetails b1;
    b1.Exchange_id = 17;
    b1.Open_rtb_version = "5";
    b1.Ping_url = "https://b1/bid";
    b1.Auction_type = 2;
    b1.Digital_signature = "sig";
    b1.Gzip = 1;
    ExchangeDetails b2;
    b2.Exchange_id = 18;
    b2.Open_rtb_version = "2";
    b2.Ping_url = "https://b2/bid";
    b2.Auction_currency = 1;
    b2.Auction_type = 1;
    buyers = {b1, b2};
    glob.Ip_address = "203.0.113.9";
    glob.Useragent = "UA/1";
    glob.DeviceName = "Apple";
    glob.DeviceModel = "iPhone";
    glob.DeviceType = "Phone";
    glob.Os = "iOS";
    glob.Osv = "17.1";
    glob.Latitude = "48.85";
    glob.Longitude = "2.35";
    glob.Country_code = "FRA";
    glob.City = "Paris";
    glob.Cookieid = "v1";
    glob.DomainName = "www.site.example";
    glob.PageURL = "https://www.site.example/a?b=1&c=<x>";
  }
};

// The clock readings of a request, pinned so that its JSON can be compared.
template <class Request>
Request pinClock(Request r) {
  EXPECT_FALSE(r.Id.empty());
  for (DspObjects& d : r.Dsp) {
    EXPECT_GT(d.Source.Ts, 0);
    // The chain stays blank when the publisher comments give no app_type, so an empty Nodes_rid is
    // let through and left empty.
    if (!d.Source.Ext.Schain.Scnodes.Nodes_rid.empty()) {
      EXPECT_EQ(d.Source.Ext.Schain.Scnodes.Nodes_rid, r.Id);
      d.Source.Ext.Schain.Scnodes.Nodes_rid = "RID";
    }
    d.Source.Ts = 1;
  }
  r.Id = "RID";
  return r;
}

// Expected entries for buyers 17 and 18 in that order, with the id and time as pinClock leaves
// them.
const std::string dspJson =
    "[{\"id\":17,\"ver\":\"3.0\",\"ping_url\":\"https://b1/bid\",\"at\":2,\"cur\":[\"USD\"],"
    "\"ext\":{\"ads_txt\":{\"status\":1,\"auth_id\":\"95028\",\"pub_id\":\"12\"}},"
    "\"source\":{\"tid\":\"\",\"ts\":1,\"ds\":\"sig\",\"ext\":{\"Schain\":{\"complete\":1,\"Scnodes\":{"
    "\"Nodes_asi\":\"pub.example\",\"Nodes_sid\":\"12\",\"Nodes_rid\":\"RID\",\"Nodes_name\":\"\","
    "\"Nodes_domain\":\"\",\"Nodes_hp\":1},\"Scversion\":\"1.0\"}}},\"gzip\":1,\"buyer_id\":\"b17\","
    "\"seconBidBuffer\":0.15},"
    "{\"id\":18,\"ver\":\"2.5\",\"ping_url\":\"https://b2/bid\",\"at\":1,\"cur\":null,"
    "\"ext\":{\"ads_txt\":{\"status\":1,\"auth_id\":\"95028\",\"pub_id\":\"12\"}},"
    "\"source\":{\"tid\":\"\",\"ts\":1,\"ds\":\"\",\"ext\":{\"Schain\":{\"complete\":1,\"Scnodes\":{"
    "\"Nodes_asi\":\"pub.example\",\"Nodes_sid\":\"12\",\"Nodes_rid\":\"RID\",\"Nodes_name\":\"\","
    "\"Nodes_domain\":\"\",\"Nodes_hp\":1},\"Scversion\":\"1.0\"}}},\"gzip\":0,\"buyer_id\":\"\","
    "\"seconBidBuffer\":0.15}]";
// Shared by the site and app objects, since both describe the inventory from the same zone
// settings.
const std::string inventoryJson =
    "{\"cat\":[\"IAB1\"],\"sectioncat\":[\"\"],\"pagecat\":[\"IAB1-1\"],\"privacypolicy\":1,"
    "\"keywords\":\"news\",\"publisher\":{\"cat\":[\"IAB3\"],\"domain\":\"pub.example\"}}";
const std::string siteJson =
    "{\"id\":\"55\",\"name\":\"www.site.example\",\"domain\":\"pub.example\","
    "\"page\":\"https://www.site.example/a?b=1\\u0026c=\\u003cx\\u003e\",\"pagecat\":[\"IAB1-1\"],"
    "\"pub\":{\"id\":\"12\",\"name\":\"Pub\",\"domain\":\"pub.example\"},\"inventory\":" +
    inventoryJson + "}";
// What a web request carries as its app. The key is always written, with its empty members left
// out, so a buyer finds both site and app in each request.
const std::string emptyAppJson = "{\"pub\":{},\"inventory\":{\"publisher\":{}}}";
const std::string deviceJson =
    "{\"type\":0,\"ifa\":\"\",\"ip\":\"203.0.113.9\",\"ua\":\"UA/1\",\"make\":\"Apple\",\"model\":\"iPhone\","
    "\"devicetype\":1,\"hwv\":\"\",\"os\":\"iOS\",\"osv\":\"17.1\",\"mccmnc\":\"\",\"geo\":{\"type\":1,"
    "\"lat\":48.85,\"lon\":2.35,\"country\":\"FRA\",\"city\":\"Paris\",\"utcoffset\":0}}";
// The segment comes from the zone's Seg_name and Seg_value because the cookies of Inputs hold no
// sync_url. The buyeruid is the visitor's Cookieid and not a buyer's own cookie.
const std::string userJson =
    "{\"id\":\"\",\"consent\":\"\",\"buyeruid\":\"v1\",\"yob\":1990,\"gender\":\"F\",\"data\":[{\"id\":\"\","
    "\"name\":\"\",\"segment\":[{\"id\":\"1\",\"name\":\"sports\",\"value\":\"5\"}]}],"
    "\"ext\":{\"consented_providers_settings\":null}}";
const std::string regsJson = "{\"coppa\":1,\"gdpr\":1,\"ccpa\":\"1YNN\"}";
const std::string restrictionsJson =
    "{\"test\":0,\"badv\":[\"bad.example\"],\"bapp\":[\"\"],\"bcat\":[\"IAB25\",\"IAB26\"],\"secure\":1}";
const std::string pmpJson =
    "\"pmp\":{\"private_auction\":1,\"deals\":[{\"id\":\"D1\",\"at\":1,\"bidfloor\":1.25,"
    "\"wseat\":[\"5\",\"7\"]}]}";
const std::string companionJson = "\"companionad\":[{\"id\":\"1\",\"w\":300,\"h\":250}],\"companiontype\":[1]";

// Compares the complete text for each kind of ad, so a change to any field, its order or its
// omission shows up here. The parts common to all kinds are composed once, and each case supplies
// just its impression.
TEST(RequestAssembly, GoldenRequestOfEachKind) {
  const Inputs in;
  const std::string head = "{\"id\":\"RID\",\"tmax\":300,";
  const std::string tail = "\"site\":" + siteJson + ",\"app\":" + emptyAppJson + ",\"device\":" + deviceJson +
                           ",\"user\":" + userJson + ",\"regs\":" + regsJson;
  // Banner requests put "restrictions" last, the others third.
  const auto banner = [&](const std::string& imp) {
    return head + "\"dsp\":" + dspJson + ",\"imp\":[" + imp + "]," + tail + ",\"restrictions\":" +
           restrictionsJson + "}";
  };
  const auto media = [&](const std::string& imp) {
    return head + "\"restrictions\":" + restrictionsJson + ",\"dsp\":" + dspJson + ",\"imp\":[" + imp + "]," +
           tail + "}";
  };
  const std::string envelope = "{\"id\":\"1\",\"bidfloor\":0.5,";
  struct Case {
    // The kinds return different request types, so each case wraps its call and encoding in a
    // function that yields text.
    const char* kind;
    std::function<std::string()> build;
    std::string want;
  };
  const Case cases[] = {
      {"image",
       [&] { return json(pinClock(GenerateImgObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob))); },
       banner(envelope + pmpJson +
              ",\"banner\":{\"h\":250,\"w\":300,\"pos\":0,\"mimes\":[\"image/png\",\"image/gif\"]}}")},
      {"video",
       [&] {
         // Builds its own Inputs because the shared one is const. The video tag makes the vast
         // parameter count, and vast4_1_wrapper becomes protocol 12; delivery "6" gives linearity
         // 1.
         Inputs v;
         v.out.Tag_type = "video";
         v.zn.Delivery = "6";
         return json(pinClock(GenerateVideoAudioObjects(v.out, v.zn, v.x, v.pub, v.deals, v.buyers, v.glob)));
       },
       media(envelope + pmpJson +
             ",\"video\":{\"w\":640,\"h\":360,\"pos\":1,\"minduration\":5,\"maxduration\":30,\"minbitrate\":300,"
             "\"maxbitrate\":0,\"api\":[1,2],\"protocols\":[12],\"mimes\":[\"video/mp4\"],\"linearity\":1,"
             "\"boxingallowed\":1,\"playbackmethod\":[1],\"delivery\":[2],\"battr\":[0]," +
             companionJson + "}}")},
      {"audio",
       [&] {
         Inputs a;
         a.out.Tag_type = "audio";
         // Assigning to http keeps out.R valid, as it points to the member and not to its old
         // contents. The cookie for buyer 17 is repeated so that the same dspJson still applies.
         a.http = httpRequest("vast=daast_1", "DSP_COOK17=b17");
         return json(pinClock(GenerateAudioObjects(a.out, a.zn, a.x, a.pub, a.deals, a.buyers, a.glob)));
       },
       media(envelope + pmpJson +
             ",\"audio\":{\"feed\":1,\"minduration\":5,\"maxduration\":30,\"minbitrate\":300,\"maxbitrate\":0,"
             "\"api\":[1,2],\"protocols\":[9],\"mimes\":[\"audio/aac\",\"audio/mp4\",\"audio/mpeg\"],"
             "\"linearity\":0,\"delivery\":[2],\"battr\":[0]," +
             companionJson + "}}")},
      {"native image",
       [&] {
         return json(
             pinClock(GenerateNativeImageObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob)));
       },
       media(envelope +
             "\"pmp\":{\"private_auction\":1,\"deals\":[{\"id\":\"D1\",\"at\":1,\"bidfloor\":1.25,\"wseat\":null}]},"
             "\"native\":{\"request\":{\"assets\":[{\"id\":1,\"req\":0,\"title\":{\"len\":25}},"
             "{\"id\":2,\"img\":{\"type\":1}},{\"id\":3,\"img\":{\"w\":1200,\"h\":627,\"type\":3}},"
             "{\"id\":4,\"req\":0,\"data\":{\"type\":1}},{\"id\":5,\"req\":0,\"data\":{\"type\":2,\"len\":90}}]}}}")},
      {"native video",
       [&] {
         return json(
             pinClock(GenerateNativeVideoObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob)));
       },
       media(envelope +
             "\"pmp\":{\"private_auction\":0,\"deals\":null},"
             "\"native\":{\"request\":{\"assets\":[{\"id\":1,\"req\":0,\"title\":{\"len\":25}},"
             "{\"id\":2,\"img\":{\"type\":1}},{\"id\":3,\"video\":{\"pos\":1,\"minduration\":5,\"maxduration\":30,"
             "\"minbitrate\":300,\"maxbitrate\":0,\"api\":[1,2],\"protocols\":[1,2,3,4,5,6,7,8,9,10,11,12],"
             "\"mimes\":[\"video/mp4\"],\"linearity\":1,\"boxingallowed\":0}},"
             "{\"id\":4,\"req\":0,\"data\":{\"type\":1}},{\"id\":5,\"req\":0,\"data\":{\"type\":2,\"len\":90}}]}}}")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.build(), c.want) << c.kind;
}

// The tag type "sdk" fills the app object and leaves the site at its defaults; other tag types do
// the reverse. The unused object stays in the JSON in its empty form.
TEST(RequestAssembly, SiteForWebTagsAppForTheSdkTag) {
  Inputs in;
  in.out.Tag_type = "sdk";
  const SspRequestImg app = GenerateImgObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob);
  EXPECT_EQ(json(app.App),
            "{\"bundle\":\"com.app\",\"storeurl\":\"https://store/app\",\"paid\":3,"
            "\"pub\":{\"id\":\"12\",\"name\":\"Pub\",\"domain\":\"pub.example\"},\"inventory\":" +
                inventoryJson + "}");
  EXPECT_EQ(json(app.Site),
            "{\"id\":\"\",\"name\":\"\",\"domain\":\"\",\"page\":\"\",\"pagecat\":null,\"pub\":{},"
            "\"inventory\":{\"publisher\":{}}}");
  // Only the exact tag type picks the app object.
  in.out.Tag_type = "SDK";
  // In upper case the tag counts as a web tag, because the comparison is case-sensitive.
  const SspRequestImg site = GenerateImgObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob);
  EXPECT_EQ(site.Site.Id, "55");
  EXPECT_EQ(json(site.App), emptyAppJson);
}

// With no buyers the dsp key is left out instead of being written as an empty list. A null R must
// be accepted too, even for a video tag, which would otherwise read its vast parameter.
TEST(RequestAssembly, NoPartnersNoDspKeyAndTheRequestNeedsNoHttpRequest) {
  Inputs in;
  in.buyers.clear();
  in.out.R = nullptr;
  const std::string text =
      json(GenerateVideoAudioObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob));
  EXPECT_EQ(text.find("\"dsp\""), std::string::npos);
  EXPECT_NE(text.find("\"restrictions\":{\"test\":0,"), std::string::npos);
}

// The parameter must match a known name exactly and in lower case, and the first of two vast
// parameters wins. The video assembly heeds it for the tag "video", ignores it for "outstream",
// and uses 9 for "audio" whatever it says. The audio assembly keeps just the codes 9 to 12 in
// these rows, so vast3 gives it none.
TEST(RequestAssembly, ProtocolCodeFromTheVastParameter) {
  struct Case {
    const char* tag;
    const char* query;
    int64_t video;  // the code of the video assembly
    int64_t audio;  // the code of the audio assembly
  };
  const Case cases[] = {
      {"video", "vast=vast4_1_wrapper", 12, 12}, {"video", "vast=vast1", 1, 0},
      {"video", "vast=vast3_wrapper", 6, 0},     {"video", "vast=vast4", 7, 0},
      {"video", "vast=VAST3", 0, 0},             {"video", "vast=vast3+", 0, 0},
      {"video", "", 0, 0},                       {"video", "vast=daast_1_wapper", 10, 10},
      {"video", "vast=daast_1_wrapper", 0, 0},   {"video", "vast=vast2&vast=vast3", 2, 0},
      {"outstream", "vast=vast3", 0, 0},         {"audio", "vast=vast3", 9, 0},
      {"audio", "vast=daast_1", 9, 9},           {"audio", "", 9, 0},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.http = httpRequest(c.query, "");
    in.out.Tag_type = c.tag;
    const auto video = GenerateVideoAudioObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob);
    const auto audio = GenerateAudioObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob);
    // Reduces the protocol list to one number for the table. An unrecognised parameter makes the
    // request list all supported protocols, so more than one entry stands for 0, "no code".
    const auto code = [](const std::vector<int64_t>& protocols) { return protocols.size() == 1 ? protocols[0] : 0; };
    EXPECT_EQ(code(video.Imp.at(0).Object.Protocols), c.video) << c.tag << " " << c.query;
    EXPECT_EQ(code(audio.Imp.at(0).Object.Protocols), c.audio) << c.tag << " " << c.query;
  }
}

TEST(DspEntries, VersionAndCurrencyTables) {
  struct Case {
    const char* version;
    int64_t currency;
    const char* ver;
    const char* cur;
  };
  // Version settings are codes and not version numbers: "4" gives 2.5 and "5" gives 3.0, while the
  // literal "2.5" is unknown and gives an empty text. Currency 0 means USD; 1 and 2 both leave the
  // list null.
  const Case cases[] = {{"1", 0, "2.5", "[\"USD\"]"}, {"4", 1, "2.5", "null"}, {"5", 0, "3.0", "[\"USD\"]"},
                        {"6", 2, "", "null"},          {"2.5", 0, "", "[\"USD\"]"}, {"", 0, "", "[\"USD\"]"}};
  for (const Case& c : cases) {
    Inputs in;
    // Keeps just the first buyer, so each row checks a single entry.
    in.buyers.resize(1);
    in.buyers[0].Open_rtb_version = c.version;
    in.buyers[0].Auction_currency = c.currency;
    const auto dsp = GetDspObj(in.out, "7", in.zn, in.x, in.buyers, in.pub);
    ASSERT_EQ(dsp.size(), 1u);
    EXPECT_EQ(dsp[0].Ver, c.ver) << c.version;
    EXPECT_EQ(json(dsp[0].Cur), c.cur) << c.currency;
  }
}

// Each cookie name ends in the buyer's Exchange_id, so the order of the cookies has no effect. Of
// two cookies with the same name the first counts: buyer 17 gets "y" and not "z".
TEST(DspEntries, EachPartnerReadsItsOwnCookieAndNoPartnersGiveNoEntries) {
  Inputs in;
  in.http = httpRequest("", "DSP_COOK18=x; DSP_COOK17=y; DSP_COOK17=z; DSP_COOK=v");
  const auto dsp = GetDspObj(in.out, "7", in.zn, in.x, in.buyers, in.pub);
  ASSERT_EQ(dsp.size(), 2u);
  EXPECT_EQ(dsp[0].Buyer_id, "y");
  EXPECT_EQ(dsp[1].Buyer_id, "x");
  EXPECT_TRUE(GetDspObj(in.out, "7", in.zn, in.x, {}, in.pub).empty());
  // Without an affiliate, auth_id and pub_id both become "0", while status stays 1.
  in.zn.Affiliateid = 0;
  EXPECT_EQ(json(GetDspObj(in.out, "7", in.zn, in.x, in.buyers, in.pub)[0].Ext),
            "{\"ads_txt\":{\"status\":1,\"auth_id\":\"0\",\"pub_id\":\"0\"}}");
}

// With app_type 3 the chain names the publisher's domain and is complete when Site_page is set.
// With app_type 1 it names the app_url from the comments and is complete when the zone's App_url
// is set. A missing or null app_type, or comments that do not parse as an array, leave the whole
// chain at its zero values.
TEST(DspEntries, SupplyChainFromThePublisherComments) {
  const std::string zero =
      "{\"complete\":0,\"Scnodes\":{\"Nodes_asi\":\"\",\"Nodes_sid\":\"\",\"Nodes_rid\":\"\",\"Nodes_name\":\"\","
      "\"Nodes_domain\":\"\",\"Nodes_hp\":0},\"Scversion\":\"\"}";
  // The "7" in Nodes_rid is the request id passed to GetDspObj below, and "12" is the zone's
  // affiliate.
  const auto filled = [](int complete, const char* asi) {
    return "{\"complete\":" + std::to_string(complete) + ",\"Scnodes\":{\"Nodes_asi\":\"" + asi +
           "\",\"Nodes_sid\":\"12\",\"Nodes_rid\":\"7\",\"Nodes_name\":\"\",\"Nodes_domain\":\"\",\"Nodes_hp\":1},"
           "\"Scversion\":\"1.0\"}";
  };
  struct Case {
    std::string comments;
    const char* site_page;
    const char* app_url;
    std::string want;
  };
  // Numbers and texts are interchangeable in the comments: app_type works as 3 or "3", and an
  // integer app_url of 5 becomes the text "5".
  const Case cases[] = {
      {php({{"app_type", "i:3"}}), "", "", filled(0, "pub.example")},
      {php({{"app_type", "3"}, {"app_url", "u"}}), "IAB1", "", filled(1, "pub.example")},
      {php({{"app_type", "1"}, {"app_url", "https://store/x"}}), "", "https://a", filled(1, "https://store/x")},
      {php({{"app_type", "1"}}), "", "", filled(0, "")},
      {php({{"app_type", "i:1"}, {"app_url", "i:5"}}), "", "", filled(0, "5")},
      {php({{"app_url", "u"}}), "IAB1", "", zero},
      {"a:1:{s:8:\"app_type\";N;}", "", "", zero},
      {"a:1:{s:8:\"app_type\";i:3;", "", "", zero},
      {"s:1:\"3\";", "", "", zero},
      {"", "", "", zero},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.zn.Comments = c.comments;
    in.x.Site_page = c.site_page;
    in.x.App_url = c.app_url;
    // The chain depends on the zone and the publisher, so both buyers must receive the same one.
    for (const DspObjects& d : GetDspObj(in.out, "7", in.zn, in.x, in.buyers, in.pub)) {
      EXPECT_EQ(json(d.Source.Ext.Schain), c.want) << c.comments;
    }
  }
}

TEST(Impressions, BannerSizeAndMimes) {
  struct Case {
    const char* delivery;
    const char* mimes;
    const char* want;
  };
  // Delivery "3" gives a text ad: size 0 by 0 and text/plain, whatever Ban_mimes says. "30" shows
  // that the whole string is compared. The MIME list is split at commas without trimming, so "a,
  // b" keeps the space in " b", and an empty setting gives one empty entry.
  const Case cases[] = {
      {"3", "image/png", "{\"h\":0,\"w\":0,\"pos\":0,\"mimes\":[\"text/plain\"]}"},
      {"0", "", "{\"h\":250,\"w\":300,\"pos\":0,\"mimes\":[\"\"]}"},
      {"30", "a, b", "{\"h\":250,\"w\":300,\"pos\":0,\"mimes\":[\"a\",\" b\"]}"},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.zn.Delivery = c.delivery;
    in.x.Ban_mimes = c.mimes;
    EXPECT_EQ(json(GetImpImgObj(in.zn, in.x, in.deals).at(0).Object), c.want) << c.delivery;
  }
}

// Deals need both an inventory type of 2 or 3 and at least one deal; otherwise private_auction is
// 0 and the list is null. The banner, video and audio impressions must follow the same rule.
TEST(Impressions, DealsAttachOnlyToZonesSoldPrivately) {
  DealsDetails second;
  second.Dealid_token = "D2";
  second.Whitelist = "";
  const std::string none = "{\"private_auction\":0,\"deals\":null}";
  struct Case {
    int64_t inv_type;
    size_t deals;
    std::string want;
  };
  const Case cases[] = {
      {1, 2, none},
      {3, 0, none},
      {4, 2, none},
      {2, 2,
       "{\"private_auction\":1,\"deals\":[{\"id\":\"D1\",\"at\":1,\"bidfloor\":1.25,\"wseat\":[\"5\",\"7\"]},"
       "{\"id\":\"D2\",\"at\":0,\"bidfloor\":0,\"wseat\":[\"\"]}]}"},
      {3, 1, "{\"private_auction\":1,\"deals\":[{\"id\":\"D1\",\"at\":1,\"bidfloor\":1.25,\"wseat\":[\"5\",\"7\"]}]}"},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.zn.Inv_type = c.inv_type;
    in.deals.push_back(second);
    // The list starts as D1 and D2, and resizing trims it from the back, so a count of 1 leaves
    // D1.
    in.deals.resize(c.deals);
    EXPECT_EQ(json(GetImpImgObj(in.zn, in.x, in.deals).at(0).Pmp), c.want) << c.inv_type;
    EXPECT_EQ(json(GetImpVidObj(in.zn, in.x, in.deals, 0).at(0).Pmp), c.want) << c.inv_type;
    EXPECT_EQ(json(GetImpAudObj(in.zn, in.x, in.deals, 0).at(0).Pmp), c.want) << c.inv_type;
  }
}

TEST(Impressions, VideoAndAudioKeysLeftOutWhenEmpty) {
  Inputs in;
  // A default zone shows which keys are optional: sizes, durations and minbitrate vanish at zero,
  // but maxbitrate is written as 0. Empty list settings still give one entry, [0] for numbers and
  // [""] for texts.
  in.x = AdExchangeZone();
  in.zn.Delivery = "7";
  EXPECT_EQ(json(GetImpVidObj(in.zn, in.x, {}, 8).at(0).Object),
            "{\"maxbitrate\":0,\"api\":[0],\"protocols\":[8],\"mimes\":[\"\"],\"linearity\":2,\"boxingallowed\":0,"
            "\"playbackmethod\":[0],\"delivery\":[0],\"battr\":[0],\"companionad\":[{\"id\":\"1\"}],"
            "\"companiontype\":[0]}");
  // Protocol 0 stands for "not given" and expands to every protocol of the medium, 9 to 12 for
  // audio and 1 to 12 for video. Another code is sent alone, like the 8 above.
  EXPECT_EQ(json(GetImpAudObj(in.zn, in.x, {}, 0).at(0).Object),
            "{\"feed\":1,\"maxbitrate\":0,\"api\":[0],\"protocols\":[9,10,11,12],"
            "\"mimes\":[\"audio/aac\",\"audio/mp4\",\"audio/mpeg\"],\"linearity\":0,\"delivery\":[0],\"battr\":[0],"
            "\"companionad\":[{\"id\":\"1\"}],\"companiontype\":[0]}");
  // Delivery "6" gives 1, "7" gives 2, and anything else 0. "06" gives 0 because the setting is
  // compared as text and not as a number.
  const std::pair<const char*, int64_t> linearity[] = {{"6", 1}, {"7", 2}, {"10", 0}, {"", 0}, {"06", 0}};
  for (const auto& [delivery, want] : linearity) {
    in.zn.Delivery = delivery;
    EXPECT_EQ(GetImpVidObj(in.zn, in.x, {}, 0).at(0).Object.Linearity, want) << delivery;
  }
  EXPECT_EQ(GetImpVidObj(in.zn, in.x, {}, 0).at(0).Object.Protocols,
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Both native forms read the same settings, but the video form takes no main image and always adds
// a video asset, even when the settings are empty or unreadable.
TEST(Impressions, NativeAssetsFromTheNativeSettings) {
  struct Case {
    std::string settings;
    const char* image;  // assets of the native image impression
    // Holds a keyword and not JSON: it names the assets expected beside the video asset, and the
    // loop below builds the full text from it.
    const char* video;  // assets of the native video impression
  };
  const char* videoAsset =
      "{\"id\":3,\"video\":{\"maxbitrate\":0,\"api\":[0],\"protocols\":[1,2,3,4,5,6,7,8,9,10,11,12],"
      "\"mimes\":[\"\"],\"linearity\":1,\"boxingallowed\":0}}";
  const auto withVideo = [&](std::string before) { return "[" + before + videoAsset + "]"; };
  const std::string icon = "{\"id\":2,\"img\":{\"type\":1}}";
  // Lists are split at commas without trimming, so " main" in "icon, main" is not recognised and
  // only the icon remains. Duplicates are kept, unknown data objects are skipped, and data assets
  // follow the order of the setting, here id 15 before 5. A length that is not a number is left
  // out.
  const Case cases[] = {
      {"", "null", ""},
      {"s:4:\"icon\";", "null", ""},
      {php({{"ad_title", "off"}, {"nativeimgs", "icon, main"}}), "[{\"id\":2,\"img\":{\"type\":1}}]", "icon"},
      {php({{"ad_title", "on"}, {"nativeimgs", "main"}}),
       "[{\"id\":1,\"req\":0,\"title\":{\"len\":0}},{\"id\":3,\"img\":{\"type\":3}}]", "title"},
      {php({{"data_objects", "kp_data_ctatext,kp_data_nothing,kp_data_desc"}, {"desc_length", "x"}}),
       "[{\"id\":15,\"req\":0,\"data\":{\"type\":12}},{\"id\":5,\"req\":0,\"data\":{\"type\":2}}]", "data"},
      {php({{"nativeimgs", "icon,icon"}}), "[{\"id\":2,\"img\":{\"type\":1}},{\"id\":2,\"img\":{\"type\":1}}]",
       "icon"},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.x = AdExchangeZone();
    in.x.Native_objects = c.settings;
    EXPECT_EQ(json(GetImpNativeObj(in.zn, in.x, {}).at(0).Native.Request.Assets), c.image) << c.settings;
    std::string video = json(GetVideoNativeObj(in.zn, in.x, {}).at(0).Native.Request.Assets);
    const std::string kind = c.video;
    // The video asset comes after the title and icon but before the data assets, so the data case
    // cannot use withVideo, which puts it last.
    const std::string want = kind == "icon"    ? withVideo(icon + ",")
                             : kind == "title" ? withVideo("{\"id\":1,\"req\":0,\"title\":{\"len\":0}},")
                             : kind == "data"  ? "[" + std::string(videoAsset) +
                                                    ",{\"id\":15,\"req\":0,\"data\":{\"type\":12}},"
                                                    "{\"id\":5,\"req\":0,\"data\":{\"type\":2}}]"
                                               : withVideo("");
    EXPECT_EQ(video, want) << c.settings;
  }
}

TEST(Objects, DeviceUnderDoNotTrackAndDeviceTypes) {
  Inputs in;
  // Do-not-track blanks the address, user agent, make, model, type and system of the device. The
  // geo object is filled as usual.
  in.x.Dev_dnt = 1;
  const SspRequestImg r = GenerateImgObjects(in.out, in.zn, in.x, in.pub, in.deals, in.buyers, in.glob);
  EXPECT_EQ(json(r.Device),
            "{\"type\":0,\"ifa\":\"\",\"ip\":\"\",\"ua\":\"\",\"make\":\"\",\"model\":\"\",\"devicetype\":0,"
            "\"hwv\":\"\",\"os\":\"\",\"osv\":\"\",\"mccmnc\":\"\",\"geo\":{\"type\":1,\"lat\":48.85,\"lon\":2.35,"
            "\"country\":\"FRA\",\"city\":\"Paris\",\"utcoffset\":0}}");
  // Type names are matched exactly; an empty or unknown name, including lower-case "tv", falls
  // back to 2, the code of "Computer".
  const std::pair<const char*, int64_t> types[] = {{"TV", 3},      {"Phone", 1}, {"Tablet", 5}, {"Console", 7},
                                                   {"Computer", 2}, {"", 2},      {"tv", 2}};
  in.x.Dev_dnt = 0;
  for (const auto& [type, want] : types) {
    in.glob.DeviceType = type;
    EXPECT_EQ(GetDeviceObj(in.zn, in.x, in.glob).Devicetype, want) << type;
  }
}

TEST(Objects, CoordinatesYearOfBirthAndRestrictions) {
  // The whole text must be a finite number, otherwise the coordinate is 0: a trailing space,
  // "nan", "inf" and the overflowing "1e400" are all refused. One leading plus sign is accepted,
  // but "+-1" is not.
  const std::pair<const char*, double> coords[] = {
      {"48.85", 48.85}, {"-33.9", -33.9}, {"+1.5", 1.5}, {"", 0},    {"abc", 0},
      {"1.5 ", 0},      {"nan", 0},       {"inf", 0},    {"1e400", 0}, {"+-1", 0}};
  Inputs in;
  for (const auto& [text, want] : coords) {
    in.glob.Latitude = text;
    in.glob.Longitude = text;
    const DeviceObjects__geo geo = GetGeoObj(in.zn, in.x, in.glob);
    EXPECT_EQ(geo.Lat, want) << text;
    EXPECT_EQ(geo.Lon, want) << text;
  }
  // A negative year counts as unknown and becomes 0.
  const std::pair<int64_t, int64_t> years[] = {{0, 0}, {-5, 0}, {1990, 1990}};
  for (const auto& [yob, want] : years) {
    in.x.User_yob = yob;
    EXPECT_EQ(GetUserObj(in.zn, in.x, in.glob, nullptr).Yob, want) << yob;
  }
  // With Imp_secure at 0 the secure key disappears from the object, whereas test is written at 0
  // as well as at 1.
  in.x.Imp_secure = 0;
  in.x.Req_test = 1;
  in.x.Req_badv = "";
  EXPECT_EQ(json(GetRestriObj(in.zn, in.x, in.glob)),
            "{\"test\":1,\"badv\":[\"\"],\"bapp\":[\"\"],\"bcat\":[\"IAB25\",\"IAB26\"]}");
}

// Without a sync_url cookie the segment comes from the zone settings. Once the cookie exists it
// replaces them, even if nothing in it can be read, so "notjson" gives empty texts and not
// "sports". Its pixel_id, event and product_id become the segment's id, name and value.
TEST(Objects, UserDataFromTheSyncCookie) {
  struct Case {
    const char* cookies;
    const char* data;
    bool diagnostic;
  };
  const Case cases[] = {
      {"", "{\"id\":\"\",\"name\":\"\",\"segment\":[{\"id\":\"1\",\"name\":\"sports\",\"value\":\"5\"}]}", false},
      {"sync_url={'user_id':'u1','pixel_id':'p9','event':'buy','product_id':'42'}",
       "{\"id\":\"u1\",\"name\":\"\",\"segment\":[{\"id\":\"p9\",\"name\":\"buy\",\"value\":\"42\"}]}", false},
      {"sync_url={'user_id':5,'event':'buy'}",
       "{\"id\":\"\",\"name\":\"\",\"segment\":[{\"id\":\"\",\"name\":\"buy\",\"value\":\"\"}]}", true},
      {"sync_url=notjson", "{\"id\":\"\",\"name\":\"\",\"segment\":[{\"id\":\"\",\"name\":\"\",\"value\":\"\"}]}",
       true},
      {"sync_url=", "{\"id\":\"\",\"name\":\"\",\"segment\":[{\"id\":\"\",\"name\":\"\",\"value\":\"\"}]}", true},
      {"sync_url=['u1']", "{\"id\":\"\",\"name\":\"\",\"segment\":[{\"id\":\"\",\"name\":\"\",\"value\":\"\"}]}",
       true},
  };
  for (const Case& c : cases) {
    const Inputs in;
    // Cookies are taken from the request passed as the last argument, so the one inside Inputs
    // plays no part.
    const platform::HttpRequest r = httpRequest("", c.cookies);
    testsupport::CaptureStdout();
    const UserObjects user = GetUserObj(in.zn, in.x, in.glob, &r);
    const std::string out = testsupport::CapturedStdout();
    EXPECT_EQ(json(user.Data), std::string("[") + c.data + "]") << c.cookies;
    // Comparing the prefix test with the flag checks both directions: the message must appear for
    // unreadable cookies and must not appear for the others.
    EXPECT_EQ(out.rfind("Error unmarshaling JSON: ", 0) == 0, c.diagnostic) << c.cookies << ": " << out;
  }
}

TEST(Objects, AppFromThePublisherComments) {
  struct Case {
    std::string comments;
    // Ends with a comma when it is not empty, because "pub" is appended directly behind it.
    const char* head;  // the app object's keys before "pub"
  };
  // The paid value needs a whole number, given as text or integer, so "3.1" drops the key. Other
  // members that are missing are left out as well.
  const Case cases[] = {
      {php({{"bundle_id", "b"}, {"app_url", "u"}, {"app_version", "3"}}),
       "\"bundle\":\"b\",\"storeurl\":\"u\",\"paid\":3,"},
      {php({{"app_version", "3.1"}}), ""},
      {php({{"bundle_id", "i:7"}, {"app_version", "i:2"}}), "\"bundle\":\"7\",\"paid\":2,"},
      {"not serialised", ""},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.zn.Comments = c.comments;
    in.x = AdExchangeZone();
    EXPECT_EQ(json(GetAppObj(in.zn, in.x, in.glob)),
              std::string("{") + c.head +
                  "\"pub\":{},\"inventory\":{\"cat\":[\"\"],\"sectioncat\":[\"\"],\"pagecat\":[\"\"],"
                  "\"publisher\":{\"cat\":[\"\"]}}}")
        << c.comments;
  }
}

// There is one result for each piece between commas, so an empty input gives {0} and not an empty
// list. A piece that is not entirely a signed whole number gives 0, and that includes one with a
// leading space: "1, 2" becomes 1 and 0. A number too large for 64 bits is held at INT64_MAX.
TEST(StringToIntArr, Table) {
  struct Case {
    const char* in;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"1,2,3", {1, 2, 3}}, {"", {0}},     {"1, 2", {1, 0}},   {" 2", {0}},
      {"2.5,x", {0, 0}},    {",", {0, 0}}, {"-4,+5", {-4, 5}}, {"7,,8", {7, 0, 8}},
      {"99999999999999999999", {INT64_MAX}},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToIntArr(c.in), c.want) << c.in;
}

}  // namespace
