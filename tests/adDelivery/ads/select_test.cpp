/*
 * Tests how a zone's candidate banners are reduced to one served ad. Weights become shares, a
 * ratio picks among the shares, the criteria check chooses a class and drops banners, and a full
 * request writes the drawn banner into its output record. The first tests call the share, draw and
 * filter functions on hand-made candidates; the later ones add campaign and banner rows where a
 * banner has to be loaded. A ratio of 0 picks nothing, so tests that need a served ad repeat the
 * draw up to three times.
 */
#include "adDelivery/ads/select.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ads_fixture.h"
#include "support/captured.h"

namespace {

using adDelivery::ads::AdClasses;
using adDelivery::ads::AdDetails;
using adDelivery::ads::AdLinkedZone;
using adDelivery::ads::AdPick;
using adDelivery::ads::AdSelect;
using adDelivery::ads::AdSelectAll;
using adDelivery::ads::CheckAdCriteria;
using adDelivery::ads::GetInternalAds;
using adDelivery::ads::SetPriorityFromWeights;
using adDelivery::structure::OutputData;
using adDelivery::structure::ZoneDetails;

// Limitations with a known outcome on any current date: today is later than 1 January 1970, so the
// first holds and the second does not.
const char* const kPass = "VEX_checkTime_Date('19700101', '>')";
const char* const kFail = "VEX_checkTime_Date('19700101', '=~')";

// The defaults give weight 1 and no limitation, so a call spells out just what its case depends
// on.
AdLinkedZone cand(int64_t ad, int64_t campaign, int64_t weight = 1, int64_t campaignWeight = 1,
                  std::string limitation = "", int64_t client = 1) {
  AdLinkedZone a;
  a.Ad_id = ad;
  a.Placement_id = a.Campaign_id = campaign;
  a.Weight = weight;
  a.Campaign_weight = campaignWeight;
  a.Compiledlimitation = std::move(limitation);
  a.Clientid = a.Client_id = client;
  return a;
}

std::vector<int64_t> ids(const std::vector<AdLinkedZone>& ads) {
  std::vector<int64_t> out;
  for (const AdLinkedZone& a : ads) out.push_back(a.Ad_id);
  return out;
}

AdClasses classes(std::vector<AdLinkedZone> x, std::vector<AdLinkedZone> l, std::vector<AdLinkedZone> e,
                  std::vector<AdLinkedZone> a) {
  return {{"xAds", std::move(x)}, {"lAds", std::move(l)}, {"eAds", std::move(e)}, {"ads", std::move(a)}};
}

platform::HttpRequest withCookie(const std::string& cookie) {
  platform::HttpRequest r;
  if (!cookie.empty()) r.headers.push_back({"Cookie", cookie});
  return r;
}

// A share is the campaign's part of all campaign weights times the banner's part of its campaign's
// banner weights. With campaign weights 3 and 1 the first banner gets 3/4 * 5/5 = 0.75; with
// banner weights 1 and 3 in a single campaign the first gets 2/2 * 1/4 = 0.25.
TEST(SharesTest, CampaignWeightsSplitAmongBannerWeights) {
  struct Case {
    const char* what;
    std::vector<AdLinkedZone> ads;
    int want;
    std::vector<double> shares;
  };
  const double nan = std::nan("");
  // A campaign's weight counts once however many banners it has, but a banner listed twice counts
  // twice within its campaign: campaigns 10 and 20 weigh 1 + 1, so each entry of banner 1 gets 1/2
  // * 1/2 = 0.25. Zero banner weights lead to 0/0 and an undefined share, while zero campaign
  // weights leave shares of 0.
  const Case cases[] = {
      {"empty", {}, 0, {}},
      {"campaigns 3:1", {cand(1, 10, 5, 3), cand(2, 20, 5, 1)}, 1, {0.75, 0.25}},
      {"banners 1:3", {cand(1, 10, 1, 2), cand(2, 10, 3, 2)}, 1, {0.25, 0.75}},
      {"listed twice", {cand(1, 10, 1, 1), cand(1, 10, 1, 1), cand(2, 20, 1, 1)}, 1, {0.25, 0.25, 0.5}},
      {"banners weigh 0", {cand(1, 10, 0, 1), cand(2, 10, 0, 1)}, 0, {nan, nan}},
      {"campaigns weigh 0", {cand(1, 10, 1, 0), cand(2, 20, 1, 0)}, 0, {0, 0}},
  };
  for (Case c : cases) {
    EXPECT_EQ(SetPriorityFromWeights(c.ads), c.want) << c.what;
    ASSERT_EQ(c.ads.size(), c.shares.size());
    for (size_t i = 0; i < c.ads.size(); ++i) {
      // NaN compares unequal even to itself, so an undefined share needs a test of its own.
      if (std::isnan(c.shares[i]))
        EXPECT_TRUE(std::isnan(c.ads[i].PriorityFinal)) << c.what << " " << i;
      else
        EXPECT_DOUBLE_EQ(c.ads[i].PriorityFinal, c.shares[i]) << c.what << " " << i;
    }
  }
}

// Shares are laid end to end from 0, and a position wins when the ratio lies strictly between the
// ends of its interval. For 0.75 and 0.25 the intervals are 0 to 0.75 and 0.75 to 1, so 0.8 gives
// position 1; -1 means no winner.
TEST(DrawTest, TheShareIntervalHoldingTheRatioStrictlyWins) {
  auto shares = [](std::vector<double> s) {
    std::vector<AdLinkedZone> out;
    for (size_t i = 0; i < s.size(); ++i) {
      out.push_back(cand(static_cast<int64_t>(i + 1), 1));
      out.back().PriorityFinal = s[i];
    }
    return out;
  };
  struct Case {
    const char* cls;
    std::vector<double> shares;
    double r;
    int64_t want;
  };
  const double nan = std::nan("");
  // A running sum that has taken in NaN stays NaN, and comparisons with it are false, hence no
  // winner in the xAds case although its second share is 1.
  const Case cases[] = {
      {"lAds", {0.75, 0.25}, 0.5, 0},
      {"lAds", {0.75, 0.25}, 0.8, 1},
      {"lAds", {0.75, 0.25}, 0.75, -1},  // on the boundary: neither
      {"lAds", {0.75, 0.25}, 0, -1},
      {"lAds", {0, 0.5, 0.5}, 0.25, 1},  // a zero share is passed over
      {"xAds", {nan, 1}, 0.5, -1},       // past an undefined share nothing wins
      {"ads", {0, 0, 0}, 0.99, 0},       // every share counts as 1: the first wins
      {"ads", {0, 0, 0}, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(AdPick(c.cls, shares(c.shares), c.r), c.want) << c.cls << " r=" << c.r;
}

TEST(DrawTest, RatioStaysBelowOne) {
  for (int i = 0; i < 1000; ++i) {
    const double r = adDelivery::ads::DrawRatio();
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 1);
  }
}

// Thousands of campaigns of a zone each keep their own weights and outcomes,
// whether their ids lie in one run, in a run with gaps, near the most an id
// may be, or in runs far apart and below zero.
TEST(SharesTest, ThousandsOfCampaignsKeepTheirOwnWeights) {
  std::vector<int64_t> oneRun, withGaps, atTheTop, farApart;
  for (int64_t i = 0; i < 3000; ++i) oneRun.push_back(10001 + i);
  for (int64_t i = 0; i < 3000; ++i) withGaps.push_back(10001 + 3 * i + (i % 2));
  for (int64_t i = 0; i < 3000; ++i) atTheTop.push_back(std::numeric_limits<int64_t>::max() - 2 * i);
  farApart = oneRun;
  // Multiples of 2^32 from 4294967296 up, then the negative ids -1, -4097, -8193 and so on, all
  // added to the dense run.
  for (int64_t i = 0; i < 500; ++i) farApart.push_back((i + 1) << 32);
  for (int64_t i = 0; i < 500; ++i) farApart.push_back(-1 - i * 4096);
  for (const std::vector<int64_t>& campaigns : {oneRun, withGaps, atTheTop, farApart}) {
    SCOPED_TRACE(campaigns[1]);
    std::vector<AdLinkedZone> ads;
    // Each campaign weighs 1 or 2; its first banner weighs 1, its second 3.
    double total = 0;
    // All first banners come before all second ones, so the two banners of a campaign lie
    // campaigns.size() entries apart and have to be brought together by campaign id.
    for (size_t i = 0; i < campaigns.size(); ++i) {
      ads.push_back(cand(static_cast<int64_t>(2 * i), campaigns[i], 1, 1 + static_cast<int64_t>(i % 2)));
      total += 1 + static_cast<double>(i % 2);
    }
    for (size_t i = 0; i < campaigns.size(); ++i)
      ads.push_back(cand(static_cast<int64_t>(2 * i + 1), campaigns[i], 3, 1 + static_cast<int64_t>(i % 2)));
    ASSERT_EQ(SetPriorityFromWeights(ads), 1);
    for (size_t i = 0; i < campaigns.size(); ++i) {
      const double campaign = (1 + static_cast<double>(i % 2)) / total;
      ASSERT_DOUBLE_EQ(ads[i].PriorityFinal, campaign / 4) << campaigns[i];
      ASSERT_DOUBLE_EQ(ads[campaigns.size() + i].PriorityFinal, campaign * 3 / 4) << campaigns[i];
    }
    // The limitation of each campaign's first banner decides its second.
    std::vector<AdLinkedZone> limited;
    // The second banner's limitation is the opposite of the first's, so testing it instead of
    // reusing the campaign's outcome would keep or drop the wrong entries.
    for (size_t i = 0; i < campaigns.size(); ++i) limited.push_back(cand(1, campaigns[i], 1, 1, i % 3 ? kPass : kFail));
    for (size_t i = 0; i < campaigns.size(); ++i) limited.push_back(cand(2, campaigns[i], 1, 1, i % 3 ? kFail : kPass));
    const auto [list, name] =
        CheckAdCriteria(platform::HttpRequest{}, classes({}, limited, {}, {}), ZoneDetails{}, false);
    size_t kept = 0;
    // Campaigns at positions divisible by 3 lose both banners and the others keep both: of 3000
    // campaigns 2000 remain, with 4000 banners.
    for (size_t i = 0; i < campaigns.size(); ++i) kept += i % 3 ? 2 : 0;
    EXPECT_EQ(list.size(), kept);
    for (const AdLinkedZone& ad : list) {
      const auto at = std::find(campaigns.begin(), campaigns.end(), ad.Placement_id) - campaigns.begin();
      ASSERT_NE(at % 3, 0) << ad.Placement_id;
    }
  }
}

class SelectTest : public adstest::AdsTest {};

// The classes are tried in turn, and the first with a passing banner ends the search; its passing
// banners and its name are returned. When no class keeps a banner, both the list and the name are
// empty.
TEST_F(SelectTest, FirstClassThatKeepsABannerDecides) {
  const ZoneDetails zone;
  const platform::HttpRequest r;
  struct Case {
    const char* what;
    AdClasses ads;
    std::vector<int64_t> want;
    std::string cls;
  };
  const Case cases[] = {
      {"nothing", classes({}, {}, {}, {}), {}, ""},
      {"eAds stops the search", classes({}, {cand(1, 1, 1, 1, kFail)}, {cand(2, 2)}, {cand(3, 3), cand(4, 4)}),
       {2}, "eAds"},
      {"xAds first", classes({cand(1, 1)}, {cand(2, 2)}, {}, {cand(3, 3)}), {1}, "xAds"},
      {"all of the class", classes({}, {}, {}, {cand(3, 3), cand(4, 4, 1, 1, kFail), cand(5, 5)}), {3, 5}, "ads"},
      // The campaign's first banner passed: its second is taken without a test.
      {"campaign passed", classes({}, {cand(1, 1, 1, 1, kPass), cand(2, 1, 1, 1, kFail)}, {}, {}), {1, 2}, "lAds"},
      // The first failed: the second is skipped, in later classes too.
      {"campaign failed", classes({}, {cand(1, 1, 1, 1, kFail), cand(2, 1, 1, 1, kPass)}, {}, {cand(3, 1)}), {}, ""},
  };
  for (const Case& c : cases) {
    auto [list, name] = CheckAdCriteria(r, c.ads, zone, false);
    EXPECT_EQ(ids(list), c.want) << c.what;
    EXPECT_EQ(name, c.cls) << c.what;
  }
}

TEST_F(SelectTest, CapsSkipABannerWithoutDecidingItsCampaign) {
  ZoneDetails zone;
  zone.Zoneid = 7;
  AdLinkedZone capped = cand(1, 1);
  capped.Cap_ad = 2;
  const AdLinkedZone failing = cand(2, 1, 1, 1, kFail);
  const AdLinkedZone later = cand(3, 1);
  // The cookie holds an id and a count: banner 1 was counted 2 times, which reaches its Cap_ad of
  // 2.
  const platform::HttpRequest r = withCookie("KQCAP=1.2");
  // Banner 1 is capped and leaves campaign 1 open, so banner 2 is tested and fails it.
  auto [list, name] = CheckAdCriteria(r, classes({}, {}, {}, {capped, failing, later}), zone, false);
  EXPECT_TRUE(list.empty());
  // Zone cap reached: nothing passes.
  zone.Capping = 1;
  auto [none, cls] = CheckAdCriteria(withCookie("KQZCAP=7.1"), classes({}, {}, {}, {later}), zone, false);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ids(CheckAdCriteria(withCookie("KQZCAP=8.1"), classes({}, {}, {}, {later}), zone, false).first),
            std::vector<int64_t>{3});
}

// A cookie named RETAG_ plus a client id, with the value 1, keeps just that client's banners,
// provided the class has some; otherwise the class stays whole.
TEST_F(SelectTest, RetargetingCookieNarrowsTheClass) {
  const ZoneDetails zone;
  const AdClasses ads = classes({}, {cand(1, 1, 1, 1, "", 11), cand(2, 2, 1, 1, "", 12), cand(3, 3, 1, 1, "", 12)},
                                {}, {});
  struct Case {
    std::string cookie;
    std::vector<int64_t> want;
  };
  // Client 11 has banner 1, client 12 has banners 2 and 3. The value must be exactly 1, so true
  // and 11 have no effect, and RETAG_1 must not match clients 11 or 12 by their first digit.
  const Case cases[] = {
      {"RETAG_12=1", {2, 3}}, {"RETAG_11=1; RETAG_12=1", {1, 2, 3}}, {"RETAG_12=true", {1, 2, 3}},
      {"RETAG_12=11", {1, 2, 3}}, {"RETAG_1=1", {1, 2, 3}}, {"", {1, 2, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(CheckAdCriteria(withCookie(c.cookie), ads, zone, false).first), c.want) << c.cookie;
  // A campaign's later banners, taken untested, never count as retargeted.
  AdLinkedZone capped = cand(5, 4, 1, 1, "", 12);
  capped.Cap_ad = 1;
  const AdClasses campaign = classes({}, {cand(4, 4, 1, 1, "", 12), capped, cand(6, 6, 1, 1, "", 11)}, {}, {});
  // Banner 5 belongs to client 12 too, but it came in untested behind banner 4, so banner 4 alone
  // counts as retargeted.
  EXPECT_EQ(ids(CheckAdCriteria(withCookie("RETAG_12=1; KQCAP=5.3"), campaign, zone, false).first),
            std::vector<int64_t>{4});
  // Without the retargeting cookie banner 5 stays although its count of 3 exceeds its cap of 1,
  // since the later banners of a passed campaign skip the cap test as well.
  EXPECT_EQ(ids(CheckAdCriteria(withCookie("KQCAP=5.3"), campaign, zone, false).first),
            (std::vector<int64_t>{4, 5, 6}));
}

// Payment type 3 marks a house banner. The last argument chooses between two disjoint passes:
// false drops house banners, true keeps nothing else.
TEST_F(SelectTest, HousePassKeepsOnlyHouseAdvertisers) {
  const ZoneDetails zone;
  AdLinkedZone house = cand(2, 2);
  house.Advertiser_payment_type = 3;
  const AdClasses ads = classes({}, {cand(1, 1), house}, {}, {});
  EXPECT_EQ(ids(CheckAdCriteria(platform::HttpRequest{}, ads, zone, false).first), std::vector<int64_t>{1});
  EXPECT_EQ(ids(CheckAdCriteria(platform::HttpRequest{}, ads, zone, true).first), std::vector<int64_t>{2});
}

TEST_F(SelectTest, DrawLoadsTheDrawnBanner) {
  addCampaign(1, 10, 5);
  addBanner(101, 1, 7, {{"description", "one"}});
  const ZoneDetails zone;
  // Class "ads" draws its first banner unless the ratio is 0 (about once in 8,000 draws).
  int64_t drawn = 0;
  for (int i = 0; i < 3 && drawn == 0; ++i) {
    std::vector<AdLinkedZone> list = {cand(101, 1), cand(102, 1)};
    drawn = AdSelect("ads", list, zone).Ad_id;
  }
  EXPECT_EQ(drawn, 101);
  std::vector<AdLinkedZone> excluded = {cand(101, 1)};
  EXPECT_EQ(AdSelect("eAds", excluded, zone).Ad_id, 0);
  std::vector<AdLinkedZone> weightless = {cand(101, 1, 0), cand(102, 1, 0)};
  EXPECT_EQ(AdSelect("xAds", weightless, zone).Ad_id, 0);
}

TEST_F(SelectTest, PodListsEveryCandidateAfterAFailedDraw) {
  addCampaign(1, 10, -2);
  addBanner(101, 1, 7);
  addBanner(102, 1, 7);
  std::vector<AdLinkedZone> list = {cand(101, 1), cand(102, 1)};
  // The pod holds the result of the draw first and then the candidates in list order. The draw
  // from eAds gives an empty record, yet it keeps its place at index 0, so the size is 1 + 2 = 3.
  const auto pod = AdSelectAll("eAds", list, ZoneDetails{});
  ASSERT_EQ(pod.size(), 3u);
  EXPECT_EQ(pod[0].Ad_id, 0);
  EXPECT_EQ(pod[1].Ad_id, 101);
  EXPECT_EQ(pod[2].Ad_id, 102);
}

OutputData zoneRequest(int64_t zone, const std::string& delivery, const platform::HttpRequest* r) {
  OutputData o;
  // Stores just the pointer, so the request has to outlive the record.
  o.R = r;
  o.Zone_id = zone;
  o.Zone_details.Zoneid = zone;
  o.Zone_details.Delivery = delivery;
  o.Tag_type = "ajs";
  o.Affliate_type = "3";
  return o;
}

TEST_F(SelectTest, OwnAdIsRenderedIntoTheRecord) {
  ::setenv("webpath_protocol", "https://", 1);
  ::setenv("webpath_delivery", "d.example", 1);
  addCampaign(1, 10, 5);
  addBanner(101, 1, 7, {{"storagetype", "txt"}, {"bannertext", "hello"}, {"url", "https://l.example/"}});
  const platform::HttpRequest r;
  OutputData o = zoneRequest(7, "0", &r);
  // A failed draw also returns true and leaves the record as it was, so the same record can be
  // passed again; Internal_ad tells whether an ad was written.
  for (int i = 0; i < 3 && !o.Internal_ad; ++i) EXPECT_TRUE(GetInternalAds(o));
  ASSERT_TRUE(o.Internal_ad);
  EXPECT_EQ(o.Ad_id, 101);
  EXPECT_EQ(o.Placement_id, 1);
  EXPECT_EQ(o.Html.rfind("<a href='https://d.example/cl.php?", 0), 0u) << o.Html;
  EXPECT_NE(o.Html.find("hello</a><div id='beacon_"), std::string::npos) << o.Html;
  EXPECT_EQ(o.Imp_url, "https://d.example/lg.php?bannerid=101&amp;campaignid=1&amp;zoneid=7");
  EXPECT_EQ(o.Click_url, "https://d.example/cl.php?kqparams=2&bannerid=101&campaignid=1&zoneid=7___kqdest=https://l.example/");
  EXPECT_FALSE(o.Is_house_ad);
  EXPECT_EQ(o.House_ad.Ad_id, 0);
}

// The candidates' line is written as every line is: a control byte in a
// banner's text or in the zone's comes out as its escape, in a short line
// and in one long enough to be handed over whole.
TEST_F(SelectTest, TheCandidatesLineEscapesWhatAnyOfItsTextsHolds) {
  addCampaign(1, 10, 5);
  addBanner(101, 1, 7, {{"alt_filename", "a\rb"}});
  for (int64_t i = 0; i < 150; ++i)
    addBanner(1000 + i, 1, 8, i == 75 ? adstest::Columns{{"adserver", "ad\nserver\x1b"}} : adstest::Columns{});
  addBanner(102, 1, 9);
  struct Case {
    int64_t zone;
    std::string zoneName;
    std::string want;
  };
  // A tab comes through unchanged, while line feed, carriage return and escape have to appear as
  // backslash sequences.
  const Case cases[] = {
      {7, "seven", "Alt_filename:a\\rb Priority:"},
      {8, "eight", "Adserver:ad\\nserver\\x1b Block_ad:"},
      {9, "nine\t\n", "Zonename:nine\t\\n Description:"},
  };
  const platform::HttpRequest r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    OutputData o = zoneRequest(c.zone, "0", &r);
    o.Zone_details.Zonename = c.zoneName;
    testsupport::CaptureStdout();
    EXPECT_TRUE(GetInternalAds(o));
    const std::string out = testsupport::CapturedStdout();
    // The line follows the zone's, which ends without a line end.
    const size_t at = out.find("}length ");
    ASSERT_NE(at, std::string::npos) << out;
    // The position found is that of the brace closing the zone's output, so the line begins one
    // character later and runs to the next line feed. A line feed left raw in a text would cut the
    // line short of what is searched for below.
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(c.want), std::string::npos) << line.substr(0, 2000);
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos);
  }
}

TEST_F(SelectTest, NativeZoneGetsTheNativeDocumentWithoutTrackingUrls) {
  addCampaign(1, 10, 5);
  addBanner(101, 1, 12, {{"url", "https://l.example/"}});
  const platform::HttpRequest r;
  OutputData o = zoneRequest(12, "12", &r);
  for (int i = 0; i < 3 && !o.Internal_ad; ++i) GetInternalAds(o);
  ASSERT_TRUE(o.Internal_ad);
  EXPECT_EQ(o.Ad_id, 101);
  EXPECT_EQ(o.Placement_id, 1);
  EXPECT_NE(o.Html.find("nv-main-container"), std::string::npos) << o.Html;
  EXPECT_EQ(o.Imp_url, "");
  EXPECT_EQ(o.Click_url, "");
}

TEST_F(SelectTest, RecordStaysUntouchedWithoutADrawnBanner) {
  addCampaign(1, 10, -2);  // only an excluded class
  addBanner(101, 1, 7);
  addCampaign(2, 10, 5, {{"capping", "1"}});  // capped by the visitor's cookie
  addBanner(102, 2, 8);
  const platform::HttpRequest capped = withCookie("KQCCAP=2.1");
  // Zone 7 holds just the excluded banner, zone 8 just the capped one, and zone 9 has no banner at
  // all.
  for (int64_t zone : {7, 8, 9}) {
    OutputData o = zoneRequest(zone, "0", &capped);
    o.Html = "before";
    EXPECT_TRUE(GetInternalAds(o));
    EXPECT_FALSE(o.Internal_ad) << zone;
    EXPECT_FALSE(o.Is_house_ad) << zone;
    EXPECT_EQ(o.Html, "before") << zone;
    EXPECT_EQ(o.Ad_id, 0) << zone;
  }
}

}  // namespace
