-- A small demo database for the quick start (tables behind @PREFIX@): one web
-- publisher and one app publisher, with a zone for each kind of tag, and a
-- booked banner in each zone: zone 1 a text ad (300x250), zone 2 an HTML ad
-- (728x90), zone 3 a video (VAST), zone 4 a text ad for the SDK (320x50) and
-- zone 5 an outstream video (the in-article player page).
INSERT INTO `@PREFIX@affiliates` (`affiliateid`, `name`, `website`, `comments`) VALUES
  (1, 'Demo web publisher', 'https://publisher.example', 'a:1:{s:8:"app_type";i:3;}'),
  (2, 'Demo app publisher', 'https://app.example', 'a:4:{s:8:"app_type";s:1:"1";s:7:"app_url";s:23:"https://app.example/app";s:9:"bundle_id";s:15:"com.example.app";s:11:"app_version";s:3:"1.0";}');
INSERT INTO `@PREFIX@zones` (`zoneid`, `affiliateid`, `zonename`, `delivery`, `width`, `height`, `inventory_type`, `passbacktag`) VALUES
  (1, 1, 'Demo banner 300x250', 0, 300, 250, 1, '<div class="demo-passback">Demo passback for zone 1</div>'),
  (2, 1, 'Demo leaderboard 728x90', 0, 728, 90, 1, '<div class="demo-passback">Demo passback for zone 2</div>'),
  (3, 1, 'Demo video', 6, -3, -3, 1, ''),
  (4, 2, 'Demo SDK floating', 0, 320, 50, 1, '<div>Demo SDK passback</div>'),
  (5, 1, 'Demo outstream', 10, -21, -21, 1, '');
INSERT INTO `@PREFIX@clients` (`clientid`, `clientname`) VALUES
  (1, 'Demo advertiser');
INSERT INTO `@PREFIX@campaigns` (`campaignid`, `clientid`, `priority`, `weight`) VALUES
  (1, 1, 5, 1),
  (2, 1, 5, 1),
  (3, 1, 5, 1),
  (4, 1, 5, 1),
  (5, 1, 5, 1);
INSERT INTO `@PREFIX@banners` (`bannerid`, `campaignid`, `description`, `storagetype`, `bannertext`, `htmltemplate`, `url`, `width`, `height`, `parameters`) VALUES
  (1, 1, 'Demo text banner', 'txt', 'Demo text ad', '', 'https://advertiser.example/', 300, 250, ''),
  (2, 2, 'Demo video', '', '', '', '', -3, -3, ''),
  (3, 3, 'Demo outstream video', 'html', '', '', 'https://advertiser.example/', -21, -21,
   'a:2:{s:7:"ad_type";s:1:"1";s:8:"vid_type";s:8:"Internal";}'),
  (4, 4, 'Demo leaderboard', 'html', '',
   '<div class="demo-ad" style="width:728px;height:90px;background:#1f4e8c;color:#fff;font:bold 28px/90px sans-serif;text-align:center">Demo HTML ad</div>',
   '', 728, 90, ''),
  (5, 5, 'Demo SDK text banner', 'txt', 'Demo SDK ad', '', 'https://advertiser.example/app', 320, 50, '');
INSERT INTO `@PREFIX@kelpbanner_vast_element` (`banner_id`, `vast_type`, `ad_type`, `get_third_internal_type`, `vast_video_duration`, `vast_video_outgoing_filename`) VALUES
  (2, 2, 2, 1, 15, 'https://cdn.example/demo.mp4');
INSERT INTO `@PREFIX@ad_zone_assoc` (`zone_id`, `ad_id`) VALUES
  (1, 1),
  (2, 4),
  (3, 2),
  (4, 5),
  (5, 3);
