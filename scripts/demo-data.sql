-- A small demo database for the quick start: one web publisher and one app
-- publisher, with zones for the web tags, a video zone, an SDK zone and an
-- outstream zone. Zone 1 shows a booked text banner, zone 3 a booked video
-- banner and zone 5 a booked outstream video (the in-article player page); the
-- others have no banner and answer their passback tag.
INSERT INTO `demo_affiliates` (`affiliateid`, `name`, `website`, `comments`) VALUES
  (1, 'Demo web publisher', 'https://publisher.example', 'a:1:{s:8:"app_type";i:3;}'),
  (2, 'Demo app publisher', 'https://app.example', 'a:4:{s:8:"app_type";s:1:"1";s:7:"app_url";s:23:"https://app.example/app";s:9:"bundle_id";s:15:"com.example.app";s:11:"app_version";s:3:"1.0";}');
INSERT INTO `demo_zones` (`zoneid`, `affiliateid`, `zonename`, `delivery`, `width`, `height`, `inventory_type`, `passbacktag`) VALUES
  (1, 1, 'Demo banner 300x250', 0, 300, 250, 1, '<div class="demo-passback">Demo passback for zone 1</div>'),
  (2, 1, 'Demo leaderboard 728x90', 0, 728, 90, 1, '<div class="demo-passback">Demo passback for zone 2</div>'),
  (3, 1, 'Demo video', 6, -3, -3, 1, ''),
  (4, 2, 'Demo SDK floating', 0, 320, 50, 1, '<div>Demo SDK passback</div>'),
  (5, 1, 'Demo outstream', 10, -21, -21, 1, '');
INSERT INTO `demo_clients` (`clientid`, `clientname`) VALUES
  (1, 'Demo advertiser');
INSERT INTO `demo_campaigns` (`campaignid`, `clientid`, `priority`, `weight`) VALUES
  (1, 1, 5, 1),
  (2, 1, 5, 1),
  (3, 1, 5, 1);
INSERT INTO `demo_banners` (`bannerid`, `campaignid`, `description`, `storagetype`, `bannertext`, `url`, `width`, `height`, `parameters`) VALUES
  (1, 1, 'Demo text banner', 'txt', 'Demo text ad', 'https://advertiser.example/', 300, 250, ''),
  (2, 2, 'Demo video', '', '', '', -3, -3, ''),
  (3, 3, 'Demo outstream video', 'html', '', 'https://advertiser.example/', -21, -21,
   'a:2:{s:7:"ad_type";s:1:"1";s:8:"vid_type";s:8:"Internal";}');
INSERT INTO `demo_kelpbanner_vast_element` (`banner_id`, `vast_type`, `ad_type`, `get_third_internal_type`, `vast_video_duration`, `vast_video_outgoing_filename`) VALUES
  (2, 2, 2, 1, 15, 'https://cdn.example/demo.mp4');
INSERT INTO `demo_ad_zone_assoc` (`zone_id`, `ad_id`) VALUES
  (1, 1),
  (3, 2),
  (5, 3);
