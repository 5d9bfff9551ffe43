-- A small demo database for the quick start: one web publisher and one app
-- publisher, with zones for the web tags, a video zone and an SDK zone. No
-- banners are booked, so every zone answers its passback tag.
INSERT INTO `demo_affiliates` (`affiliateid`, `name`, `website`, `comments`) VALUES
  (1, 'Demo web publisher', 'https://publisher.example', 'a:1:{s:8:"app_type";i:3;}'),
  (2, 'Demo app publisher', 'https://app.example', 'a:4:{s:8:"app_type";s:1:"1";s:7:"app_url";s:23:"https://app.example/app";s:9:"bundle_id";s:15:"com.example.app";s:11:"app_version";s:3:"1.0";}');
INSERT INTO `demo_zones` (`zoneid`, `affiliateid`, `zonename`, `delivery`, `width`, `height`, `inventory_type`, `passbacktag`) VALUES
  (1, 1, 'Demo banner 300x250', 0, 300, 250, 1, '<div class="demo-passback">Demo passback for zone 1</div>'),
  (2, 1, 'Demo leaderboard 728x90', 0, 728, 90, 1, '<div class="demo-passback">Demo passback for zone 2</div>'),
  (3, 1, 'Demo video', 6, -3, -3, 1, ''),
  (4, 2, 'Demo SDK floating', 0, 320, 50, 1, '<div>Demo SDK passback</div>');
