/*
 * Checks the exact text of the URLs and HTML pieces built for clicks, impressions, images and
 * beacons from the configured protocol and paths.
 */
#include "adDelivery/ads/tracking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

namespace ads = adDelivery::ads;

TEST(Tracking, EveryPieceAsServed) {
  ::setenv("webpath_protocol", "https://", 1);
  ::setenv("webpath_delivery", "d.example/dl", 1);
  ::setenv("webpath_images", "i.example/img", 1);
  struct Case {
    std::string got, want;
  };
  // The calls run while this table is being built, so the environment has to be set above it. An
  // empty click URL must drop the start and the end tag alike, or the markup would be left with an
  // unpaired tag. The click URL puts the destination last, with its own ampersands unescaped.
  const Case cases[] = {
      {ads::DeliveryBase(), "https://d.example/dl"},
      {ads::ImagesBase(), "https://i.example/img"},
      {ads::ClickUrl(12, 3, 7, "https://l.example/?a=1&b=2"),
       "https://d.example/dl/cl.php?kqparams=2&bannerid=12&campaignid=3&zoneid=7___kqdest=https://l.example/?a=1&b=2"},
      {ads::ImpressionUrl(12, 3, 7), "https://d.example/dl/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=7"},
      {ads::ImpressionUrl(12, 3, 7, "&"), "https://d.example/dl/lg.php?bannerid=12&campaignid=3&zoneid=7"},
      {ads::StoredImageUrl("f.png", "png"), "https://d.example/dl/ai.php?filename=f.png&contenttype=png"},
      {ads::ClickTagStart("https://c.example/"), "<a href='https://c.example/' target='_blank'>"},
      {ads::ClickTagStart(""), ""},
      {ads::ClickTagEnd("https://c.example/"), "</a>"},
      {ads::ClickTagEnd(""), ""},
      {ads::ImgTag("https://i.example/p"),
       "<img src='https://i.example/p' width='0' height='0' alt='' style='width: 0px; height: 0px;' />"},
      {ads::BeaconDiv("ab12", "https://i.example/p"),
       "<div id='beacon_ab12' style='position: absolute; left: 0px; top: 0px; visibility: hidden;'><img "
       "src='https://i.example/p' width='0' height='0' alt='' style='width: 0px; height: 0px;' /></div>"},
      {ads::CreativeImg("https://i.example/c.gif", 300, 250),
       "<img src='https://i.example/c.gif' width='300' height='250' alt='' title='' border='0' />"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
