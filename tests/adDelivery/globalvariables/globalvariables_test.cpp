/*
 * Checks how one HTTP request is turned into a profile of address, place, device, browser and
 * page, along with the parts it is built from: choosing the client address, mapping country codes
 * and taking a host out of a URL. Most profile tests build a request by hand, pass it through the
 * fixture's capturing wrapper and compare fields or printed trace lines. The database path and the
 * page protocol come from environment variables, which are shared by the whole process and set
 * again before each fixture test. Tests that change a database file must wait out the recheck
 * interval before the change can be seen.
 */
#include "adDelivery/globalvariables/globalvariables.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber.h"
#include "support/blocking_pool.h"

namespace {

namespace gv = adDelivery::globalvariables;
namespace fs = std::filesystem;

// Writes a City database with the fixture script; variant "main" or "replaced".
void writeDatabase(const fs::path& out, const char* variant) {
  // The single quotes keep a path with spaces in it one argument for the shell.
  const std::string cmd = std::string("perl '") + SSP_SOURCE_DIR + "/tests/fixtures/geoip/write_city_db.pl' '" +
                          out.string() + "' " + variant;
  // ASSERT_EQ returns from this function alone, which is why it has to be void; the caller carries
  // on after a failure.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Splits target at its first '?' the way a server would: "/ajs?zoneid=5" gives the path "/ajs" and
// the query "zoneid=5". Without a '?', substr takes the whole target as the path and the query
// stays empty. The path is not percent-decoded.
platform::HttpRequest request(std::string target, platform::HeaderList headers = {},
                              std::string remote = "192.0.2.10:40000", std::string host = "ads.example.com") {
  platform::HttpRequest r;
  r.method = "GET";
  r.target = target;
  const size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.host = std::move(host);
  r.remote_addr = std::move(remote);
  r.headers = std::move(headers);
  return r;
}

// Owns one temporary directory for the whole suite, holding two databases that are written once.
// Tests that replace, truncate or remove a database work on a copy under a name of their own,
// because main.mmdb and replaced.mmdb are read by the other tests.
class ProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/profile_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    writeDatabase(dir_ / "main.mmdb", "main");
    writeDatabase(dir_ / "replaced.mmdb", "replaced");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // Set before each test because HostnameFromTheHostHeader leaves another protocol behind, and
    // the last argument makes setenv overwrite it.
    setenv("webpath_protocol", "https://", 1);
    useDatabase(dir_ / "main.mmdb");
  }
  static void useDatabase(const fs::path& p) { setenv("geommdb_filepath", p.c_str(), 1); }
  // Waits until a file looked at before is looked at again.
  static void pastRecheck() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

  // The profile of r, with the trace lines it wrote on standard output.
  static adDelivery::structure::GlobalVariables profile(const platform::HttpRequest& r, std::string* out = nullptr) {
    // GoogleTest allows one capture of standard output at a time, so this helper must not be
    // called while another capture is open, nor from several threads at once.
    testing::internal::CaptureStdout();
    auto g = gv::SetAllGrobalVariables(r);
    std::string text = testing::internal::GetCapturedStdout();
    // Replaces what the string held, so a test can pass the same one to several calls.
    if (out) *out = text;
    return g;
  }

  // Puts the address under test in X-Real-IP, which is looked at before X-Forwarded-For and the
  // peer.
  static platform::HttpRequest fromAddress(const std::string& ip) {
    return request("/ajs?zoneid=5", {{"X-Real-IP", ip}});
  }

  static inline fs::path dir_;
};

TEST(ClientIP, HeaderOrderAndPeer) {
  struct Case {
    platform::HeaderList headers;
    std::string remote;
    std::string ip;
  } cases[] = {
      {{{"X-REAL-IP", "gateway"}, {"X-FORWARDED-FOR", "203.0.113.7, 198.51.100.2"}}, "192.0.2.10:1", "203.0.113.7"},
      {{{"X-FORWARDED-FOR", "gateway, 198.51.100.2"}}, "192.0.2.10:5555", "192.0.2.10"},
      {{{"x-real-ip", "198.51.100.9"}, {"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.10:1", "198.51.100.9"},
      {{{"X-Forwarded-For", "unknown,2001:db8::2,203.0.113.7"}}, "192.0.2.10:1", "2001:db8::2"},
      {{{"X-Real-IP", "::ffff:203.0.113.9"}}, "192.0.2.10:1", "::ffff:203.0.113.9"},
      {{{"X-Real-IP", "fe80::1%eth0"}, {"X-Forwarded-For", "010.0.0.1,1.2.3"}}, "[2001:db8::1]:443", "2001:db8::1"},
      {{{"X-Real-IP", " 198.51.100.9"}}, "198.51.100.20:80", "198.51.100.20"},
  };
  for (const Case& c : cases) {
    auto r = request("/", c.headers, c.remote);
    platform::Result<std::string> ip = gv::getIP(r);
    ASSERT_TRUE(ip) << ip.err().Text();
    EXPECT_EQ(*ip, c.ip) << c.remote;
  }
}

// Two ways to end without an address, told apart by the error kind: a peer that splits but is a
// host name gives kNotFound, and a peer that does not split gives kInvalid.
TEST(ClientIP, NoAddressGivesError) {
  platform::Result<std::string> ip = gv::getIP(request("/", {}, "peer.example:80"));
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.Is(platform::Error::kNotFound));
  EXPECT_EQ(ip.err().Text(), "No valid ip found");

  // A peer without a port cannot be split; that error is the one returned.
  platform::Result<std::string> ip2 = gv::getIP(request("/", {{"X-Forwarded-For", "a, b"}}, "192.0.2.10"));
  ASSERT_FALSE(ip2);
  EXPECT_TRUE(ip2.Is(platform::Error::kInvalid));
}

// The search must get past 20000 names, a 70000-digit entry and bytes that are not UTF-8 to reach
// the last entry. The loop leaves a trailing comma, so the digits form an entry of their own, and
// no space precedes the final address, since one would make it invalid.
TEST(ClientIP, ThousandsOfForwardedEntries) {
  std::string xff;
  for (int i = 0; i < 20000; ++i) xff += "host" + std::to_string(i) + ",";
  xff += std::string(70000, '9') + ",\xff\xfe,198.51.100.77";
  platform::Result<std::string> ip = gv::getIP(request("/", {{"X-Forwarded-For", xff}}));
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "198.51.100.77");
}

// Tries all 676 pairs of capital letters, so a row lost from or added to the table changes the
// count even when the named examples still match. The lookup is case-sensitive, and an unassigned
// code such as "XK" gives an empty text, not an error.
TEST(CountryCodes, EveryAssignedCode) {
  int assigned = 0;
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'A'; b <= 'Z'; ++b) {
      // The closing zero makes this a C string, as the lookup and the failure message both need.
      const char code[] = {a, b, 0};
      std::string_view iso3 = gv::iso2ToIso3(code);
      if (!iso3.empty()) {
        ++assigned;
        EXPECT_EQ(iso3.size(), 3u) << code;
      }
    }
  }
  EXPECT_EQ(assigned, 249);
  EXPECT_EQ(gv::iso2ToIso3("GB"), "GBR");
  EXPECT_EQ(gv::iso2ToIso3("AX"), "ALA");
  EXPECT_EQ(gv::iso2ToIso3("ZW"), "ZWE");
  EXPECT_EQ(gv::iso2ToIso3("XK"), "");
  EXPECT_EQ(gv::iso2ToIso3("gb"), "");
  EXPECT_EQ(gv::iso2ToIso3(""), "");
}

// The square brackets of an IPv6 host go only together with a port: "[2001:db8::1]:80" gives
// "2001:db8::1", but "[2001:db8::1]" stays as it is. Asking for "Port" gives an empty text even
// where the URL has one.
TEST(ParserURL, HostWithoutPort) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://ads.example.com:8443/ajs", "ads.example.com"},
      {"https://ads.example.com/ajs", "ads.example.com"},
      {"http://[2001:db8::1]:80/x", "2001:db8::1"},
      {"http://[2001:db8::1]/x", "[2001:db8::1]"},
      {"/ajs?zoneid=1", ""},
  };
  for (const Case& c : cases) {
    auto u = platform::ParseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(gv::parserURL(*u, "Hostname"), c.host) << c.url;
    EXPECT_EQ(gv::parserURL(*u, "Port"), "") << c.url;
  }
}

TEST_F(ProfileTest, CoveredAddressFillsEveryField) {
  // loc and DSP_COOK are both given twice with different values, so the expectations below show
  // that the first of each is taken.
  auto r = request("/ajs?zoneid=5&loc=homepage&loc=second&bnname=Samsung,Galaxy,S23",
                   {{"User-Agent",
                     "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/116.0.0.0 Mobile Safari/537.36"},
                    {"Referer", "https://news.example.org/story?id=7"},
                    {"Cookie", "other=1; DSP_COOK=abc123; DSP_COOK=second"},
                    {"X-Forwarded-For", "81.2.69.142"}},
                   "192.0.2.10:40000", "ads.example.com:8443");
  auto g = profile(r);
  // The profile points at the caller's request instead of holding a copy, so the request has to
  // outlive any use of R.
  EXPECT_EQ(g.R, &r);
  EXPECT_EQ(g.Ip_address, "81.2.69.142");
  EXPECT_EQ(g.Latitude, "51.51");
  EXPECT_EQ(g.Longitude, "-0.09");
  EXPECT_EQ(g.Country_code, "GBR");
  EXPECT_EQ(g.Country_name, "United Kingdom");
  // The subdivision code lands in Subdivision_two while Subdivision_one stays empty, here and in
  // the address table of the next test.
  EXPECT_EQ(g.Subdivision_one, "");
  EXPECT_EQ(g.Subdivision_two, "WBK");
  EXPECT_EQ(g.Continent, "EU");
  EXPECT_EQ(g.City, "London");
  EXPECT_EQ(g.Useragent, r.headers[0].second);
  EXPECT_EQ(g.DeviceName, "Samsung");
  EXPECT_EQ(g.DeviceModel, "Galaxy,S23");
  EXPECT_EQ(g.DeviceType, "Phone");
  EXPECT_EQ(g.Os, "Android");
  EXPECT_EQ(g.Osv, "13.0.0");
  EXPECT_EQ(g.Browser, "Chrome");
  EXPECT_EQ(g.BrowserVersion, "116.0.0");
  // PageURL is the configured protocol, the Host header with its port and the request target,
  // joined as they stand; Hostname below is the same host without the port.
  EXPECT_EQ(g.PageURL, "https://ads.example.com:8443/ajs?zoneid=5&loc=homepage&loc=second&bnname=Samsung,Galaxy,S23");
  EXPECT_EQ(g.Hostname, "ads.example.com");
  EXPECT_EQ(g.DomainName, "ads.example.com");
  EXPECT_EQ(g.RefURL, "https://news.example.org/story?id=7");
  EXPECT_EQ(g.Source, "homepage");
  EXPECT_EQ(g.Cookieid, "abc123");
  for (const std::string* empty : {&g.Postal_code, &g.UsMetro, &g.Organisation, &g.ConnectionType, &g.OsShort,
                                   &g.Language, &g.Domain, &g.BrowserShort}) {
    EXPECT_EQ(*empty, "");
  }
}

// An address the database does not cover still gets coordinates of "0.00", unlike a request with
// no address or no database, where they are empty. Kosovo has a name but no code, because its
// two-letter code has no entry in the three-letter table. A city can also come without a
// subdivision, as Minneapolis does.
TEST_F(ProfileTest, GeographicFieldsByAddress) {
  struct Case {
    std::string ip, lat, lon, code, name, sub2, continent, city;
  } cases[] = {
      {"81.2.69.142", "51.51", "-0.09", "GBR", "United Kingdom", "WBK", "EU", "London"},
      {"89.160.20.112", "58.42", "15.62", "SWE", "Sweden", "", "EU", "Linköping"},
      {"203.0.113.50", "44.97", "-93.23", "USA", "United States", "", "NA", "Minneapolis"},
      {"198.51.100.7", "42.67", "21.17", "", "Kosovo", "", "EU", ""},
      {"2001:db8:100::5", "35.69", "139.69", "JPN", "Japan", "", "AS", "Tokyo"},
      {"8.8.8.8", "0.00", "0.00", "", "", "", "", ""},
      {"2001:db8:ffff::1", "0.00", "0.00", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto g = profile(fromAddress(c.ip));
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(g.Ip_address, c.ip);
    EXPECT_EQ(g.Latitude, c.lat);
    EXPECT_EQ(g.Longitude, c.lon);
    EXPECT_EQ(g.Country_code, c.code);
    EXPECT_EQ(g.Country_name, c.name);
    EXPECT_EQ(g.Subdivision_one, "");
    EXPECT_EQ(g.Subdivision_two, c.sub2);
    EXPECT_EQ(g.Continent, c.continent);
    EXPECT_EQ(g.City, c.city);
  }
}

// No source yields an address here: the second forwarded entry starts with a space, and the peer
// has no port to split off. The geographic fields then stay empty instead of becoming "0.00".
TEST_F(ProfileTest, NoAddressLeavesGeographyEmpty) {
  auto g = profile(request("/ajs", {{"X-Forwarded-For", "gateway, 81.2.69.142"}}, "81.2.69.142"));
  EXPECT_EQ(g.Ip_address, "");
  EXPECT_EQ(g.Latitude, "");
  EXPECT_EQ(g.Longitude, "");
  EXPECT_EQ(g.Country_name, "");
  EXPECT_EQ(g.City, "");
}

TEST_F(ProfileTest, MissingDatabaseLeavesGeographyEmptyAndSaysWhy) {
  useDatabase(dir_ / "absent.mmdb");
  std::string out;
  auto g = profile(fromAddress("81.2.69.142"), &out);
  EXPECT_EQ(g.Ip_address, "81.2.69.142");
  for (const std::string* f : {&g.Latitude, &g.Longitude, &g.Country_code, &g.Country_name, &g.Subdivision_one,
                               &g.Subdivision_two, &g.Continent, &g.City}) {
    EXPECT_EQ(*f, "");
  }
  // rfind with position 0 matches at the start only, so the open failure must be the very first
  // thing written.
  EXPECT_EQ(out.rfind("open " + (dir_ / "absent.mmdb").string() + ": no such file or directory\n", 0), 0u) << out;

  // A file that is no database at all.
  std::FILE* f = std::fopen((dir_ / "garbage.mmdb").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a database", f);
  std::fclose(f);
  // A path not looked at before is opened at once, so no pastRecheck is needed after switching to
  // it.
  useDatabase(dir_ / "garbage.mmdb");
  g = profile(fromAddress("81.2.69.142"), &out);
  EXPECT_EQ(g.Latitude, "");
  EXPECT_EQ(g.Country_name, "");
  EXPECT_NE(out.find("metadata"), std::string::npos) << out;
}

// The first look at a file, made by one request, holds that request for a
// second at most, here behind a blocking pool whose every thread is taken,
// and the others not at all: they go without a record meanwhile, and say
// nothing of an open failure.
TEST_F(ProfileTest, TheFirstLookAtAFileHoldsOnlyItsRequestAndThatForASecond) {
  using Clock = std::chrono::steady_clock;
  // A copy under a new name, because main.mmdb may already have been looked at by an earlier test
  // in this process, and then this would not be a first look.
  fs::copy_file(dir_ / "main.mmdb", dir_ / "first.mmdb");
  useDatabase(dir_ / "first.mmdb");
  constexpr int kOthers = 8;
  // A starting error of another kind than kTimeout, so a call that never ran fails the checks
  // below.
  platform::Result<gv::CityRecord> first = platform::Error("not asked");
  std::vector<platform::Result<gv::CityRecord>> others(kOthers, platform::Error("not asked"));
  Clock::duration firstTook{}, othersTook{};
  // One thread runs this loop and all fibers on it, so the results and durations are shared
  // without a lock.
  boost::asio::io_context loop;
  platform::fiber::Spawn(loop, [&] {
    testsupport::WithBlockingPoolTaken(std::chrono::milliseconds(2500), [&] {
      // Index 0 has to reach GetRecord first, as it stands for the request that makes the look;
      // indices 1 to 8 fill others[0] to others[7].
      platform::fiber::Together(kOthers + 1, [&](size_t i) {
        const auto start = Clock::now();
        if (i == 0) {
          first = gv::GetRecord("81.2.69.142");
          firstTook = Clock::now() - start;
          return;
        }
        others[i - 1] = gv::GetRecord("81.2.69.142");
        othersTook = std::max(othersTook, Clock::now() - start);
      });
    });
  });
  loop.run();
  // Both kinds of caller get the same kTimeout, so the times taken are what tell the one that
  // waited from those that did not. The limit of 1800 ms lies well under the 2500 ms for which the
  // pool is taken, so waiting for a free thread would exceed it.
  EXPECT_TRUE(first.Is(platform::Error::kTimeout)) << first.err().Text();
  // The second, and a margin for a loaded machine.
  EXPECT_LT(firstTook, std::chrono::milliseconds(1800));
  for (const auto& other : others) EXPECT_TRUE(other.Is(platform::Error::kTimeout)) << other.err().Text();
  EXPECT_LT(othersTook, std::chrono::milliseconds(300));
  // The look that never started is made by a later request.
  pastRecheck();
  const platform::Result<gv::CityRecord> later = gv::GetRecord("81.2.69.142");
  ASSERT_TRUE(later) << later.err().Text();
  // The record keeps the two-letter code; the profile is where it becomes "GBR".
  EXPECT_EQ(later->CountryIsoCode, "GB");
}

TEST_F(ProfileTest, ReplacedDatabaseIsSeenWithinASecond) {
  const fs::path live = dir_ / "live.mmdb";
  fs::copy_file(dir_ / "main.mmdb", live, fs::copy_options::overwrite_existing);
  useDatabase(live);
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "London");
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "London");

  // Replaced by rename, as database updaters do.
  const fs::path staged = dir_ / "staged.mmdb";
  fs::copy_file(dir_ / "replaced.mmdb", staged, fs::copy_options::overwrite_existing);
  // Within one directory a rename swaps the file in a single step, so a reader finds either the
  // old database or the new one, never a partial copy.
  fs::rename(staged, live);
  pastRecheck();
  auto g = profile(fromAddress("81.2.69.142"));
  EXPECT_EQ(g.City, "Paris");
  EXPECT_EQ(g.Country_code, "FRA");
  EXPECT_EQ(g.Subdivision_two, "75");

  // Removed, then written back in place.
  fs::remove(live);
  pastRecheck();
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "");
  fs::copy_file(dir_ / "main.mmdb", live);
  pastRecheck();
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "London");
}

// The file written over in place (same inode): calls read a copy of their
// own, so a shorter or half-written file faults none of them, and one that
// is no database leaves the database read last from that path in use.
TEST_F(ProfileTest, FileRewrittenInPlace) {
  const fs::path live = dir_ / "inplace.mmdb";
  fs::copy_file(dir_ / "main.mmdb", live, fs::copy_options::overwrite_existing);
  useDatabase(live);
  const auto overwrite = [&](const std::string& text) {
    std::FILE* f = std::fopen(live.c_str(), "w");  // truncates, keeps the inode
    ASSERT_NE(f, nullptr);
    // Written by length, since a database holds zero bytes that would end a C string early.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  const auto contents = [](const fs::path& p) {
    std::string text(fs::file_size(p), '\0');
    std::FILE* f = std::fopen(p.c_str(), "r");
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
  };
  const std::string main = contents(dir_ / "main.mmdb"), replaced = contents(dir_ / "replaced.mmdb");
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "London");
  // The order matters. The first step moves from London to Paris, so the three broken texts after
  // it can show that Paris is kept, and the last step shows that a good file is taken up again
  // afterwards.
  struct Step {
    std::string text;
    const char* city;
  } steps[] = {
      {replaced, "Paris"},
      {main.substr(0, main.size() / 2), "Paris"},  // cut short: no database, the last one serves
      {"", "Paris"},
      {"not a database", "Paris"},
      {main, "London"},
  };
  for (const Step& s : steps) {
    overwrite(s.text);
    // The path was looked at less than a second ago, so without this wait the old answer would
    // come back whatever the file holds.
    pastRecheck();
    EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, s.city) << s.text.size() << " bytes";
  }
}

TEST_F(ProfileTest, ConcurrentCallsWhileTheFileIsReplaced) {
  const fs::path live = dir_ / "shared.mmdb";
  fs::copy_file(dir_ / "main.mmdb", live, fs::copy_options::overwrite_existing);
  useDatabase(live);
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  // Captured once around all threads, because the profile helper opens a capture per call and
  // captures cannot overlap.
  testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      // A request of its own each time, so that each call builds a profile.
      while (!stop) {
        // The request is a temporary that ends with this statement, so R must not be followed
        // afterwards; City is a string of the profile's own.
        auto g = gv::SetAllGrobalVariables(fromAddress("81.2.69.142"));
        // An empty city counts as bad too, so a lookup that fails in the middle of a swap is
        // caught as well as a garbled one.
        if (g.City != "London" && g.City != "Paris") ++bad;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Long enough for the file to be looked at again a few times while the calls go on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const fs::path staged = dir_ / "shared.staged";
    // Even rounds bring in the replaced database and odd ones the main one, so the first swap
    // already changes the answer.
    fs::copy_file(dir_ / (i % 2 ? "main.mmdb" : "replaced.mmdb"), staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, live);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  // The workers write to the captured output, so they must have ended before the capture is closed
  // below.
  for (auto& w : workers) w.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad, 0);
}

// Every limitation check of one request asks for its profile: each gets the
// one built first, with the same trace written again, even after the database
// file has changed; the next request sees the new file.
TEST_F(ProfileTest, OneRequestKeepsItsProfile) {
  const fs::path live = dir_ / "kept.mmdb";
  fs::copy_file(dir_ / "main.mmdb", live, fs::copy_options::overwrite_existing);
  useDatabase(live);
  auto r = request("/ajs?zoneid=5&loc=home", {{"X-Real-IP", "81.2.69.142"}, {"User-Agent", "curl/8.4.0"}});
  std::string first, again;
  auto g1 = profile(r, &first);
  EXPECT_EQ(g1.City, "London");
  // The trace prints the request's address after "R:", so two traces can be equal only if they
  // name the same request object.
  EXPECT_NE(first.find("globalValues {R:0x"), std::string::npos) << first;

  const fs::path staged = dir_ / "kept.staged";
  fs::copy_file(dir_ / "replaced.mmdb", staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, live);
  pastRecheck();
  auto g2 = profile(r, &again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(g2.R, &r);
  EXPECT_EQ(g2.City, "London");
  EXPECT_EQ(g2.Source, "home");
  EXPECT_EQ(profile(fromAddress("81.2.69.142")).City, "Paris");

  // A copy of the request hands out its own address.
  const platform::HttpRequest copy = r;
  auto g3 = profile(copy, &again);
  EXPECT_EQ(g3.R, &copy);
  EXPECT_EQ(g3.City, "London");

  // The open failure is written again too, before the trace.
  useDatabase(dir_ / "absent.mmdb");
  auto missing = fromAddress("81.2.69.142");
  profile(missing, &first);
  profile(missing, &again);
  // The second line break is the blank line that opens the trace, so this also fixes that the
  // failure comes directly before it.
  EXPECT_EQ(first.rfind("open " + (dir_ / "absent.mmdb").string() + ": no such file or directory\n\n", 0), 0u)
      << first;
  EXPECT_EQ(again, first);
}

// The value is percent-decoded and then split at its first comma: "Apple,iPhone,15" gives "Apple"
// and "iPhone,15", and "%2C" splits like a plain comma. Without a comma both fields stay empty,
// even though a name was given.
TEST_F(ProfileTest, DeviceNameAndModelFromBnname) {
  struct Case {
    const char* query;
    const char* name;
    const char* model;
  } cases[] = {
      {"bnname=Apple,iPhone,15", "Apple", "iPhone,15"},
      {"bnname=Apple", "", ""},
      {"bnname=,X1", "", "X1"},
      {"bnname=Nokia%2C3310", "Nokia", "3310"},
      {"zoneid=1", "", ""},
  };
  for (const Case& c : cases) {
    auto g = profile(request(std::string("/ajs?") + c.query));
    EXPECT_EQ(g.DeviceName, c.name) << c.query;
    EXPECT_EQ(g.DeviceModel, c.model) << c.query;
  }
}

// Hostname is parsed from the finished PageURL, not straight from the header. With an empty
// protocol the URL is "ads.example.com/ajs?zoneid=1", which has no scheme and therefore no host.
TEST_F(ProfileTest, HostnameFromTheHostHeader) {
  struct Case {
    const char* protocol;
    const char* host;
    const char* hostname;
  } cases[] = {
      {"https://", "ads.example.com:8443", "ads.example.com"},
      {"http://", "ads.example.com", "ads.example.com"},
      {"http://", "[2001:db8::1]:6348", "2001:db8::1"},
      {"", "ads.example.com", ""},
  };
  for (const Case& c : cases) {
    // Read anew for each profile, and each round makes its own request, since a request used
    // before would hand back the profile it keeps.
    setenv("webpath_protocol", c.protocol, 1);
    auto g = profile(request("/ajs?zoneid=1", {}, "192.0.2.10:1", c.host));
    EXPECT_EQ(g.PageURL, std::string(c.protocol) + c.host + "/ajs?zoneid=1");
    EXPECT_EQ(g.Hostname, c.hostname) << c.host;
    EXPECT_EQ(g.DomainName, g.Hostname);
  }
}

// An unrecognised client gives "Unknown" and versions of "0.0.0", while absent headers and
// parameters give empty texts.
TEST_F(ProfileTest, UnknownUserAgentAndMissingHeaders) {
  auto g = profile(request("/ajs", {{"User-Agent", "SomeClient"}}));
  EXPECT_EQ(g.Browser, "Unknown");
  EXPECT_EQ(g.Os, "Unknown");
  EXPECT_EQ(g.DeviceType, "Unknown");
  EXPECT_EQ(g.BrowserVersion, "0.0.0");
  EXPECT_EQ(g.Osv, "0.0.0");
  EXPECT_EQ(g.RefURL, "");
  EXPECT_EQ(g.Source, "");
  EXPECT_EQ(g.Cookieid, "");
  EXPECT_EQ(g.PageURL, "https://ads.example.com/ajs");
}

TEST_F(ProfileTest, TraceLinesInOrder) {
  auto r = request("/ajs?zoneid=5", {{"X-Real-IP", "81.2.69.142"}, {"User-Agent", "curl/8.4.0"}}, "192.0.2.10:1",
                   "ads.example.com:8443");
  std::string out;
  auto g = profile(r, &out);
  std::vector<std::string> expected = {
      "\n",
      "Language Code: en, Language Name: United Kingdom\n",
      "metrocode 0\n",
      "config.GetConfighttps://\n",
      "r.Host :ads.example.com:8443\n",
      "r.URL.String() :/ajs?zoneid=5\n",
      "Global Variables :https://ads.example.com:8443/ajs?zoneid=5\n",
      "globalValues {R:0x",
  };
  // Each search starts where the last match ended, so the lines must come in this order, though
  // others may stand between them.
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing " << line << " in\n" << out;
    at = found + line.size();
  }
  // The country name is printed in further languages too; this check does not fix the place of the
  // line.
  EXPECT_NE(out.find("Language Code: de, Language Name: Vereinigtes Königreich\n"), std::string::npos);
  EXPECT_NE(out.find(" Ip_address:81.2.69.142 Latitude:51.51 Longitude:-0.09 Country_code:GBR "), std::string::npos);
  EXPECT_NE(out.find(" Browser:Bot BrowserVersion:0.0.0 BrowserShort: Hostname:ads.example.com "), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "}\n\n");
  EXPECT_EQ(g.Os, "Bot");

  // The metro code is printed and never stored.
  g = profile(fromAddress("203.0.113.50"), &out);
  EXPECT_NE(out.find("metrocode 613\n"), std::string::npos);
  EXPECT_EQ(g.UsMetro, "");
}

// None of the forwarded entries is an address, so the peer's is used. Bytes that are not valid
// UTF-8 must pass through unchanged, whether they arrive raw in a header or percent-encoded in the
// query.
TEST_F(ProfileTest, HostileInputGivesTheProfileOfTheConnection) {
  std::string xff;
  for (int i = 0; i < 10000; ++i) xff += "garbage" + std::to_string(i) + ",";
  std::string ua(65536, 'x');
  // Every seventh byte becomes a value from 0x80 to 0xE3, so the text is neither ASCII nor valid
  // UTF-8.
  for (size_t i = 0; i < ua.size(); i += 7) ua[i] = static_cast<char>(0x80 + i % 100);
  auto r = request("/ajs?loc=%FF%FE&bnname=%C3%28,%E2%82", {{"X-Forwarded-For", xff},
                                                           {"User-Agent", ua},
                                                           {"Referer", "\xff\xfe\xfd"},
                                                           {"Cookie", "DSP_COOK=\xc3\x28"}},
                   "192.0.2.10:1", "ex\xffmple.com");
  auto g = profile(r);
  EXPECT_EQ(g.Ip_address, "192.0.2.10");
  EXPECT_EQ(g.Useragent, ua);
  EXPECT_EQ(g.Browser, "Unknown");
  EXPECT_EQ(g.Source, "\xff\xfe");
  EXPECT_EQ(g.RefURL, "\xff\xfe\xfd");
}

}  // namespace
