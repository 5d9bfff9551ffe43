// Video and audio zones filled from their booked video banners, through the
// running server: the tag answers the banner's VAST or DAAST document.
#include <gtest/gtest.h>

#include "support/served_suite.h"
#include "support/xml_doc.h"

namespace {

// Books video banners into zones, starts one server over those rows and checks the XML that the
// video and audio tags answer. Set-up writes the zones, clients, campaigns and banners before the
// server starts, and the tests then only send requests. Zones 31 and 32 carry plain values, while
// 33 and 34 carry control characters. Answers are checked as text where the layout matters and
// through XmlDoc where the document must parse. The PHP-serialized text below gives each zone's
// publisher app_type 3.
const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";

class VideoAdsTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(MakeStores("vi_"), "");
    // The only zone here with a passback: pb31 in an answer shows that no booked ad was chosen.
    ASSERT_EQ(database->InsertZone(31, "7", kWeb, {{"passbacktag", "pb31"}}), "");
    ASSERT_EQ(database->InsertZone(32, "6", kWeb), "");
    ASSERT_EQ(database->Insert("clients", {{"clientid", "3"}, {"clientname", "Acme"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "30"}, {"clientid", "3"}, {"priority", "5"},
                                             {"revenue", "2.5"}}),
              "");
    // The members with defaults come last, so a plain booking names only the banner, its zone and
    // the two types; it falls under campaign 30 with the title Clip.
    struct Booking {
      int banner, zone;
      const char* vastType;
      const char* adType;
      const char* campaign = "30";
      const char* description = "Clip";
      const char* files = "https://cdn.test/";
    };
    const auto book = [](const Booking& b) {
      const std::string id = std::to_string(b.banner);
      ASSERT_EQ(database->Insert("banners", {{"bannerid", id}, {"campaignid", b.campaign}, {"description", b.description},
                                             {"width", "-3"}, {"height", "-3"}}),
                "");
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", std::to_string(b.zone)}, {"ad_id", id}}), "");
      ASSERT_EQ(database->Insert("kelpbanner_vast_element",
                                 {{"banner_id", id},
                                  {"vast_type", b.vastType},
                                  {"ad_type", b.adType},
                                  {"get_third_internal_type", "1"},
                                  {"vast_video_duration", "15"},
                                  {"vast_video_outgoing_filename", b.files + id + ".mp4"}}),
                "");
    };
    for (const Booking& b : {Booking{301, 31, "2", "2"}, Booking{302, 32, "4", "1"}}) book(b);
    // Controls that XML cannot hold, in the names and the file address of the
    // banners of zones 33 (video) and 34 (audio).
    ASSERT_EQ(database->InsertZone(33, "7", kWeb), "");
    ASSERT_EQ(database->InsertZone(34, "6", kWeb), "");
    // A hex escape in C++ takes in every hex digit after it, so the character behind \x01 or \x0b
    // must not be one; the m and i here end the escapes.
    ASSERT_EQ(database->Insert("clients", {{"clientid", "4"}, {"clientname", "Ac\x01me\x1b[0m"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "40"}, {"clientid", "4"}, {"priority", "5"}}), "");
    for (const Booking& b : {Booking{303, 33, "2", "2", "40", "Cl\x0bip\x02", "https://cdn.test/\x1f"},
                             Booking{304, 34, "4", "1", "40", "Cl\x0bip\x02", "https://cdn.test/\x1f"}}) {
      book(b);
    }
    // These values show up in the documents: protocol and delivery path begin the impression
    // address, protocol and root path the event address, and app_name fills AdSystem.
    ASSERT_TRUE(StartServer({{"webpath_protocol", "https://"},
                             {"webpath_delivery", "d.example/dl"},
                             {"webpath_root", "w.example"},
                             {"app_name", "Vireo"}}))
        << server->Stderr();
  }
};

TEST_F(VideoAdsTest, VideoTagAnswersTheBookedBannersVastDocument) {
  const std::string doc = Body("/video?zoneid=31", "<Ad id=\"301\">");
  // rfind from position 0 compares the head of the document exactly, tabs and line breaks
  // included. The campaign's revenue of 2.5 appears with four decimals.
  EXPECT_EQ(doc.rfind("<VAST xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"3.0\" "
                      "xsi:noNamespaceSchemaLocation=\"vast.xsd\">\n\t<Ad id=\"301\">\n\t\t<InLine>\n"
                      "\t\t\t<AdSystem><![CDATA[ Vireo ]]></AdSystem>\n\t\t\t<AdTitle><![CDATA[ Clip ]]></AdTitle>\n"
                      "\t\t\t<Pricing model=\"CPM\" currency=\"USD\"><![CDATA[2.5000]]></Pricing>\n"
                      "\t\t\t<Impression><![CDATA[https://d.example/dl/lg.php?bannerid=301&campaignid=30&zoneid=31]]>"
                      "</Impression>\n",
                      0),
            0u)
      << doc;
  // The stored 15 seconds, written as hours, minutes and seconds.
  EXPECT_NE(doc.find("<Duration>00:00:15</Duration>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("https://w.example/fc.php?script=tqvideoAds:tqvastEvent&bannerid=301&zoneid=31&event=start"),
            std::string::npos);
  EXPECT_NE(doc.find("<![CDATA[ https://cdn.test/301.mp4 ]]></MediaFile>"), std::string::npos);
  EXPECT_EQ(testsupport::XmlDoc(doc).Error(), "");
  EXPECT_TRUE(redis->Get("advast301")) << "the element row is cached";
  // The key ends in the campaign's id, 30, although the client's own id is 3.
  EXPECT_TRUE(redis->Get("client_30")) << "the advertiser is cached";
}

TEST_F(VideoAdsTest, AudioTagAnswersDaast) {
  const std::string doc = Body("/audio?zoneid=32", "<Ad id=\"302\"");
  EXPECT_EQ(doc.rfind("<DAAST xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"4.1\" ", 0), 0u)
      << doc;
  // An audio ad has a second attribute, so the text looked for in the request above stops before
  // the closing bracket.
  EXPECT_NE(doc.find("<Ad id=\"302\" adType=\"audio\">\n\t\t<InLine>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<Advertiser id=\"3\">Acme</Advertiser>"), std::string::npos);
  EXPECT_EQ(testsupport::XmlDoc(doc).Error(), "");
}

TEST_F(VideoAdsTest, StoredControlsAreLeftOutOfTheDocuments) {
  const std::string vast = Body("/video?zoneid=33", "<Ad id=\"303\">");
  const testsupport::XmlDoc video(vast);
  // Stops here if the document does not parse, since the selections below need a parsed one.
  ASSERT_EQ(video.Error(), "") << vast;
  // The controls inside the name are gone, while the spaces around it come from the document's own
  // layout, as in the plain title of banner 301.
  EXPECT_EQ(video.Select("//AdTitle"), std::vector<std::string>{" Clip "});
  EXPECT_EQ(video.Select("//MediaFile"), std::vector<std::string>{" https://cdn.test/303.mp4 "});
  const std::string daast = Body("/audio?zoneid=34", "<Ad id=\"304\"");
  const testsupport::XmlDoc audio(daast);
  ASSERT_EQ(audio.Error(), "") << daast;
  // Only the control bytes go: of the escape sequence \x1b[0m the printable [0m stays.
  EXPECT_EQ(audio.Select("//Advertiser"), std::vector<std::string>{"Acme[0m"});
  const std::string pod = Body("/video?zoneid=33&format=vast_pod&vast=vast3&limit=1");
  EXPECT_EQ(testsupport::XmlDoc(pod).Error(), "") << pod;
}

TEST_F(VideoAdsTest, VastParameterSelectsTheElementKind) {
  EXPECT_NE(Body("/video?zoneid=31&vast=vast3", "<Ad id=\"301\">").find("<Ad id=\"301\">"), std::string::npos);
  // Banner 301 answers for vast3 but not for its wrapper kind, so the zone falls back to its
  // passback.
  EXPECT_EQ(Body("/video?zoneid=31&vast=vast3_wrapper"), "pb31") << "no wrapper element is booked";
}

TEST_F(VideoAdsTest, PodRequestAnswersSequencedAds) {
  const std::string doc = Body("/video?zoneid=31&format=vast_pod&vast=vast3&limit=2");
  // A pod has no line breaks between its opening tags. The text ends at the opening quote of
  // sequence, so the number itself is left unchecked.
  EXPECT_EQ(doc.rfind("<VAST xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"3.0\" "
                      "xsi:noNamespaceSchemaLocation=\"vast.xsd\"><Ad id=\"301\"  sequence=\"",
                      0),
            0u)
      << doc;
  // The closing tags are 5 and 7 characters long, which makes the 12, and nothing may follow them.
  EXPECT_EQ(doc.substr(doc.size() - 12), "</Ad></VAST>");
  EXPECT_EQ(testsupport::XmlDoc(doc).Error(), "");
  // A limit of 0 gives an empty body, neither a VAST document without ads nor the passback pb31.
  EXPECT_EQ(Body("/video?zoneid=31&format=vast_pod&vast=vast3&limit=0"), "");
}

}  // namespace
