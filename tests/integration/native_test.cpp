// A native zone with a booked native banner, through the running server.
#include <gtest/gtest.h>

#include <string>

#include "support/served_suite.h"

namespace {

// The first element of the zone's stored settings in PHP's serialized form; the lengths in it must
// match the text.
const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
// data_objects is JSON held as a string inside the serialized array, and its 44 counts the bytes
// of that JSON. Changing a text such as "Buy" means changing that number too. No width is given,
// which shows up in the style sheet below.
const char* const kParameters =
    R"(a:4:{s:5:"title";s:4:"Sale";s:8:"filename";s:5:"m.jpg";s:13:"native_height";i:90;)"
    R"(s:12:"data_objects";s:44:"{"kp_data_desc":"D","kp_data_ctatext":"Buy"}";})";

// There is no suite set-up here, so the test has to make the stores, insert its rows and start the
// server itself, in that order.
class NativeZone : public testsupport::ServedSuite {};

TEST_F(NativeZone, ServesTheNativeDocumentOfItsBanner) {
  ASSERT_EQ(MakeStores("na_"), "");
  ASSERT_EQ(database->InsertZone(21, "12", kWeb, {{"inventory_type", "1"}, {"passbacktag", "passback"}}), "");
  ASSERT_EQ(database->Insert("clients", {{"clientid", "4"}}), "");
  ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "3"}, {"clientid", "4"}, {"priority", "5"}}), "");
  ASSERT_EQ(database->Insert("banners", {{"bannerid", "12"},
                                         {"campaignid", "3"},
                                         {"storagetype", "html"},
                                         {"url", "https://land.example/?a=1"},
                                         {"parameters", kParameters},
                                         {"append", "APPEND"}}),
            "");
  // This row ties the banner to the zone; the banner row itself names only its campaign.
  ASSERT_EQ(database->Insert("ad_zone_assoc", {{"ad_id", "12"}, {"zone_id", "21"}}), "");

  ASSERT_TRUE(StartServer({{"webpath_protocol", "https://"},
                           {"webpath_delivery", "d.example/delivery"},
                           {"webpath_images", "img.example/images"}}))
      << server->Stderr();

  const testsupport::HttpResult r = testsupport::HttpGet(server->Port(), "/iframe?zoneid=21");
  ASSERT_EQ(r.status, 200) << r.error;
  const std::string& html = r.body;
  const size_t style = html.find("</style>");
  ASSERT_EQ(html.rfind("<style>", 0), 0u) << html;
  // This must stop the test: npos plus 8 would wrap round to 7, and the comparison below would
  // start inside the style sheet.
  ASSERT_NE(style, std::string::npos) << html;
  // The height comes from native_height, and the missing width leaves nothing before its px.
  EXPECT_NE(html.find(".nv-body img {height: 90px; width: px;"), std::string::npos) << html;
  // The 8 is the length of </style>. From there the body must match to its last byte, so the
  // banner's append text may not appear in it. The title, image name, description and button text
  // come from kParameters, and the links from the web paths set above.
  EXPECT_EQ(html.substr(style + 8),
            "<div class=\"nv-main-container\" ><div class=\"nv-header\">"
            "<div class=\"nv-header-title\"><h3>Sale</h3></div></div>"
            "<div class=\"nv-body\"><img class=\"nv-body-img\" src=\"https://img.example/images/m.jpg\">D"
            "<div class=\"nv-footer\">\n\t\t\t\n\t\t\t<div class=\"nv-footer-fr\"></div>"
            "<div class=\"nv-footer-en\"><div class=\"nv-footer-cta\">"
            "<a href='https://d.example/delivery/cl.php?kqparams=2&bannerid=12&campaignid=3&zoneid=21___kqdest="
            "https://land.example/?a=1' target='_blank'><button type=\"button\">Buy</button></a></div>"
            "</div>\n\t\t\t</div>"
            "<img src='https://d.example/delivery/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=21' width='0' "
            "height='0' alt='' style='width: 0px; height: 0px;' /></div>");
}

}  // namespace
