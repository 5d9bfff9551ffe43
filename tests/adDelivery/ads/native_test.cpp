/*
 * Checks the HTML document that AdRenderNativeAd builds from a banner's Parameters, a
 * PHP-serialised map whose data_objects entry is itself JSON text. php() writes such a map,
 * render() runs it as banner 12 of campaign 3 in zone 7, and afterStyle() cuts off the style block
 * so that a test compares markup alone. One test pins down the whole document; the others vary the
 * header, body, footer or sizes. The path settings are written once for the suite, because no test
 * here changes them.
 */
#include "adDelivery/ads/native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using adDelivery::ads::AdDetails;
using adDelivery::structure::ZoneDetails;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The length is size(), a count of bytes, as PHP's format wants: "Big Sale" becomes s:8:"Big
// Sale"; and a character of several bytes counts as several.
std::string phpText(const std::string& s) { return "s:" + std::to_string(s.size()) + ":\"" + s + "\";"; }

// A PHP-serialised map of texts; a value starting with "=" is written as it stands (i:1; N; a:0:{}).
std::string php(const Pairs& pairs) {
  // The count in front must match the entries that follow. For example title with "ab" gives
  // a:1:{s:5:"title";s:2:"ab";}, while the value "=i:250;" goes in as the integer i:250; with its
  // first character cut off. A text that really begins with "=" therefore cannot be passed this
  // way.
  std::string out = "a:" + std::to_string(pairs.size()) + ":{";
  for (const auto& [k, v] : pairs) out += phpText(k) + (v.rfind("=", 0) == 0 ? v.substr(1) : phpText(v));
  return out + "}";
}

// Valid for one size alone: the 250px and 300px in the ".nv-body img" rule come from the
// parameters of the first test, and the other rules are fixed text.
const char* const kStyle =
    "<style>\n"
    ".nv-main-container {}\n"
    ".nv-header {display: table; width: 100%; padding: 5px 10px;}\n"
    ".nv-header-logo {width: 32px; display: table-cell; vertical-align: middle;}\n"
    ".nv-header-logo img {max-width: 32px; max-height: 32px;}\n"
    ".nv-header-title h3 {margin: auto;}\n"
    ".nv-header-title {padding: 0px 15px; max-width: 70%; display: table-cell; vertical-align: middle;}\n"
    ".nv-header-price strike {opacity: 0.7; color: #5c5959;}\n"
    ".nv-header-price {display: table-cell; width: 140px; max-width: 25%; text-align: right; vertical-align: "
    "middle; color: #ff5252; font-weight: 600;}\n"
    ".nv-body {padding: 5px 10px; text-align: justify; display: table; width: 100%;}\n"
    ".nv-body img {height: 250px; width: 300px; float: left; padding-right: 10px; padding-bottom: 10px;}\n"
    ".nv-footer {padding: 5px 10px; display: table; width: 100%;}\n"
    ".nv-footer .nv-footer-fr {display: table-cell; text-align: left;}\n"
    ".nv-footer .nv-footer-en {display: table-cell; text-align: left;}\n"
    ".nv-footer-phone, .nv-footer-str, .nv-footer-dow, .nv-footer-like, .nv-footer-cta {margin-bottom: 5px;}\n"
    ".nv-footer-cta button {width: 100%; text-align: center; max-width: 150px; padding: 8px 15px; background: "
    "#2f2ff6; color: white; border: none;}\n"
    ".nv-footer-address, .nv-footer-spons, .nv-footer-lk {margin-bottom: 5px;}\n"
    "</style>";

const char* const kImp =
    "<img src='https://d.example/www/delivery/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=7' width='0' "
    "height='0' alt='' style='width: 0px; height: 0px;' />";
// Holds the landing URL of the first test and keeps each "&" bare, unlike the impression image
// above, which writes "&amp;".
const char* const kClick =
    "<a href='https://d.example/www/delivery/cl.php?kqparams=2&bannerid=12&campaignid=3&zoneid=7___kqdest="
    "https://land.example/?a=1&b=2' target='_blank'>";
// The line breaks and tabs are part of the expected output. The body test also searches for this
// text to find where the body ends, so a change of white space in the renderer breaks both uses.
const char* const kFooterStart = "<div class=\"nv-footer\">\n\t\t\t\n\t\t\t<div class=\"nv-footer-fr\">";
const char* const kFooterEnd = "</div>\n\t\t\t</div>";

class NativeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("webpath_protocol", "https://", 1);
    setenv("webpath_delivery", "d.example/www/delivery", 1);
    setenv("webpath_images", "img.example/images", 1);
  }
  // The rendered details of banner 12 of campaign 3 in zone 7.
  static AdDetails render(const std::string& parameters, const std::string& url = "") {
    AdDetails ad;
    ad.Ad_id = 12;
    ad.Placement_id = 3;
    ad.Url = url;
    ad.Parameters = parameters;
    // Neither word appears in the expected documents, which proves that the native renderer leaves
    // Append and Prepend out, unlike the renderer for normal banners.
    ad.Append = "APPEND";
    ad.Prepend = "PREPEND";
    ZoneDetails zone;
    zone.Zoneid = 7;
    adDelivery::ads::AdRenderNativeAd(ad, zone);
    return ad;
  }
  // The markup after the style element, which the first test pins down whole.
  static std::string afterStyle(const std::string& parameters, const std::string& url = "") {
    const std::string html = render(parameters, url).Html;
    const size_t end = html.find("</style>");
    // Skips the 8 characters of "</style>". Without a style block the text gets a prefix that
    // cannot match an expected document, so the test fails and shows the HTML it got.
    return end == std::string::npos ? "no style: " + html : html.substr(end + 8);
  }
};


TEST_F(NativeTest, FullBannerIsWrittenWholeAndLeavesTheTrackingUrlsAlone) {
  // The height is a serialised integer and the width a text, and both end up as plain numbers in
  // the style. The null kp_data_likes must give no "Likes" line. With both prices present the
  // first is struck through and the sales price follows it.
  const std::string parameters =
      php({{"title", "Big Sale"}, {"is_icon_image", "1"}, {"icon_image", "icon.png"}, {"filename", "main.jpg"},
           {"native_height", "=i:250;"}, {"native_width", "300"},
           {"data_objects", R"({"kp_data_price":"$10","kp_data_salesprice":"$5","kp_data_desc":"Cheap & good",)"
                            R"("kp_data_ctatext":"Buy","kp_data_likes":null})"}});
  const AdDetails ad = render(parameters, "https://land.example/?a=1&b=2");
  EXPECT_EQ(ad.Html,
            std::string(kStyle) +
                "<div class=\"nv-main-container\" ><div class=\"nv-header\">"
                "<div class=\"nv-header-logo\"><img src=\"https://img.example/images/icon.png\"></div>"
                "<div class=\"nv-header-title\"><h3>Big Sale</h3></div>"
                "<div class=\"nv-header-price\"><strike>$10</strike> &nbsp;$5</div></div>"
                "<div class=\"nv-body\"><img class=\"nv-body-img\" src=\"https://img.example/images/main.jpg\">"
                "Cheap & good" +
                kFooterStart + "</div><div class=\"nv-footer-en\"><div class=\"nv-footer-cta\">" + kClick +
                "<button type=\"button\">Buy</button></a></div>" + kFooterEnd + kImp + "</div>");
  // The document contains the impression and click URLs, but the record's own fields stay empty,
  // so a caller cannot read them from there after this renderer.
  EXPECT_EQ(ad.Imp_url, "");
  EXPECT_EQ(ad.Click_url, "");
}

TEST_F(NativeTest, EveryFooterLineInItsOrder) {
  // The keys stand in another order than the output: address, sponsor and display URL fill the
  // first footer column, then phone, rating, downloads, likes and button the second. No landing
  // URL is given here, so the button has no link around it.
  const std::string parameters =
      php({{"data_objects",
            R"({"kp_data_ctatext":"Call","kp_data_likes":"9","kp_data_downloads":"100","kp_data_rating":"4.5",)"
            R"("kp_data_phoneno":"555","kp_data_displayurl":"shop.example","kp_data_sponsored":"Acme",)"
            R"("kp_data_address":"1 Main St"})"}});
  EXPECT_EQ(afterStyle(parameters),
            std::string("<div class=\"nv-main-container\" ><div class=\"nv-header\"></div><div class=\"nv-body\">") +
                kFooterStart +
                "<div class=\"nv-footer-address\">1 Main St</div><div class=\"nv-footer-spons\">Acme</div>"
                "<div class=\"nv-footer-lk\"><a href=\"shop.example\">shop.example</a></div></div>"
                "<div class=\"nv-footer-en\"><div class=\"nv-footer-phone\">555\t</div>"
                "<div class=\"nv-footer-str\"> 4.5 Star</div><div class=\"nv-footer-dow\">Downloads : 100</div>"
                "<div class=\"nv-footer-like\">Likes : 9</div>"
                "<div class=\"nv-footer-cta\"><button type=\"button\">Call</button></div>" +
                kFooterEnd + kImp + "</div>");
}

// Whatever does not read leaves its values empty; the frame, style and impression image stay.
TEST_F(NativeTest, UnreadableParametersGiveTheEmptyDocument) {
  const std::string empty = std::string("<div class=\"nv-main-container\" ><div class=\"nv-header\"></div>") +
                            "<div class=\"nv-body\">" + kFooterStart + "</div><div class=\"nv-footer-en\">" +
                            kFooterEnd + kImp + "</div>";
  // The inputs fail at different levels: no serialised data, a text cut short, a text instead of a
  // map, JSON that is broken or not an object, null or a nested map where text is expected, and
  // JSON members that are not texts. The landing URL leaves no trace, because without a button
  // text there is nothing to link.
  for (const std::string& parameters :
       {std::string(""), std::string("not php"), std::string(R"(a:1:{s:5:"title";s:3:"ab)"),
        std::string(R"(s:5:"title";)"), php({{"data_objects", "{not json"}}), php({{"data_objects", "[1,2]"}}),
        php({{"data_objects", "=N;"}}), php({{"title", "=N;"}, {"filename", "=a:0:{}"}}),
        php({{"data_objects", R"({"kp_data_desc":5,"kp_data_ctatext":["Buy"],"kp_data_price":{"a":"b"}})"}})}) {
    EXPECT_EQ(afterStyle(parameters, "https://land.example/"), empty) << parameters;
  }
  // Missing sizes leave the unit "px" without a number in front of it; the rule itself is still
  // written.
  const std::string html = render("").Html;
  EXPECT_NE(html.find(".nv-body img {height: px; width: px;"), std::string::npos) << html;
}

struct HeaderCase {
  Pairs parameters;
  std::string header;  // the header division's content
};

TEST_F(NativeTest, HeaderLogoOnlyForIconSwitchOneAndPricesAloneOrStruck) {
  const std::string logo = "<div class=\"nv-header-logo\"><img src=\"https://img.example/images/i.png\"></div>";
  // The logo needs the switch as text "1" or integer 1, so "true" and the boolean b:1; do not
  // count, and it needs an icon that is neither missing nor NULL. The title goes in with its
  // markup unescaped. A price on its own is not struck through, and an empty first price counts as
  // missing.
  const std::vector<HeaderCase> cases = {
      {{{"is_icon_image", "1"}, {"icon_image", "i.png"}}, logo},
      {{{"is_icon_image", "=i:1;"}, {"icon_image", "i.png"}}, logo},
      {{{"is_icon_image", "0"}, {"icon_image", "i.png"}}, ""},
      {{{"is_icon_image", "true"}, {"icon_image", "i.png"}}, ""},
      {{{"is_icon_image", "=b:1;"}, {"icon_image", "i.png"}}, ""},
      {{{"icon_image", "i.png"}}, ""},
      {{{"is_icon_image", "1"}}, ""},
      {{{"is_icon_image", "1"}, {"icon_image", "=N;"}}, ""},
      {{{"title", "<b>T</b>"}}, "<div class=\"nv-header-title\"><h3><b>T</b></h3></div>"},
      {{{"data_objects", R"({"kp_data_salesprice":"$5"})"}}, "<div class=\"nv-header-price\">$5</div>"},
      {{{"data_objects", R"({"kp_data_price":"$10"})"}}, "<div class=\"nv-header-price\">$10</div>"},
      {{{"data_objects", R"({"kp_data_price":"","kp_data_salesprice":"$5"})"}},
       "<div class=\"nv-header-price\">$5</div>"},
  };
  for (const HeaderCase& c : cases) {
    const std::string html = afterStyle(php(c.parameters));
    EXPECT_EQ(html.substr(0, html.find("<div class=\"nv-body\">")),
              "<div class=\"nv-main-container\" ><div class=\"nv-header\">" + c.header + "</div>")
        << php(c.parameters);
  }
}

struct BodyCase {
  Pairs parameters;
  std::string body;  // between the body's opening tag and the footer
};

TEST_F(NativeTest, BodyImageAndDescriptions) {
  // The second description gets a division of its own, with or without the first. A filename that
  // is present but empty still writes the image, with the bare directory as its address, while the
  // cases without a filename have no image.
  const std::vector<BodyCase> cases = {
      {{{"data_objects", R"({"kp_data_desc":"A","kp_data_desc2":"B"})"}}, "A<div>B</div>"},
      {{{"data_objects", R"({"kp_data_desc2":"B"})"}}, "<div>B</div>"},
      {{{"filename", ""}}, "<img class=\"nv-body-img\" src=\"https://img.example/images/\">"},
      {{{"filename", "m.gif"}, {"data_objects", R"({"kp_data_desc":"A"})"}},
       "<img class=\"nv-body-img\" src=\"https://img.example/images/m.gif\">A"},
  };
  for (const BodyCase& c : cases) {
    const std::string html = afterStyle(php(c.parameters));
    // 21 is the length of the body's opening tag, so start points at the first character after it.
    const size_t start = html.find("<div class=\"nv-body\">") + 21;
    EXPECT_EQ(html.substr(start, html.find(kFooterStart) - start), c.body) << php(c.parameters);
  }
}

TEST_F(NativeTest, SizesAreWrittenInTheirTextForm) {
  // The integer 90 becomes "90px" and the double 0.5 becomes "0.5px": numbers are accepted as
  // sizes and not just texts.
  const std::string html = render(php({{"native_height", "=i:90;"}, {"native_width", "=d:0.5;"}})).Html;
  EXPECT_NE(html.find(".nv-body img {height: 90px; width: 0.5px;"), std::string::npos) << html;
}

}  // namespace
