/*
 * Tests the lookup of the banners linked to a zone, and of one banner's full record, against a
 * test database and cache. Each test books campaigns and banners through the fixture, which resets
 * both stores beforehand, so ids such as campaign 2 can be used again. The LinkedAd tests check
 * which of four classes a banner falls into and which fields it carries. The GetAd tests follow a
 * record between the database and its cache entry.
 */
#include "adDelivery/ads/linked.h"

#include <set>

#include "ads_fixture.h"
#include "platform/json.h"

namespace {

using adDelivery::ads::AdDetails;
using adDelivery::ads::AdLinkedZone;
using adDelivery::ads::GetAd;
using adDelivery::ads::LinkedAd;
using adDelivery::structure::OutputData;

class LinkedTest : public adstest::AdsTest {};

OutputData zoneRequest(int64_t zone, const std::string& tag = "ajs", const platform::HttpRequest* r = nullptr) {
  OutputData o;
  o.Zone_id = zone;
  o.Zone_details.Zoneid = zone;
  o.Tag_type = tag;
  // The request is handed over as a pointer, so it has to outlive the LinkedAd call that uses this
  // data. Null stands for no request.
  o.R = r;
  return o;
}

std::vector<int64_t> ids(const std::vector<AdLinkedZone>& ads) {
  std::vector<int64_t> out;
  for (const AdLinkedZone& a : ads) out.push_back(a.Ad_id);
  return out;
}

TEST_F(LinkedTest, ZoneWithoutBannersHasFourEmptyClasses) {
  const auto classes = LinkedAd(zoneRequest(7));
  ASSERT_EQ(classes.size(), 4u);
  // The four keys exist even when nothing is linked, which lets the other tests use at() without
  // asking first.
  for (const char* name : {"xAds", "lAds", "eAds", "ads"}) {
    ASSERT_TRUE(classes.count(name)) << name;
    EXPECT_TRUE(classes.at(name).empty()) << name;
  }
}

TEST_F(LinkedTest, CampaignPriorityDecidesTheClass) {
  // Priority -1 goes to xAds, 0 to lAds, -2 to eAds and the positive 5 to ads; banners 101 to 104
  // are one example of each.
  addCampaign(1, 10, -1);
  addCampaign(2, 10, 0);
  addCampaign(3, 11, -2);
  addCampaign(4, 11, 5);
  addCampaign(5, 11, 0, {{"status", "1"}});  // paused campaign
  addBanner(101, 1, 7);
  addBanner(102, 2, 7);
  addBanner(103, 3, 7);
  addBanner(104, 4, 7);
  addBanner(105, 4, 8);  // another zone's
  addBanner(106, 2, 7, {{"status", "1"}});  // paused banner
  addBanner(107, 5, 7);
  const auto classes = LinkedAd(zoneRequest(7));
  // Each list must hold exactly one id, so a missed filter shows here: 105 would join 104 in ads,
  // and 106 and 107 would join 102 in lAds because their campaigns have priority 0.
  EXPECT_EQ(ids(classes.at("xAds")), std::vector<int64_t>{101});
  EXPECT_EQ(ids(classes.at("lAds")), std::vector<int64_t>{102});
  EXPECT_EQ(ids(classes.at("eAds")), std::vector<int64_t>{103});
  EXPECT_EQ(ids(classes.at("ads")), std::vector<int64_t>{104});
}

TEST_F(LinkedTest, CandidateFieldsAndNullDefaults) {
  // nullopt writes NULL: the number ecpm then reads as 0 and the texts as empty. The campaign's
  // weight 3 and the banner's weight 5 differ so that a mix-up of the two columns would show.
  addCampaign(2, 10, 0, {{"weight", "3"}, {"capping", "4"}, {"ecpm", std::nullopt}, {"expire_time", std::nullopt}});
  addBanner(102, 2, 7,
            {{"weight", "5"}, {"width", "300"}, {"height", "250"}, {"storagetype", "web"},
             {"ext_bannertype", std::nullopt}, {"compiledlimitation", "MAX_checkTime_Hour('1', '==')"}});
  const auto lAds = LinkedAd(zoneRequest(7)).at("lAds");
  ASSERT_EQ(lAds.size(), 1u);
  const AdLinkedZone& a = lAds[0];
  EXPECT_EQ(a.Placement_id, 2);
  EXPECT_EQ(a.Campaign_id, 2);
  EXPECT_EQ(a.Clientid, 10);
  EXPECT_EQ(a.Client_id, 10);
  EXPECT_EQ(a.Weight, 5);
  EXPECT_EQ(a.Campaign_weight, 3);
  EXPECT_EQ(a.Cap_campaign, 4);
  EXPECT_EQ(a.Width, 300);
  EXPECT_EQ(a.Type, "web");
  EXPECT_EQ(a.Compiledlimitation, "MAX_checkTime_Hour('1', '==')");
  EXPECT_EQ(a.Ext_bannertype, "");
  EXPECT_EQ(a.Tracker_status, "0");
  EXPECT_EQ(a.Ecpm, 0);
  EXPECT_EQ(a.Expire_time, "");
  EXPECT_EQ(a.PriorityFinal, 0);
  EXPECT_EQ(a.Advertiser_payment_type, 0);
}

TEST_F(LinkedTest, EachTrackerRowListsTheBannersAgain) {
  addCampaign(4, 10, 2);
  addBanner(104, 4, 7);
  addBanner(105, 4, 7);
  ASSERT_EQ(db().Insert("campaigns_trackers", {{"campaignid", "4"}, {"status", "1"}}), "");
  ASSERT_EQ(db().Insert("campaigns_trackers", {{"campaignid", "4"}, {"status", "2"}}), "");
  // Two banners times two tracker rows give four entries, so code that works on this list cannot
  // count on unique banner ids.
  const auto ads = LinkedAd(zoneRequest(7)).at("ads");
  ASSERT_EQ(ads.size(), 4u);
  std::multiset<int64_t> seen;
  for (const AdLinkedZone& a : ads) seen.insert(a.Ad_id);
  EXPECT_EQ(seen.count(104), 2u);
  EXPECT_EQ(seen.count(105), 2u);
}

// Video and audio requests with a vast parameter keep only banners with the
// matching VAST element; every other request ignores the parameter.
TEST_F(LinkedTest, VastParameterFiltersByElement) {
  addCampaign(4, 10, 2);
  struct Element {
    int64_t banner;
    const char* type;
    const char* kind;
    std::optional<std::string> adType;
  };
  // Banners 201 and 202 differ in ad_type alone, which shows whether a parameter looks at that
  // column.
  const Element elements[] = {
      {201, "4", "1", "1"},          // audio, inline 4.1
      {202, "4", "1", "0"},          // video, inline 4.1
      {203, "0", "0", std::nullopt},  // unknown version
      {204, "2", "2", std::nullopt},  // 3.0 wrapper
  };
  for (const Element& e : elements) {
    addBanner(e.banner, 4, 7);
    ASSERT_EQ(db().Insert("kelpbanner_vast_element", {{"banner_id", std::to_string(e.banner)},
                                                      {"vast_type", e.type},
                                                      {"get_third_internal_type", e.kind},
                                                      {"ad_type", e.adType}}),
              "");
  }
  addBanner(205, 4, 7);  // no element at all
  struct Case {
    const char* tag;
    const char* query;
    std::multiset<int64_t> want;
  };
  // daast_1 takes 201 alone, while vast4_1 takes 201 and 202 and so does not look at ad_type. Of
  // two vast parameters the first counts: vast3_wrapper finds 204. An empty or absent parameter
  // filters nothing, and then 205 is listed too although it has no element.
  const Case cases[] = {
      {"audio", "vast=daast_1", {201}},
      {"video", "vast=vast4_1", {201, 202}},
      {"video", "vast=vast1", {203}},
      {"video", "vast=vast3_wrapper&vast=vast2", {204}},
      {"video", "vast=", {201, 202, 203, 204, 205}},
      {"video", "", {201, 202, 203, 204, 205}},
      {"ajs", "vast=daast_1", {201, 202, 203, 204, 205}},
  };
  for (const Case& c : cases) {
    platform::HttpRequest r;
    r.raw_query = c.query;
    const auto ads = LinkedAd(zoneRequest(7, c.tag, &r)).at("ads");
    std::multiset<int64_t> got;
    for (const AdLinkedZone& a : ads) got.insert(a.Ad_id);
    EXPECT_EQ(got, c.want) << c.tag << " " << c.query;
  }
}

TEST_F(LinkedTest, GetAdReadsTheDatabaseAndCachesTheWholeRecord) {
  addCampaign(2, 10, 0, {{"clickwindow", "9"}});
  // addCampaign creates client 10 with nothing but its id. Agency and limitation are added
  // afterwards to show that GetAd reads the advertiser's row as well.
  ASSERT_EQ(db().Exec("UPDATE @PREFIX@clients SET agencyid = 3, advertiser_limitation = 1 WHERE clientid = 10"), "");
  addBanner(102, 2, 7, {{"description", "summer"}, {"storagetype", "web"}, {"url", "https://l.example/?a=1"},
                        {"acl_plugins", std::nullopt}, {"ext_bannertype", std::nullopt}});
  const AdDetails d = GetAd(102, AdDetails{});
  EXPECT_EQ(d.Ad_id, 102);
  EXPECT_EQ(d.Placement_id, 2);
  EXPECT_EQ(d.Campaign_id, 2);
  EXPECT_EQ(d.Name, "summer");
  EXPECT_EQ(d.Url, "https://l.example/?a=1");
  EXPECT_EQ(d.Client_id, 10);
  EXPECT_EQ(d.Agency_id, 3);
  EXPECT_EQ(d.Advertiser_limitation, 1);
  EXPECT_EQ(d.Clickwindow, 9);
  // A NULL acl_plugins stays recognisable by its Valid flag, while a NULL ext_bannertype turns
  // into plain empty text.
  EXPECT_FALSE(d.Acl_plugins.Valid);
  EXPECT_EQ(d.Ext_bannertype, "");

  const auto cached = redis().Get("adid102");
  ASSERT_TRUE(cached);
  const auto json = platform::Json::parse(*cached);
  // The entry holds 50 members, the still empty Html among them. A member added to or taken from
  // the cached record changes this count.
  EXPECT_EQ(json.size(), 50u);
  EXPECT_EQ(json["Name"], "summer");
  EXPECT_EQ(json["Acl_plugins"], platform::Json::parse(R"({"String":"","Valid":false})"));
  EXPECT_EQ(json["Html"], "");
  // The entry starts with a lifetime of 120 seconds; the lower bound leaves room for a slow run.
  EXPECT_GT(redis().Ttl("adid102"), 100);
  EXPECT_LE(redis().Ttl("adid102"), 120);
}

TEST_F(LinkedTest, GetAdTakesACachedRecordOnlyWithABannerId) {
  addCampaign(2, 10, 0);
  addBanner(102, 2, 7, {{"description", "from the database"}});
  ASSERT_TRUE(redis().Set("adid102", R"({"Ad_id":102,"Name":"from the cache"})"));
  EXPECT_EQ(GetAd(102, AdDetails{}).Name, "from the cache");

  // Ad_id 0 makes the entry count as a miss: GetAd reads the database and overwrites the entry, as
  // the last check shows.
  ASSERT_TRUE(redis().Set("adid102", R"({"Ad_id":0,"Name":"from the cache"})"));
  EXPECT_EQ(GetAd(102, AdDetails{}).Name, "from the database");
  EXPECT_NE(redis().Get("adid102")->find("from the database"), std::string::npos);
}

TEST_F(LinkedTest, GetAdOfAMissingBannerGivesTheStartingRecordUncached) {
  addCampaign(2, 10, 0);
  addBanner(103, 2, 7);
  ASSERT_EQ(db().Exec("DELETE FROM @PREFIX@clients"), "");  // its advertiser is gone
  AdDetails start;
  start.Name = "start";
  // Banner 103 exists but has lost its advertiser's row, and 999 was not booked at all; both count
  // as not found. Since nothing is cached, a later booking is not hidden by a stale entry.
  for (int64_t id : {int64_t{103}, int64_t{999}}) {
    const AdDetails d = GetAd(id, start);
    EXPECT_EQ(d.Ad_id, 0) << id;
    EXPECT_EQ(d.Name, "start") << id;
    EXPECT_FALSE(redis().Get("adid" + std::to_string(id))) << id;
  }
}

// A NULL in a column that is not nullable ends the copy there; what was read
// is still cached and returned.
TEST_F(LinkedTest, GetAdCachesARowCopiedInPart) {
  addCampaign(2, 10, 0);
  addBanner(102, 2, 7, {{"description", "half"}, {"seq", std::nullopt}, {"url", "https://l.example/"}});
  const AdDetails d = GetAd(102, AdDetails{});
  // Id and description are copied before seq and survive. The url comes after seq and stays empty
  // although the row has one, so the order of the copied columns decides what a partial record
  // holds.
  EXPECT_EQ(d.Ad_id, 102);
  EXPECT_EQ(d.Name, "half");
  EXPECT_EQ(d.Url, "");
  EXPECT_TRUE(redis().Get("adid102"));
}

}  // namespace
