/*
 * Renders banners of the different storage types through NormalAdRender and compares the HTML, the
 * impression URL and the click URL left in the record with expected text. banner() fills a record,
 * render() passes it on with zone 7 and puts a fixed mark in place of the changing token, and the
 * tests compare whole strings built from shared constants. The URL prefixes come from environment
 * variables, which SetUp writes again before each test, so a test may remove them.
 */
#include "adDelivery/ads/banner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

namespace {

using adDelivery::ads::AdDetails;
using adDelivery::ads::NormalAdRender;

const std::string kClick = "https://d.example/dl/cl.php?kqparams=2&bannerid=12&campaignid=3&zoneid=7___kqdest=";
const std::string kImp = "https://d.example/dl/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=7";
// Built from kImp at start-up, so kImp has to stay defined above it: constants of one file are
// initialised in the order they are written.
const std::string kBeacon =
    "<div id='beacon_{R}' style='position: absolute; left: 0px; top: 0px; visibility: hidden;'><img src='" + kImp +
    "' width='0' height='0' alt='' style='width: 0px; height: 0px;' /></div>";

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("webpath_protocol", "https://", 1);
    ::setenv("webpath_delivery", "d.example/dl", 1);
    ::setenv("webpath_images", "i.example/img", 1);
  }
};

// Fills the source fields of several storage types at once (file, remote image, text, template),
// so the HTML shows which of them a type reads.
AdDetails banner(const std::string& type, const std::string& url) {
  AdDetails a;
  a.Ad_id = 12;
  a.Placement_id = 3;
  a.Type = type;
  a.Url = url;
  a.Width = 300;
  a.Height = 250;
  a.Filename = "f.png";
  a.Contenttype = "png";
  a.Imageurl = "https://cdn.example/i.gif";
  a.Bannertext = 'T';
  a.Htmltemplate = "<p>tpl</p>";
  return a;
}

// Renders and replaces the one token (every occurrence must be the same) by "{R}".
std::string render(AdDetails& a, const std::string& tag = "ajs") {
  adDelivery::structure::ZoneDetails zone;
  zone.Zoneid = 7;
  NormalAdRender(a, zone, tag);
  std::string html = a.Html;
  std::string token;
  // The token is ten hex digits between one of two id prefixes and a closing quote. HTML without
  // such an id, as for an unknown type, comes back unchanged. A second, different token would stay
  // in the text and make the comparison fail.
  if (RE2::PartialMatch(html, "(?:beacon_|cv-h5-)([0-9a-f]{10})'", &token)) {
    for (size_t at; (at = html.find(token)) != std::string::npos;) html.replace(at, token.size(), "{R}");
  }
  return html;
}

TEST_F(BannerTest, HtmlByStorageType) {
  const std::string landing = "https://l.example/p?a=1&b=2";
  const std::string open = "<a href='" + kClick + landing + "' target='_blank'>";
  const std::string frame =
      "<iframe id='cv-h5-{R}' name='cv-h5-{R}' src='https://i.example/img/f.png/index.html?CkT={CRL}'  \""
      "marginwidth='0' marginheight='0' scrolling='no'  frameborder='0' width='300' height='250' "
      "style='width: 300px; height: 250px; border: 0'></iframe>";
  const std::string scripts =
      " <script>  document.getElementById('cv-h5-{R}').onload = true ? function () { var i = "
      "document.createElement('IMG');  i.src = 'https://d.example/dl/lg.php?bannerid=12&campaignid=3&zoneid=7';"
      "  } : null; </script><script type='text/javascript'>document.context='fHA6MQ=='; </script>";
  const std::string dims = "' width='300' height='250' alt='' title='' border='0' />";
  struct Case {
    const char* type;
    std::string url;
    std::string filename;
    const char* tag;
    std::string want;
  };
  // An empty landing URL drops the link and leaves Click_url empty. An html banner with a file
  // becomes a frame, with scripts for ajs and async but not for sdk; without a file its template
  // is written. The type gif gives no HTML, yet its impression and click URLs are still set.
  const Case cases[] = {
      {"web", landing, "f.png", "ajs", open + "<img src='https://i.example/img/f.png" + dims + "</a>" + kBeacon},
      {"web", "", "f.png", "ajs", "<img src='https://i.example/img/f.png" + dims + kBeacon},
      {"sql", landing, "f.png", "iframe",
       open + "<img src='https://d.example/dl/ai.php?filename=f.png&contenttype=png" + dims + "</a>" + kBeacon},
      {"url", landing, "f.png", "ajs", open + "<img src='https://cdn.example/i.gif" + dims + "</a>" + kBeacon},
      {"txt", "", "f.png", "ajs", "T" + kBeacon},
      {"html", landing, "f.png", "ajs", open + frame + "</a>" + scripts},
      {"html", landing, "f.png", "sdk", open + frame + "</a>"},
      {"html", "", "f.png", "async", frame + scripts},
      {"html", landing, "", "ajs", "<div><p>tpl</p>" + kBeacon + "</div>"},
      {"gif", landing, "f.png", "ajs", ""},
  };
  for (const Case& c : cases) {
    AdDetails a = banner(c.type, c.url);
    a.Filename = c.filename;
    EXPECT_EQ(render(a, c.tag), c.want) << c.type << " " << c.tag << " url=" << c.url;
    EXPECT_EQ(a.Imp_url, kImp) << c.type;
    EXPECT_EQ(a.Click_url, c.url.empty() ? "" : kClick + c.url) << c.type;
  }
}

// The output order is Append, banner text, beacon, Prepend. For a type without markup the two
// texts still come out, as "AP" with no beacon between them.
TEST_F(BannerTest, AppendComesFirstAndPrependLast) {
  AdDetails a = banner("txt", "");
  a.Append = 'A';
  a.Prepend = 'P';
  EXPECT_EQ(render(a), "AT" + kBeacon + "P");
  AdDetails unknown = banner("swf", "");
  unknown.Append = 'A';
  unknown.Prepend = 'P';
  EXPECT_EQ(render(unknown), "AP");
}

TEST_F(BannerTest, TwoRenderingsDifferOnlyInTheToken) {
  AdDetails a = banner("web", "https://l.example/");
  AdDetails b = a;
  adDelivery::structure::ZoneDetails zone;
  zone.Zoneid = 7;
  NormalAdRender(a, zone, "ajs");
  NormalAdRender(b, zone, "ajs");
  EXPECT_NE(a.Html, b.Html);
  // render() renders both records a second time; once the tokens are masked, nothing may differ.
  EXPECT_EQ(render(a), render(b));
}

// An unset variable counts as empty text, so the URLs begin at "/lg.php" and "/cl.php".
TEST_F(BannerTest, MissingSettingsLeaveUrlsStartingWithTheScript) {
  ::unsetenv("webpath_protocol");
  ::unsetenv("webpath_delivery");
  AdDetails a = banner("txt", "x");
  render(a);
  EXPECT_EQ(a.Imp_url, "/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=7");
  EXPECT_EQ(a.Click_url, "/cl.php?kqparams=2&bannerid=12&campaignid=3&zoneid=7___kqdest=x");
}

}  // namespace
