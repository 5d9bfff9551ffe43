// Video ad documents rendered from element rows in the test database and
// compared with the golden documents under golden/video (random ids masked).
// SSP_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adDelivery/ads/ads.h"
#include "adDelivery/ads/pod.h"
#include "adDelivery/ads/vast.h"
#include "adDelivery/ads/video.h"
#include "support/redis_fixture.h"
#include "support/xml_doc.h"

namespace {

using adDelivery::ads::AdDetails;
using adDelivery::ads::VideoAd;
using adDelivery::ads::VideoAdRender;
using Columns = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Absolute through SSP_SOURCE_DIR, so the files do not depend on the working directory; file names
// are appended directly, which is why the final slash is needed.
const std::string kGoldenDir = std::string(SSP_SOURCE_DIR) + "/tests/adDelivery/ads/golden/video/";

// Banner names and the advertiser names of the fixture clients (3 and 5), as
// stored and as an XML parser reads them out of element text. Stored values
// hold "&", "<", a "&amp;" the companion application escaped itself and "]]>".
constexpr const char* kName = "Spring <sale> & more";
constexpr const char* kHostileName = "Tom &amp; Jerry <b>&</b> ]]> \"end\"";
// The stored &amp; must read as a single &: escaping it a second time would hand &amp; back to the
// reader here. The bare & and < read as themselves, which they can do only if they were escaped.
constexpr const char* kHostileNameRead = "Tom & Jerry <b>&</b> ]]> \"end\"";
constexpr const char* kClient = "Acme <&> Co";
constexpr const char* kHostileClient = "P&G <Procter> &amp; ]]> &#38;";
constexpr const char* kHostileClientRead = "P&G <Procter> & ]]> &";
// A companion's HTML with the usual guard of an inline script.
constexpr const char* kScriptTemplate = "<script>//<![CDATA[\nvar ok = 1 && 2 > 1;\n//]]></script>";

// Replaces the run of characters of class allowed after each marker (at most
// n of them) by a placeholder, except where it reads keep.
std::string maskAfter(std::string s, std::string_view marker, size_t n, std::string_view allowed,
                      std::string_view placeholder, std::string_view keep = "") {
  for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + 1)) {
    const size_t from = at + marker.size();
    size_t end = from;
    while (end < s.size() && allowed.find(s[end]) != std::string_view::npos) ++end;
    // Left alone are an empty run, a run longer than n and the value keep. An id that has grown
    // longer than n thus stays visible and fails the golden comparison instead of being hidden.
    if (end == from || end - from > n || s.compare(from, end - from, keep) == 0) continue;
    s.replace(from, end - from, placeholder);
  }
  return s;
}

// The document with its random parts (serving id, viewability id, drawn
// beacon and frame ids) replaced by fixed placeholders; the fixed beacon id
// of image companions stays as written.
std::string masked(std::string doc) {
  constexpr std::string_view hex = "0123456789abcdef";
  doc = maskAfter(doc, "<AdServingId>", 32, hex, "MD5");
  doc = maskAfter(doc, "<ViewableImpression id=\"", 10, "0123456789", "RANDNUMBER");
  doc = maskAfter(doc, "cv-h5-", 10, hex, "TOKEN");
  return maskAfter(doc, "beacon_", 10, hex, "TOKEN", "c5a0d3e41e");
}

// The stores live for a whole suite and are reset before each test. Suites derived from this class
// inherit the set-up, so each creates its own stores and deletes them at its end; the shared
// pointer works because suites run one after another.
class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores = new testsupport::TestStores("va_");
    adDelivery::ads::Init();
  }
  static void TearDownTestSuite() { delete stores; }
  // A failed assertion in SetUp keeps the test body from running, so no test works on stores that
  // report an error or could not be reset. Settings are exported before Init is called again, and
  // the web paths are set with overwriting on, so values left by another test do not carry over.
  void SetUp() override {
    ASSERT_EQ(stores->Error(), "");
    ASSERT_EQ(stores->Reset(), "");
    stores->redis.ExportSettings();
    adDelivery::ads::Init();
    for (const auto& [k, v] : std::map<std::string, std::string>{{"webpath_protocol", "https://"},
                                                                  {"webpath_delivery", "ads.test/delivery"},
                                                                  {"webpath_images", "img.test/images"},
                                                                  {"webpath_root", "www.test"},
                                                                  {"webpath_mezzanine", "mz.test/"},
                                                                  {"app_name", "Vireo"}})
      ::setenv(k.c_str(), v.c_str(), 1);
    fixtureRows();
  }
  static testsupport::TestDatabase& db() { return stores->db; }
  static testsupport::TestRedis& redis() { return stores->redis; }

  static void fixtureRows() {
    ASSERT_EQ(db().Insert("clients", {{"clientid", "3"}, {"clientname", kClient}}), "");
    ASSERT_EQ(db().Insert("clients", {{"clientid", "5"}, {"clientname", kHostileClient}}), "");
    // Campaign 50 belongs to the advertiser with the awkward name, 30 and 31 to the other. Of
    // these two, 30 has an expiry time and a revenue and 31 has neither. Campaign 99 of the golden
    // cases has no row, so it has no advertiser.
    ASSERT_EQ(db().Insert("campaigns", {{"campaignid", "50"}, {"clientid", "5"}, {"revenue", "1"}}), "");
    ASSERT_EQ(db().Insert("campaigns", {{"campaignid", "30"}, {"clientid", "3"},
                                        {"expire_time", "2027-01-31 23:59:59"}, {"revenue", "12.5"}}),
              "");
    ASSERT_EQ(db().Insert("campaigns", {{"campaignid", "31"}, {"clientid", "3"}}), "");
    // IAB3 holds the end mark of a CDATA section, so a name copied unchanged into CDATA would
    // close the section early.
    ASSERT_EQ(db().Exec("INSERT INTO kelp_site_categories (value, category_name) VALUES "
                        "('IAB1', 'Arts & Entertainment'), ('IAB2', 'Automotive'), ('IAB3', 'Food & ]]> <Drink>')"),
              "");
    // Element rows refer to these through vast_companion_banner_id. They differ in storage type:
    // web, sql, html, txt and url. Among the html ones, 503 names a bundle where 505 and 507 carry
    // a template. 504 has size 0, and 502, 505 and 506 have no click URL.
    const std::vector<Columns> companions = {
        {{"bannerid", "501"}, {"storagetype", "web"}, {"filename", "c.png"}, {"width", "300"}, {"height", "250"},
         {"url", "https://land.test/c?x=1&y=2"}},
        {{"bannerid", "502"}, {"storagetype", "sql"}, {"filename", "s.gif"}, {"contenttype", "gif"},
         {"width", "300"}, {"height", "60"}},
        {{"bannerid", "503"}, {"storagetype", "html"}, {"filename", "bundle7"}, {"width", "320"},
         {"height", "50"}, {"url", "https://land.test/h"}},
        {{"bannerid", "504"}, {"storagetype", "txt"}, {"bannertext", "Buy <b>now</b>"}, {"width", "0"},
         {"height", "0"}, {"url", "https://land.test/t"}},
        {{"bannerid", "505"}, {"storagetype", "html"}, {"htmltemplate", "<p>tpl</p>"}, {"width", "728"},
         {"height", "90"}},
        {{"bannerid", "506"}, {"storagetype", "url"}, {"imageurl", "https://cdn.test/u.jpg"}, {"width", "468"},
         {"height", "60"}},
        {{"bannerid", "507"}, {"storagetype", "html"}, {"htmltemplate", kScriptTemplate}, {"width", "300"},
         {"height", "250"}, {"url", "https://land.test/c?q=]]>&r=<1>"}},
    };
    for (Columns c : companions) {
      c.push_back({"campaignid", "31"});
      ASSERT_EQ(db().Insert("banners", c), "");
    }
  }

  // The element row of a banner: the common linear settings, then extra.
  static void addElement(int64_t bannerId, const Columns& extra) {
    Columns c = {{"banner_id", std::to_string(bannerId)},
                 {"vast_video_duration", "30"},
                 {"vast_video_delivery", "progressive"},
                 {"vast_video_type", "video/mp4"},
                 {"vast_video_bitrate", "500"},
                 {"vast_video_outgoing_filename", "https://cdn.test/v.mp4"},
                 {"vast_video_clickthrough_url", "https://land.test/?a=1&b=2"},
                 {"vast_thirdparty_clicktracking", "https://ct.test/c"},
                 {"vast_thirdparty_clickcustom", "https://cc.test/c"},
                 {"vast_thirdparty_impression", "https://imp3.test/i"},
                 {"vast_wrapper_url", "https://wrap.test/vast.xml"},
                 {"vast_video_skip_duration", "00:00:05"},
                 {"vast_video_skip_progress_duration", "00:00:10"}};
    // A column named in extra overwrites its default instead of being added again, as an INSERT
    // may name a column just once. The value std::nullopt takes a default away, as in the cases
    // without a click-through URL.
    for (const auto& kv : extra) {
      bool replaced = false;
      for (auto& have : c)
        if (have.first == kv.first) have.second = kv.second, replaced = true;
      if (!replaced) c.push_back(kv);
    }
    ASSERT_EQ(db().Insert("kelpbanner_vast_element", c), "");
  }

  // Width and height get the same code, because a document is rendered only when the two agree;
  // OtherSizesKeepTheirHtmlYetFillTheCache covers pairs that do not.
  static AdDetails banner(int64_t id, int64_t campaign, int64_t size, std::string url = "https://land.test/o",
                          std::string filename = "banner.jpeg", std::string name = kName) {
    AdDetails ad;
    ad.Ad_id = id;
    ad.Placement_id = campaign;
    ad.Name = std::move(name);
    ad.Width = ad.Height = size;
    ad.Url = std::move(url);
    ad.Filename = std::move(filename);
    return ad;
  }

  // The ad is a copy into which VideoAdRender writes its document. When the sizes call for no
  // document, the Html set by the caller comes back unchanged.
  static std::string render(AdDetails ad) {
    adDelivery::structure::ZoneDetails zone;
    zone.Zoneid = 7;
    VideoAdRender(ad, zone);
    return ad.Html;
  }

  static testsupport::TestStores* stores;
};
testsupport::TestStores* VideoTest::stores = nullptr;

// What a parser must read at a place of a document: every node the XPath
// selects has the text want (or, when not whole, holds it).
struct Read {
  std::string xpath;
  std::string want;
  bool whole = true;
};

// The trailing fields have defaults, so a row lists them just as far as it departs from them. Rows
// are positional: to change the title, a row must write url and filename too.
struct GoldenCase {
  const char* name;
  int64_t bannerId;
  int64_t campaign;
  int64_t size;  // -3 linear, -2 overlay
  std::optional<Columns> element;  // none: the banner has no element row
  std::string url = "https://land.test/o";
  std::string filename = "banner.jpeg";
  std::string title = kName;        // the banner's name
  std::string titleRead = kName;    // the name as read from element text
  std::vector<Read> reads = {};     // more places to read back
};

// Has to stay above kGoldenCases: objects of one source file are initialized from top to bottom,
// and with() copies this one while the table is being built.
const Columns kOverlay = {{"vast_overlay_format", "image_overlay"}, {"vast_overlay_width", "300"},
                          {"vast_overlay_height", "50"}};

// Appends without looking for duplicates; addElement settles those, and the later entry wins.
Columns with(Columns base, const Columns& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The campaign selects the advertiser: 30 and 31 the plain one, 50 the hostile one, 99 none.
// vast_type 1 to 4 stands for versions 2.0, 3.0, 4.0 and 4.1. A case without an element row is
// rendered from a zero record, which for a linear banner means a DAAST 4.1 wrapper. Rows with
// reads also check single places, since a golden file alone does not show that a value survives
// parsing.
const GoldenCase kGoldenCases[] = {
    {"vast20_inline", 101, 30, -3, Columns{{"vast_type", "1"}, {"get_third_internal_type", "1"}}},
    {"vast20_wrapper", 102, 30, -3,
     Columns{{"vast_type", "1"}, {"get_third_internal_type", "2"}, {"vast_video_clickthrough_url", std::nullopt}}},
    {"vast30_inline_companion", 103, 30, -3,
     Columns{{"vast_type", "2"}, {"get_third_internal_type", "1"}, {"vast_companion_banner_id", "501"},
             {"vast_thirdparty_companion_alttext", "Alt <text>"}, {"vast_thirdparty_companion_assetwidth", "600"},
             {"vast_thirdparty_companion_assetheight", "500"}, {"vast_thirdparty_companion_pxratio", "2"},
             {"vast_thirdparty_companion_expandedwidth", "900"},
             {"vast_thirdparty_companion_clicktracking", "https://cct.test/c"}}},
    {"vast30_wrapper_no_revenue", 104, 31, -3,
     Columns{{"vast_type", "2"}, {"vast_video_skip_duration", std::nullopt},
             {"vast_video_skip_progress_duration", std::nullopt}}},
    {"vast40_inline", 105, 30, -3,
     Columns{{"vast_type", "3"}, {"get_third_internal_type", "1"}, {"is_conditionalad", "1"},
             {"vast4_verificationurl1", "https://v1.test/v.js"}, {"vast4_adverificationtype1", "1"},
             {"vast4_verificationurl2", "https://v2.test/v.swf"}, {"vast4_adverificationtype2", "2"},
             {"iabcategory", "IAB1, IAB2"}, {"vast_icon_filename", "https://icons.test/img/logo.jpg"},
             {"vast_icon_width", "20"}, {"vast_icon_height", "21"}, {"vast_icon_xposition", "-1"},
             {"vast_icon_yposition", "2"}, {"vast_icon_offset", "00:00:01"}, {"vast_icon_duration", "00:00:09"},
             {"icon_click_url", "https://icon.test/click"}, {"vast_video_outgoing_filename1", "https://cdn.test/1.webm"},
             {"vast_video_type_1", "video/webm"}, {"vast_video_bitrate_1", "800"},
             {"vast_video_outgoing_filename2", "https://cdn.test/2.ogv"}, {"vast_video_type_2", "video/ogg"},
             {"vast_video_bitrate_2", "300"}, {"interactive_mediafile", "https://cdn.test/i.js"},
             {"is_mezzininefile", "1"}, {"mezzanine_en", "1"}, {"internal_file", "a/b.mov"},
             {"vast_companion_banner_id", "502"}}},
    {"vast40_wrapper", 106, 30, -3,
     Columns{{"vast_type", "3"}, {"get_third_internal_type", "0"}, {"vast_wrapper_fallbacknoads", "1"},
             {"vast_wrapper_allowmultipleads", "0"}, {"vast_wrapper_followadditional", "1"},
             {"iabcategory", "IAB1"}, {"vast_icon_filename", "/img/logo.big.png"}, {"vast_icon_width", "5"},
             {"vast_companion_banner_id", "503"}}},
    {"vast41_inline", 107, 30, -3,
     Columns{{"vast_type", "4"}, {"ad_type", "2"}, {"get_third_internal_type", "1"}, {"vast_4_1_url", "https://cc.test/1.srt"},
             {"vast_4_1_type_file", "1"}, {"vast_4_1_language", "1"}, {"vast_4_1_url_1", "https://cc.test/2.vtt"},
             {"vast_4_1_type_file_1", "2"}, {"vast_4_1_language_1", "3"}, {"vast_4_1_url_2", "https://cc.test/3"},
             {"vast_4_1_type_file_2", "9"}, {"vast_4_1_language_2", "3"}, {"vid_upload_type", "Internal"},
             {"vast_video_outgoing_filename", "videos/v.mp4"}, {"is_mezzininefile", "1"}, {"mezzanine_en", "2"},
             {"url_file", "https://mz.test/m.mov"}, {"vast_companion_banner_id", "504"},
             {"vast4_verificationurl2", "https://v2.test/v.js"}, {"vast4_adverificationtype1", "1"},
             {"vast4_adverificationtype2", "1"}}},
    {"vast41_wrapper_no_advertiser", 108, 99, -3,
     Columns{{"vast_type", "4"}, {"ad_type", "2"}, {"get_third_internal_type", "2"}, {"is_conditionalad", "1"}}},
    {"daast_inline", 109, 30, -3,
     Columns{{"vast_type", "4"}, {"ad_type", "1"}, {"get_third_internal_type", "1"},
             {"vast_video_clickthrough_url", std::nullopt}, {"vast_video_duration", "86400"},
             {"vast_companion_banner_id", "505"}, {"vid_upload_type", "internal"}}},
    {"daast_wrapper_no_row", 110, 30, -3, std::nullopt},
    {"overlay20_inline_companion", 111, 30, -2,
     with(kOverlay, {{"vast_type", "1"}, {"vast_overlay_expanded_width", "600"}, {"vast_overlay_expanded_height", "100"},
                     {"vast_overlay_expandedminduration", "00:00:05"}, {"vast_companion_banner_id", "506"}})},
    {"overlay30_wrapper_click_form", 112, 30, -2,
     Columns{{"vast_type", "2"}, {"vast_overlay_format", "text_overlay"}},
     ""},
    {"overlay40_inline", 113, 30, -2,
     with(kOverlay, {{"vast_type", "3"}, {"vast_creative_type", "GIF"}, {"iabcategory", "IAB2"},
                     {"vast_thirdparty_clicktracking", std::nullopt}})},
    {"overlay40_wrapper", 114, 30, -2,
     Columns{{"vast_type", "3"}, {"is_conditionalad", "1"}, {"vast_overlay_wrapper", "https://wrap.test/ov.xml"},
             {"vast_wrapper_fallbacknoads", "1"}}},
    {"overlay41_inline_companion", 115, 30, -2,
     with(kOverlay, {{"vast_type", "4"}, {"vast_companion_banner_id", "501"}}), "https://land.test/o", "banner.PNG"},
    {"overlay41_wrapper_no_row", 116, 30, -2, std::nullopt},
    // Stored values that need escaping in every kind of slot: element text,
    // attribute values in double quotes, and CDATA holding "]]>".
    {"vast41_inline_hostile", 117, 50, -3,
     Columns{{"vast_type", "4"}, {"ad_type", "2"}, {"get_third_internal_type", "1"},
             {"vast_video_delivery", "progressive\" x=\"1"}, {"vast_video_type", "video/mp4 & <x>"},
             {"vast_video_outgoing_filename", "https://cdn.test/v.mp4?a=1&b=]]>"},
             {"vast_video_clickthrough_url", "https://land.test/?a=1&b=]]>"},
             {"vast_video_skip_duration", "00:00:05\""}, {"vast_video_skip_progress_duration", "10%&amp;"},
             {"vast_icon_filename", "https://icons.test/i.png?x=]]>"}, {"vast_icon_offset", "\"<>\""},
             {"vast_icon_duration", "&#x26;"}, {"iabcategory", "IAB3"}, {"vast_companion_banner_id", "507"},
             {"vast_thirdparty_companion_alttext", "Alt ]]> & <text>"},
             {"vast_thirdparty_companion_pxratio", "2\"&"}},
     "https://land.test/o", "banner.jpeg", kHostileName, kHostileNameRead,
     {{"//MediaFile/@delivery", "progressive\" x=\"1"},
      {"//MediaFile/@type", "video/mp4 & <x>"},
      {"//MediaFile", " https://cdn.test/v.mp4?a=1&b=]]> "},
      {"//ClickThrough", "___kqdest=https://land.test/?a=1&b=]]>", false},
      {"//Linear/@skipoffset", "00:00:05\""},
      {"//Tracking[@event='progress']/@offset", "10%&"},
      {"//Icon/@offset", "\"<>\""},
      {"//Icon/@duration", "&"},
      {"//Icon/HTMLResource", "https://icons.test/i.png?x=]]>"},
      {"//Category", "Food & ]]> <Drink>"},
      {"//Companion/@pxRatio", "2\"&"},
      {"//Companion/HTMLResource", kScriptTemplate, false},
      {"//CompanionClickThrough", "https://land.test/c?q=]]>&r=<1>"},
      {"//AltText", " Alt ]]> & <text> "}}},
    // A file name that ends in characters of two bytes each.
    {"overlay41_inline_hostile", 118, 50, -2,
     with(kOverlay, {{"vast_type", "4"}, {"vast_overlay_expandedminduration", "<5s> & \"more\""}}),
     "https://land.test/o?a=]]>", "affiche-\xc3\xa9t\xc3\xa9", kHostileName, kHostileNameRead,
     {{"//StaticResource/@creativeType", "image/\xc3\xa9t\xc3\xa9"},
      {"//StaticResource", "https://img.test/images/affiche-\xc3\xa9t\xc3\xa9"},
      {"//NonLinear/@minSuggestedDuration", "<5s> & \"more\""},
      {"//NonLinearClickThrough", "___kqdest=https://land.test/o?a=]]>", false}}},
};

// The document (random parts masked) against its golden file.
void expectGolden(const std::string& name, const std::string& doc) {
  const std::string path = kGoldenDir + name + ".xml";
  // In update mode the file is written first and compared afterwards, so the check passes by
  // construction; a real comparison takes another run without the variable.
  if (std::getenv("SSP_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(kGoldenDir);
    // The stream is a temporary, closed and flushed at the end of this statement, so the read
    // below sees the whole document.
    std::ofstream(path, std::ios::binary) << doc;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(doc, want.str()) << name;
}

// One test for the whole table: each case has banner ids of its own, so the
// cases share the database and cache without touching each other's rows.
TEST_F(VideoTest, DocumentsMatchTheirGoldenFiles) {
  for (const GoldenCase& c : kGoldenCases) {
    if (c.element) addElement(c.bannerId, *c.element);
    expectGolden(c.name, masked(render(banner(c.bannerId, c.campaign, c.size, c.url, c.filename, c.title))));
  }
}

// What a parser reads from a document of a banner named title of campaign's
// advertiser: it is well-formed, and the names read back as stored.
void expectReadable(const std::string& name, const std::string& doc, const std::string& title,
                    const std::string& titleRead, const std::string& clientRead, const std::vector<Read>& reads) {
  const testsupport::XmlDoc xml(doc);
  ASSERT_EQ(xml.Error(), "") << name << "\n" << doc;
  // The title must read exactly as stored, with a blank on either side and references undecoded:
  // &amp; stays five characters. The description and the advertiser are expected decoded, so there
  // the same text reads as &. A document without one of these elements passes the loop for it.
  for (const std::string& got : xml.Select("//AdTitle")) EXPECT_EQ(got, " " + title + " ") << name;
  for (const std::string& got : xml.Select("//Description")) EXPECT_EQ(got, titleRead) << name;
  for (const std::string& got : xml.Select("//Advertiser")) EXPECT_EQ(got, clientRead) << name;
  for (const Read& r : reads) {
    const std::vector<std::string> got = xml.Select(r.xpath);
    // Without this check a path that selects nothing would pass, since the loop below would have
    // no nodes to test.
    EXPECT_FALSE(got.empty()) << name << " " << r.xpath;
    for (const std::string& g : got) {
      if (r.whole) EXPECT_EQ(g, r.want) << name << " " << r.xpath;
      else EXPECT_NE(g.find(r.want), std::string::npos) << name << " " << r.xpath << ": " << g;
    }
  }
}

// Mirrors the campaign rows of fixtureRows and has to change with them; a campaign without a row
// is expected to read as an empty name.
std::string clientReadOf(int64_t campaign) {
  if (campaign == 50) return kHostileClientRead;
  return campaign == 30 || campaign == 31 ? kClient : "";
}

TEST_F(VideoTest, GoldenDocumentsParseAndReadBackTheStoredValues) {
  for (const GoldenCase& c : kGoldenCases) {
    if (c.element) addElement(c.bannerId, *c.element);
    const std::string doc = render(banner(c.bannerId, c.campaign, c.size, c.url, c.filename, c.title));
    expectReadable(c.name, doc, c.title, c.titleRead, clientReadOf(c.campaign), c.reads);
  }
}

TEST_F(VideoTest, OtherSizesKeepTheirHtmlYetFillTheCache) {
  addElement(101, {{"vast_type", "1"}, {"iabcategory", "IAB1"}});
  // A document needs width and height to carry the same video code, so the mixed pairs -3 by -2
  // and -2 by -3 count as other sizes just like 300 by 250.
  for (const auto& [w, h] : std::vector<std::pair<int64_t, int64_t>>{{-3, -2}, {300, 250}, {-2, -3}}) {
    AdDetails ad = banner(101, 30, 0);
    ad.Width = w, ad.Height = h;
    ad.Html = "as it was";
    EXPECT_EQ(render(ad), "as it was") << w << "x" << h;
  }
  // Nothing was rendered, yet the lookups were made and stored: the element row under the banner
  // id, the advertiser under campaign id 30 rather than client id 3, and the category name under
  // its code.
  EXPECT_NE(redis().Get("advast101"), std::nullopt);
  EXPECT_NE(redis().Get("client_30"), std::nullopt);
  EXPECT_EQ(redis().Get("iabcategoryIAB1"), "\"Arts \\u0026 Entertainment\"");
  const long long ttl = redis().Ttl("advast101");
  EXPECT_GT(ttl, 100);
  EXPECT_LE(ttl, 120);
}

TEST_F(VideoTest, ACachedElementRowIsUsedAndAZeroOneIsReadAgain) {
  // Without a row the zero record is cached, and the next request asks the table again.
  EXPECT_NE(render(banner(110, 30, -3)).find("<Ad id=\"0\""), std::string::npos);
  ASSERT_NE(redis().Get("advast110"), std::nullopt);
  addElement(110, {{"vast_type", "1"}, {"get_third_internal_type", "1"}});
  const std::string first = render(banner(110, 30, -3));
  EXPECT_NE(first.find("version=\"2.0\""), std::string::npos);
  // A cached record with a row id is taken as it is.
  ASSERT_EQ(db().Exec("UPDATE @PREFIX@kelpbanner_vast_element SET vast_type = 2"), "");
  // The table now asks for version 3.0, so an unchanged document shows that the cached row was
  // used. Both sides are masked, as each render draws new random ids.
  EXPECT_EQ(masked(render(banner(110, 30, -3))), masked(first));
}

TEST_F(VideoTest, UnknownCategoryNamesAreEmptyAndAskedForAgain) {
  // The list is split at commas without trimming, which gives IAB9, IAB2, IAB1 with a leading
  // blank, and an empty piece. Of these pieces IAB2 alone matches a row at this point.
  addElement(105, {{"vast_type", "3"}, {"get_third_internal_type", "1"}, {"iabcategory", "IAB9,IAB2, IAB1,"}});
  const std::string doc = render(banner(105, 30, -3));
  const std::string authority = "<Category authority='http://www.iabtechlab.com/categoryauthority'>";
  EXPECT_NE(doc.find(authority + "<![CDATA[]]></Category>\n\t\t\t" + authority + "<![CDATA[Automotive]]>"),
            std::string::npos);
  EXPECT_EQ(redis().Get("iabcategoryIAB9"), "\"\"");
  EXPECT_EQ(redis().Get("iabcategory IAB1"), "\"\"");  // the blank after the comma is part of the code
  EXPECT_EQ(redis().Get("iabcategory"), "\"\"");       // the empty piece after the last comma
  ASSERT_EQ(db().Exec("INSERT INTO kelp_site_categories (value, category_name) VALUES ('IAB9', 'Late')"), "");
  // A cached empty name does not count as an answer, so the row added in between is found by the
  // next render.
  EXPECT_NE(render(banner(105, 30, -3)).find("<![CDATA[Late]]>"), std::string::npos);
}

TEST_F(VideoTest, RevenueHasFourDecimals) {
  addElement(104, {{"vast_type", "2"}});
  // Puts the advertiser into the cache under campaign 77, which has no row, so the revenue can
  // come from this record alone. It has five decimals and is expected rounded to 0.1235, not cut
  // to 0.1234.
  ASSERT_TRUE(redis().Set("client_77", R"({"Clientid":5,"Clientname":"C","Clientexp":{"String":"","Valid":false},)"
                                       R"("Revenue":{"Float64":0.12345,"Valid":true}})"));
  EXPECT_NE(render(banner(104, 77, -3)).find("<![CDATA[0.1235]]></Pricing>"), std::string::npos);
}

TEST_F(VideoTest, UnknownCompanionBannerGivesAnEmptyCompanion) {
  // Banner 999 has no row, so the companion is rendered from an empty record: its id, width and
  // height are 0, and its tracking address carries banner 0.
  addElement(103, {{"vast_type", "3"}, {"vast_companion_banner_id", "999"},
                   {"vast_thirdparty_companion_clicktracking", "https://cct.test/c"}});
  const std::string doc = render(banner(103, 30, -3));
  EXPECT_NE(doc.find("<Companion id=\"0\" width=\"0\" height=\"0\">\n\t\t\t\t\t\t\t<TrackingEvents>"),
            std::string::npos);
  EXPECT_NE(doc.find("bannerid=0&zoneid=0&event=creativeView"), std::string::npos);
  // The click tracking belongs to the element row and is still written, while the resource and the
  // click-through would come from the companion banner and are left out.
  EXPECT_NE(doc.find("<CompanionClickTracking><![CDATA[https://cct.test/c]]>"), std::string::npos);
  EXPECT_EQ(doc.find("HTMLResource"), std::string::npos);
  EXPECT_EQ(doc.find("CompanionClickThrough"), std::string::npos);
}

// Documents built from an element record alone, without the database.
class VastPartsTest : public VideoTest {
 protected:
  // Fixed ids and a one-letter tracking address keep the documents predictable. The SetUp of
  // VideoTest still runs for these tests, and with it the web paths from which the image and
  // mezzanine addresses are built.
  static adDelivery::ads::VastParts parts() {
    adDelivery::ads::VastParts p;
    p.adId = "1", p.zoneId = "7", p.trackingUrl = "T";
    return p;
  }
};

TEST_F(VastPartsTest, IconResourceFollowsTheExtensionOfTheLastPathElement) {
  // The piece between the first and the second dot of the last path element decides, and it has to
  // be jpg or jpeg in lower case. So logo.jpg.gz counts as an image, while /img/logo.big.png
  // yields big and does not. Dots in directory names play no part.
  const std::pair<const char*, bool> cases[] = {
      {"logo.jpg", true},         {"logo.jpeg", true},         {"/a.b/logo.jpeg", true}, {"logo.JPG", false},
      {"/img/logo.big.png", false}, {"/img.jpg/logo", false}, {"logo.jpg.gz", true},    {"logo.", false}};
  for (const auto& [file, image] : cases) {
    VideoAd v;
    v.Vast_icon_filename.String = file;
    auto p = parts();
    adDelivery::ads::PrepareLinearParts(p, v);
    const std::string resource = image ? "<StaticResource creativeType=\"image/jpeg\"><![CDATA["
                                       : "<HTMLResource><![CDATA[";
    EXPECT_NE(p.icon.find(resource + file + "]]>"), std::string::npos) << file;
  }
}

TEST_F(VastPartsTest, OverlayCreativeTypeFromStoredTypeOrFileName) {
  struct Case {
    const char* stored;
    const char* filename;
    const char* want;
  };
  // A stored type wins over the file name and is used whole, in lower case, with jpeg written as
  // jpg. Without one, the last three characters of the file name are taken, also in lower case:
  // banner.PNG gives png, and banner.jpeg gives peg, which becomes jpg. Shorter names are used
  // entire, and no dot is looked for, so one may end up in the type.
  const Case cases[] = {{"", "banner.jpeg", "image/jpg"}, {"", "banner.PNG", "image/png"},
                        {"GIF", "banner.png", "image/gif"}, {"jpeg", "x", "image/jpg"},
                        {"", "", "image/"},               {"", "ab", "image/ab"},
                        // Characters, not bytes: a name in UTF-8 is never cut inside a character.
                        {"", "affiche-\xc3\xa9t\xc3\xa9", "image/\xc3\xa9t\xc3\xa9"},
                        {"", "x\xe2\x82\xac.g", "image/\xe2\x82\xac.g"},
                        {"", "\xc3\xa9t", "image/\xc3\xa9t"},
                        {"", "\xf0\x9f\x8e\xac" "ab", "image/\xf0\x9f\x8e\xac" "ab"},
                        // A stored type goes into its attribute escaped.
                        {"x\"<y", "b.png", "image/x&quot;&lt;y"}};
  for (const Case& c : cases) {
    VideoAd v;
    v.Vast_overlay_format.String = "image_overlay";
    v.Vast_creative_type.String = c.stored;
    AdDetails ad;
    ad.Filename = c.filename;
    const std::string doc = adDelivery::ads::OverlayDocument(parts(), v, ad);
    EXPECT_NE(doc.find(std::string("creativeType=\"") + c.want + "\"><![CDATA[https://img.test/images/" +
                       c.filename + "]]>"),
              std::string::npos)
        << c.stored << " " << c.filename;
  }
}

TEST_F(VastPartsTest, VersionAdTypeAndKindChooseTheLinearDocument) {
  struct Case {
    int64_t vastType, adType, kind;
    const char* want;  // root, version and container
  };
  // Types 1, 2 and 3 give versions 2.0, 3.0 and 4.0, and the other values tried give 4.1. The ad
  // type changes the root just for 4.1, where 2 means VAST and 0 or 1 means DAAST. Kind 1 asks for
  // InLine and the other kinds for Wrapper, but DAAST needs ad type 1 as well, so 4/0/1 is a
  // Wrapper. The last row is the zero record of a banner without an element row.
  const Case cases[] = {{1, 0, 1, "VAST 2.0 InLine"},  {1, 1, 0, "VAST 2.0 Wrapper"}, {2, 1, 1, "VAST 3.0 InLine"},
                        {2, 0, 2, "VAST 3.0 Wrapper"}, {3, 2, 1, "VAST 4.0 InLine"},  {3, 0, 0, "VAST 4.0 Wrapper"},
                        {4, 2, 1, "VAST 4.1 InLine"},  {4, 2, 2, "VAST 4.1 Wrapper"}, {4, 1, 1, "DAAST 4.1 InLine"},
                        {4, 1, 2, "DAAST 4.1 Wrapper"}, {4, 0, 1, "DAAST 4.1 Wrapper"}, {9, 2, 1, "VAST 4.1 InLine"},
                        {0, 0, 0, "DAAST 4.1 Wrapper"}};
  for (const Case& c : cases) {
    VideoAd v;
    v.Vast_type = c.vastType, v.Ad_type.Int64 = c.adType, v.Get_third_internal_type.Int64 = c.kind;
    auto p = parts();
    adDelivery::ads::PrepareLinearParts(p, v);
    const std::string doc = adDelivery::ads::LinearDocument(p, v);
    // The container is the first element indented by two tabs. The text compared joins the root's
    // name up to the first blank, the three characters of the version and the container's name.
    // This needs the document to begin with its root element: an XML declaration in front would be
    // read as the root.
    const size_t container = doc.find("\t\t<") + 3;
    const std::string got = doc.substr(1, doc.find(' ') - 1) + " " + doc.substr(doc.find("version=\"") + 9, 3) +
                            " " + doc.substr(container, doc.find_first_of("> ", container) - container);
    EXPECT_EQ(got, c.want) << c.vastType << "/" << c.adType << "/" << c.kind;
  }
}

TEST_F(VastPartsTest, CompanionOfAnUnknownVersionTakesTheVast4Form) {
  VideoAd v;
  // Type 7 names no known version, so the companion takes the form with the required attribute and
  // a UniversalAdId. The id 9 comes from the companion's record and not from that of the ad, which
  // is empty here.
  v.Vast_type = 7;
  AdDetails companion;
  companion.Ad_id = 9;
  const std::string c = adDelivery::ads::CompanionCreative(v, AdDetails{}, companion);
  EXPECT_NE(c.find("<CompanionAds required=\"any\">\n\t\t\t\t\t\t<Companion id=\"9\" width=\"0\" height=\"0\">"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("<UniversalAdId idRegistry=\"unknown\">unknown</UniversalAdId>"), std::string::npos);
}

TEST_F(VastPartsTest, MezzanineNeedsItsFlagAndASource) {
  struct Case {
    int64_t flag, source;
    const char* internal;
    const char* want;
  };
  // The flag must be 1. Source 1 takes the internal file, put behind the protocol and the
  // mezzanine path, and needs a file name. Source 2 ignores the internal file and writes its
  // element even when its own address is empty, and source 3 writes nothing.
  const Case cases[] = {{1, 1, "f.mov", "<Mezzanine><![CDATA[https://mz.test/f.mov]]></Mezzanine>"},
                        {1, 1, "", ""},
                        {1, 2, "f.mov", "<Mezzanine><![CDATA[]]></Mezzanine>"},
                        {0, 1, "f.mov", ""},
                        {1, 3, "f.mov", ""}};
  for (const Case& c : cases) {
    VideoAd v;
    v.Is_mezzininefile.Int64 = c.flag, v.Mezzanine_en.Int64 = c.source, v.Internal_file.String = c.internal;
    auto p = parts();
    adDelivery::ads::PrepareLinearParts(p, v);
    // The indentation and the line end belong to the piece itself, so a document without a
    // mezzanine file gets no blank line. For an empty expectation c.want[0] is the terminating
    // zero and therefore false.
    EXPECT_EQ(p.mezzaninefile, c.want[0] ? "\t\t\t\t\t\t\t" + std::string(c.want) + "\n" : "")
        << c.flag << c.source << c.internal;
  }
}

// Ad pods: banners 201.. with their own element rows, rendered for zone 7.
class PodTest : public VideoTest {
 protected:
  static std::string pod(const std::vector<AdDetails>& ads, int64_t limit) {
    adDelivery::structure::ZoneDetails zone;
    zone.Zoneid = 7;
    return adDelivery::ads::VideoAdRenderAdPod(ads, zone, limit);
  }
  // The root's start and the ids and sequence numbers of its Ad elements, as "VAST 3.0: 201/1 202/2".
  static std::string outline(const std::string& doc) {
    // An empty document is a valid result for a pod, and substr(1) on it would throw.
    if (doc.empty()) return "";
    std::string out = doc.substr(1, doc.find(' ') - 1) + " " +
                      doc.substr(doc.find("version=\"") + 9, 3) + ":";
    for (size_t at = doc.find("<Ad id=\""); at != std::string::npos; at = doc.find("<Ad id=\"", at + 1)) {
      // The offsets 8 and 10 are the lengths of the two texts searched for, so both positions
      // point at the first character of a value.
      const size_t id = at + 8, seq = doc.find("sequence=\"", at) + 10;
      out += " " + doc.substr(id, doc.find('"', id) - id) + "/" + doc.substr(seq, doc.find('"', seq) - seq);
    }
    return out;
  }
  // A linear banner with an element row of this version, ad type and kind.
  static AdDetails linear(int64_t id, const char* vastType, const char* adType, const char* kind, Columns extra = {}) {
    // The three settings go to the front, so a column repeated in extra comes later and wins in
    // addElement.
    extra.insert(extra.begin(), {{"vast_type", vastType}, {"ad_type", adType}, {"get_third_internal_type", kind}});
    addElement(id, extra);
    return banner(id, 30, -3);
  }
};

TEST_F(PodTest, GoldenPods) {
  // The first entry is the empty record that a failed draw leaves. Banner 202 is an overlay and
  // inserts its row directly, because linear() returns linear banners. The last entry, version 4.1
  // with ad type 1, decides the root of the whole pod.
  const std::vector<AdDetails> daast = {
      AdDetails{},
      linear(201, "2", "2", "1", {{"vast_companion_banner_id", "501"}}),
      [] {
        addElement(202, {{"vast_type", "2"}, {"vast_companion_banner_id", "506"}});
        return banner(202, 30, -2);
      }(),
      linear(203, "3", "2", "2", {{"vast_wrapper_fallbacknoads", "1"}, {"iabcategory", "IAB1"}}),
      linear(204, "4", "1", "1",
             {{"vast_companion_banner_id", "505"}, {"vast_video_clickthrough_url", std::nullopt}, {"is_conditionalad", "1"}}),
  };
  const std::vector<AdDetails> vast41 = {
      linear(205, "2", "0", "2"),
      linear(206, "4", "2", "1", {{"vast_4_1_url", "https://cc.test/1.srt"}, {"vast_4_1_type_file", "2"}}),
      linear(207, "4", "0", "2"),
  };
  // Hostile names and settings in a pod whose DAAST ad carries its companion twice.
  const auto hostile = [](AdDetails ad) {
    // The campaign can be changed after the row is inserted, since element rows are tied to the
    // banner id.
    ad.Placement_id = 50;
    ad.Name = kHostileName;
    return ad;
  };
  const std::vector<AdDetails> hostilePod = {
      hostile(linear(208, "3", "0", "1", {{"vast_video_delivery", "a\"b&c"}})),
      hostile(linear(209, "4", "1", "1", {{"vast_companion_banner_id", "507"}})),
  };
  // The documents are rendered while this table is being built. One title and one client per pod
  // are enough because the named banners of a pod share them, and expectReadable applies them to
  // all matching elements.
  const struct {
    const char* name;
    std::string doc;
    const char* title;
    const char* titleRead;
    const char* clientRead;
    std::vector<Read> reads;
  } pods[] = {
      {"pod_daast", pod(daast, -1), kName, kName, kClient, {}},
      {"pod_vast41", pod(vast41, -1), kName, kName, kClient, {}},
      {"pod_hostile", pod(hostilePod, -1), kHostileName, kHostileNameRead, kHostileClientRead,
       {{"//Ad[@id='208']//MediaFile/@delivery", "a\"b&c"},
        {"//Ad[@id='209']/InLine/CompanionAds/Creative/CompanionAds/Companion/HTMLResource", kScriptTemplate, false},
        {"//Companion/HTMLResource", kScriptTemplate, false}}},
  };
  for (const auto& p : pods) {
    expectGolden(p.name, masked(p.doc));
    expectReadable(p.name, p.doc, p.title, p.titleRead, p.clientRead, p.reads);
  }
}

TEST_F(PodTest, LimitAndTheLastBannerChooseWhatIsWritten) {
  std::vector<AdDetails> five;
  for (int64_t id = 211; id <= 215; ++id) five.push_back(linear(id, "2", "0", "1"));
  const AdDetails v30 = linear(221, "2", "0", "1"), v40 = linear(222, "3", "0", "1");
  const AdDetails v20 = linear(223, "1", "0", "1"), skipped41 = linear(224, "4", "2", "0");
  const AdDetails daastWrapper = linear(225, "4", "1", "2"), noRow = banner(226, 30, -3);
  AdDetails overlay = linear(227, "3", "0", "1");
  // The element row says version 4.0, but the size code makes this an overlay: it is not written
  // into a pod, yet it can still choose the root.
  overlay.Width = overlay.Height = -2;
  struct Case {
    const char* what;
    std::vector<AdDetails> ads;
    int64_t limit;
    const char* want;
  };
  // The last banner within the limit chooses the root, even if it is not written itself; version
  // 2.0, a failed draw or a missing element row in that place gives no document. Sequence numbers
  // are positions in the list, gaps included: v30, overlay, v40 gives 1 and 3. A failed draw uses
  // up a place and a unit of the limit, so with limit 2 banner 221 is the last one reached, gets
  // number 2 and sets version 3.0, and v40 has no effect.
  const Case cases[] = {
      {"limit 0", five, 0, ""},
      {"empty list", {}, 3, ""},
      {"limit 2", five, 2, "VAST 3.0: 211/1 212/2"},
      {"no bound", five, -1, "VAST 3.0: 211/1 212/2 213/3 214/4 215/5"},
      {"limit past the list", five, 7, "VAST 3.0: 211/1 212/2 213/3 214/4 215/5"},
      {"failed draw first", {AdDetails{}, v30, v40}, 2, "VAST 3.0: 221/2"},
      {"failed draw only", {AdDetails{}, v30}, 1, ""},
      {"overlay between", {v30, overlay, v40}, -1, "VAST 4.0: 221/1 222/3"},
      {"last overlay chooses", {v30, overlay}, -1, "VAST 4.0: 221/1"},
      {"last VAST 2.0", {v30, v40, v20}, -1, ""},
      {"mixed versions", {v30, v40}, -1, "VAST 4.0: 221/1 222/2"},
      {"4.1 video of kind 0", {v30, skipped41}, -1, "VAST 4.1: 221/1"},
      {"DAAST wrapper last", {v30, daastWrapper}, -1, "DAAST 4.1: 221/1"},
      {"no element row last", {v30, noRow}, -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outline(pod(c.ads, c.limit)), c.want) << c.what;
}

}  // namespace
