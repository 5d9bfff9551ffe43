// The program as a client sees it: start-up and its failures, the router,
// both servers, and requests that are malformed or slow.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber.h"
#include "support/client.h"
#include "support/server.h"

namespace {

using testsupport::HttpGet;
using testsupport::HttpResult;
using testsupport::RawRequest;
using testsupport::RequestText;
using testsupport::ServerProcess;

constexpr const char* kToken = "5b7c3d9e2f4a8b1c6d0e3f5a7b9c2d4e";

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess({{"loadtest_prefix", "loaderio"}, {"loadtest_token", kToken}});
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static int port() { return server->Port(); }
  static ServerProcess* server;
};

ServerProcess* RouterTest::server = nullptr;

TEST_F(RouterTest, OtherMethodsOnKnownPathGet405WithoutBody) {
  for (const char* method : {"POST", "HEAD", "OPTIONS", "PUT", "DELETE"}) {
    HttpResult r = RawRequest(port(), RequestText(method, "/ajs"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
    EXPECT_EQ(r.Header("Content-Length"), "0") << method;
    EXPECT_FALSE(r.Has("Content-Type")) << method;
  }
}

TEST_F(RouterTest, PathsAreMatchedExactlyAndUncleanOnesRedirected) {
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"/ajs", 200, ""},
      {"/ajs?zoneid=5&x=%41", 200, ""},
      {"/%61js", 200, ""},  // the decoded path is matched
      {"/ajs/", 404, ""},
      {"/AJS", 404, ""},
      {"/nothing", 404, ""},
      {"//ajs?zoneid=5", 301, "/ajs?zoneid=5"},
      {"/./ajs", 301, "/ajs"},
      {"/a/../ajs", 301, "/ajs"},
      {"//ajs/", 301, "/ajs/"},
      {"/../../ajs?", 301, "/ajs?"},
      {"/a%2F..%2Fajs", 301, "/ajs"},
      {"/x/..//a%20b", 301, "/a%20b"},
  };
  for (const Case& c : cases) {
    HttpResult r = HttpGet(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
}

TEST_F(RouterTest, UnknownPathGetsPlainTextNotFound) {
  HttpResult r = HttpGet(port(), "/ajs/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, OneResponsePerConnectionWithCloseDateAndLength) {
  // Answered on an I/O thread, and by a worker.
  for (const char* path : {"/", "/ajs"}) {
    SCOPED_TRACE(path);
    HttpResult r = RawRequest(port(), RequestText("GET", path) + RequestText("GET", "/testresponse"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Date").size(), 29u) << r.Header("Date");
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << "a second response came on one connection";
  }
  EXPECT_EQ(RawRequest(port(), RequestText("GET", "/")).Header("Content-Length"), "121");
}

TEST_F(RouterTest, HomePageBytes) {
  HttpResult r = HttpGet(port(), "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<html>\n\t\t<head>\n\t\t\t<title>Ad Delivery System</title>\n\t\t</head>\n\t\t<body>\n\t\t\t<h1>Ad "
            "Delivery System</h1>\n\t\t</body>\n\t</html>");
  EXPECT_EQ(r.body.size(), 121u);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RouterTest, VerificationFileAnswersItsName) {
  const std::string name = std::string("loaderio-") + kToken;
  HttpResult r = HttpGet(port(), "/" + name + ".txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, name);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HttpGet(port(), "/" + name).status, 404);
}

TEST_F(RouterTest, TlsServesOnlyVersionOnePointThree) {
  HttpResult ok = testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/"));
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 121u);
  EXPECT_EQ(ok.Header("Connection"), "close");
  HttpResult old = testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/"),
                                             testsupport::TlsVersion::v1_2);
  EXPECT_NE(old.error, "");
  EXPECT_EQ(old.status, 0);
  // The refused handshake leaves the listener serving.
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/ajs")).status, 200);
}

TEST_F(RouterTest, HugeUrlOrHeaderIsRefusedAndServingGoesOn) {
  const std::string big(1 << 20, 'a');
  HttpResult url = RawRequest(port(), RequestText("GET", "/ajs?x=" + big));
  EXPECT_EQ(url.status, 414);
  EXPECT_EQ(url.body, "");
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
  HttpResult header = RawRequest(port(), RequestText("GET", "/ajs", {{"X-Big", big}}));
  EXPECT_EQ(header.status, 431);
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
  // The request line may take 16 KiB, the header lines 64 KiB in all.
  struct Case {
    size_t target, header;
    int status;
  };
  const Case cases[] = {
      {15 * 1024, 0, 200}, {17 * 1024, 0, 414}, {100, 60 * 1024, 200}, {100, 66 * 1024, 431},
      {15 * 1024, 60 * 1024, 200}, {17 * 1024, 66 * 1024, 414},
  };
  for (const Case& c : cases) {
    const std::string target = "/ajs?x=" + std::string(c.target - 7, 'b');
    HttpResult r = RawRequest(port(), RequestText("GET", target, {{"Cookie", std::string(c.header, 'c')}}));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.header;
  }
  // Many header lines count together.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 100; ++i) many.emplace_back("X-H" + std::to_string(i), std::string(1000, 'd'));
  EXPECT_EQ(RawRequest(port(), RequestText("GET", "/", many)).status, 431);
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
}

// A client may not hold a connection without finishing its request, its TLS
// handshake, or reading its answer, beyond the limits set.
TEST(ConnectionLimitsTest, IncompleteRequestsAndHandshakesAreCutAtTheirLimit) {
  ServerProcess s({{"server_head_timeout", "1"}, {"server_tls_timeout", "1"}});
  ASSERT_TRUE(s.Start()) << s.Stderr();
  testsupport::TcpConn idle(s.Port());
  testsupport::TcpConn half(s.Port());
  ASSERT_TRUE(half.Send("GET /ajs HTTP/1.1\r\nHo"));
  testsupport::TcpConn body(s.Port());
  ASSERT_TRUE(body.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  testsupport::TcpConn tls(testsupport::kTlsPort);
  ASSERT_TRUE(tls.Send("\x16\x03\x01"));
  const auto start = std::chrono::steady_clock::now();
  for (testsupport::TcpConn* c : {&idle, &half, &body, &tls}) {
    bool closed = false;
    EXPECT_EQ(c->ReadAll(5000, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A client that is quick enough is served as ever.
  EXPECT_EQ(HttpGet(s.Port(), "/").status, 200);
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/")).status, 200);
}

// The resident memory of the process, in bytes.
long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

size_t openDescriptors(pid_t pid) {
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Opens n connections to port that send nothing and waits until the server
// holds them all; the server's resident memory then.
long withSilentConnections(const ServerProcess& s, int port, size_t n,
                           std::vector<std::unique_ptr<testsupport::TcpConn>>& conns) {
  const size_t before = openDescriptors(s.Pid());
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<testsupport::TcpConn>(port));
    EXPECT_TRUE(conns.back()->Connected()) << i;
  }
  // Within a few of them: descriptors the server had open for a moment
  // before (a closing connection) may be gone.
  const size_t accepted = before + n - 16;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors(s.Pid()) < accepted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(openDescriptors(s.Pid()), accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return residentBytes(s.Pid());
}

// A TLS connection that has sent nothing costs about what a plain one does:
// its TLS state is made once its first byte comes.
TEST(ConnectionLimitsTest, SilentTlsConnectionsCostWhatPlainOnesDo) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr size_t kEach = 3000, kMore = 2000;
  if (files.rlim_cur < 2 * kEach + kMore + 200) GTEST_SKIP() << "open files limited to " << files.rlim_cur;
  ServerProcess s({{"server_head_timeout", "120"}, {"server_tls_timeout", "120"}});
  ASSERT_TRUE(s.Start()) << s.Stderr();
  ASSERT_EQ(HttpGet(s.Port(), "/").status, 200);
  ASSERT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/")).status, 200);
  std::vector<std::unique_ptr<testsupport::TcpConn>> conns;
  const long start = residentBytes(s.Pid());
  const long plain = withSilentConnections(s, s.Port(), kEach, conns);
  const long tls = withSilentConnections(s, testsupport::kTlsPort, kEach, conns);
  const long plainCost = plain - start, tlsCost = tls - plain;
  RecordProperty("plain_bytes_each", std::to_string(plainCost / long(kEach)));
  RecordProperty("tls_bytes_each", std::to_string(tlsCost / long(kEach)));
  EXPECT_LT(tlsCost, plainCost + static_cast<long>(kEach) * 10000)
      << "plain " << plainCost / long(kEach) << " B, TLS " << tlsCost / long(kEach) << " B a connection";
  const long more = withSilentConnections(s, testsupport::kTlsPort, kMore, conns);
  RecordProperty("tls_5000_bytes", std::to_string(more - plain));
  EXPECT_LT(more - plain, 50L * 1000 * 1000) << "5,000 silent TLS connections";
  // They are served as ever once they speak.
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/")).status, 200);
}

// What each epoll set of process pid watches: every descriptor as its number
// and what it is ("7 socket:[123456]"), which tells a new socket from one
// closed before whose number it took.
std::vector<std::set<std::string>> epollSets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::set<std::string>> sets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::set<std::string>& watched = sets.emplace_back();
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("tfd:", 0) != 0) continue;
      const std::string n = std::to_string(std::stoi(line.substr(4)));
      watched.insert(n + " " + std::filesystem::read_symlink(proc + "/fd/" + n, ec).string());
    }
  }
  return sets;
}

// One thread accepts, and each connection goes to the loop that has the
// fewest: silent connections opened one after another end up on every loop's
// epoll set, about evenly (a loop that has not yet started the sessions it
// was handed is passed over meanwhile). On a machine whose cores are all
// busy a loop may be passed over for a whole batch, so a batch that is not
// spread is closed and another tried, three at most: a loop that is never
// handed any fails them all.
TEST(ConnectionLimitsTest, ConnectionsAreSpreadOverEveryLoop) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  ASSERT_EQ(HttpGet(s.Port(), "/").status, 200);
  const size_t loops = platform::fiber::LoopThreads(), each = 3;
  std::vector<std::unique_ptr<testsupport::TcpConn>> conns;
  std::vector<size_t> counts;
  const auto spread = [&] {
    return counts.size() == loops && *std::max_element(counts.begin(), counts.end()) <= 2 * each;
  };
  for (int batch = 0; batch < 3 && (batch == 0 || !spread()); ++batch) {
    conns.clear();
    // The sockets of the batch before, until their loops have closed them.
    std::set<std::string> before;
    for (const auto& watched : epollSets(s.Pid())) before.insert(watched.begin(), watched.end());
    for (size_t i = 0; i < loops * each; ++i) {
      conns.push_back(std::make_unique<testsupport::TcpConn>(s.Port()));
      ASSERT_TRUE(conns.back()->Connected()) << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      counts.clear();
      size_t total = 0;
      for (const auto& watched : epollSets(s.Pid())) {
        size_t n = 0;
        for (const std::string& fd : watched) n += fd.find(" socket:") != std::string::npos && before.count(fd) == 0;
        if (n) counts.push_back(n);
        total += n;
      }
      if (total >= loops * each || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(counts.size(), loops);
  for (size_t n : counts) EXPECT_LE(n, 2 * each);
  // They are served as ever once they speak.
  for (auto& c : conns) ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto& c : conns) EXPECT_EQ(c->ReadAll(5000).substr(0, 12), "HTTP/1.1 200");
}

// The serving loops' threads of pid but the start-up thread's, which is one too.
std::vector<pid_t> loopThreads(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> tids;
  for (const auto& task : std::filesystem::directory_iterator(proc)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ssp-loop") tids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return tids;
}

// A loop that does not get to what it is offered (its thread has no core, or
// here, is stopped) holds up no connection but the one it was offered alone:
// the connections that come after it go to the other loops, and that one is
// served once the loop goes on. A burst of connections while one loop thread
// is stopped.
TEST(ConnectionLimitsTest, ALoopThatDoesNotGetToItsOffersHoldsUpNoOtherConnection) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  ASSERT_EQ(HttpGet(s.Port(), "/").status, 200);
  const size_t loops = platform::fiber::LoopThreads();
  const std::vector<pid_t> named = loopThreads(s.Pid());
  ASSERT_EQ(named.size(), loops - 1);
  // Stopped by ptrace, which stops that thread alone.
  const pid_t stopped = named.back();
  ASSERT_EQ(ptrace(PTRACE_SEIZE, stopped, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, stopped, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(waitpid(stopped, &status, __WALL), stopped);
  std::vector<std::unique_ptr<testsupport::TcpConn>> conns;
  for (size_t i = 0; i < 3 * loops; ++i) {
    conns.push_back(std::make_unique<testsupport::TcpConn>(s.Port()));
    ASSERT_TRUE(conns.back()->Connected()) << i;
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  std::vector<size_t> waiting;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i]->ReadAll(3000).substr(0, 12) != "HTTP/1.1 200") waiting.push_back(i);
  }
  EXPECT_LE(waiting.size(), 1u);
  EXPECT_EQ(ptrace(PTRACE_DETACH, stopped, nullptr, nullptr), 0) << std::strerror(errno);
  for (size_t i : waiting) EXPECT_EQ(conns[i]->ReadAll(5000).substr(0, 12), "HTTP/1.1 200") << i;
  EXPECT_EQ(HttpGet(s.Port(), "/").status, 200);
}

TEST_F(RouterTest, OddBytesInTheRequestBreakNothing) {
  EXPECT_EQ(HttpGet(port(), "/ajs?zoneid=%zz&loc=%&x=%ff%fe%00").status, 200);
  EXPECT_EQ(HttpGet(port(), "/ajs?zoneid=\xff\xfe\xc3&loc=\xe2\x82").status, 200);
  EXPECT_EQ(HttpGet(port(), "/testresponse?loc=%zz").Header("Access-Control-Allow-Origin"), "://");
  EXPECT_EQ(HttpGet(port(), "/testresponse?loc=http%3A%2F%2F%5B%3A%3A1").Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(HttpGet(port(), "/%zz").status, 400);
  EXPECT_EQ(RawRequest(port(), "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(RawRequest(port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n").status, 400);
  // A body is read and ignored.
  EXPECT_EQ(RawRequest(port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello").status, 200);
  EXPECT_EQ(RawRequest(port(), "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                .status,
            200);
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
}

// Heads that HTTP/1.1 does not allow are refused, as are those the parser
// cannot read; every refusal closes the connection. Each case is sent alone
// on a connection of its own.
TEST_F(RouterTest, MalformedHeadsAreRefusedAndTheConnectionClosed) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"no Host, absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"two Hosts", get + "Host: y\r\n\r\n", 400},
      {"the same Host twice", get + "Host: x\r\n\r\n", 400},
      {"two Hosts, HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"folded by a blank", get + "X-A: a\r\n b\r\n\r\n", 400},
      {"folded by a tab", get + "X-A: a\r\n\tb\r\n\r\n", 400},
      {"folded after an empty value", get + "X-A:\r\n b\r\n\r\n", 400},
      {"folded Host", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400},
      {"xchunked", get + "Transfer-Encoding: xchunked\r\n\r\n", 501},
      {"chunked, identity", get + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501},
      {"gzip alone", get + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"gzip with a length", get + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 501},
      {"gzip, chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 200},
      {"Chunked", get + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200},
      // Refused as before.
      {"chunked twice", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"length and chunked", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length that is no number", get + "Content-Length: zz\r\n\r\n", 400},
      {"a blank before the colon", get + "X-A : a\r\n\r\n", 400},
      {"a blank line start after the request line", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"no request line", "NONSENSE\r\n\r\n", 400},
      {"a bad chunk size", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    HttpResult r = RawRequest(port(), c.bytes, 5000);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.error, "") << c.name << ": the connection was not closed";
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
  }
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
}

// A plain HTTP request on the TLS port is told so in plain HTTP; other bytes
// that begin no TLS record end the connection, as a failed handshake does.
TEST_F(RouterTest, PlainHttpOnTheTlsPortGetsAPlainRefusal) {
  HttpResult r = RawRequest(testsupport::kTlsPort, RequestText("GET", "/ajs"), 5000);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.body, "400 Bad Request");
  EXPECT_EQ(r.Header("Connection"), "close");
  HttpResult odd = RawRequest(testsupport::kTlsPort, std::string("\x01\x02\x03\x04\r\n\r\n", 8), 5000);
  EXPECT_EQ(odd.error, "no response");  // closed, not timed out
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/")).status, 200);
}

// A chunked body arriving a few bytes at a time, its last chunk first:
// every split of it is read as one body.
TEST_F(RouterTest, AChunkedBodyInPiecesIsReadWhole) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::vector<std::string>> cases = {
      {head + "0\r\n", "\r", "\n"},
      {head, "0", "\r\n", "\r", "\n"},
      {head + "0\r\n", "T: v\r", "\n", "\r\n"},
      {head + "5\r\nhello\r\n", "0\r\n", "\r", "\n"},
      {head + "0", "\r", "\n\r", "\n"},
  };
  for (const auto& pieces : cases) {
    testsupport::TcpConn c(port());
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(c.Send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(c.ReadAll(5000).rfind("HTTP/1.1 200 ", 0), 0u) << pieces[1];
  }
  EXPECT_EQ(HttpGet(port(), "/").status, 200);
}

TEST_F(RouterTest, LargeBodyIsNotWaitedFor) {
  const std::string body(2000000, 'z');
  HttpResult r = RawRequest(port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 121u);
  // Tiny chunks count as sent: their framing is no way round the limit, nor
  // a way to keep the server busy chunk by chunk.
  std::string chunked = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 300000; ++i) chunked += "1\r\nz\r\n";
  chunked += "0\r\n\r\n";
  r = RawRequest(port(), chunked, 3000);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.size(), 121u);
  // A worker's answer, too, reaches a client still sending.
  HttpResult w = RawRequest(port(), "GET /ajs HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + body);
  EXPECT_EQ(w.status, 200);
}

TEST_F(RouterTest, IdleAndSlowClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<testsupport::TcpConn>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<testsupport::TcpConn>(port()));
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<testsupport::TcpConn>(port()));
    idle.back()->Send("GET /ajs HTTP/1.1\r\nHo");  // half a request, then nothing
  }
  testsupport::TcpConn slow(port());
  std::thread trickle([&] {
    const std::string req = RequestText("GET", "/testresponse");
    for (size_t i = 0; i < 4 && i < req.size(); ++i) {
      slow.Send(std::string_view(&req[i], 1));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(HttpGet(port(), "/", {}, 3000).status, 200) << i;
  EXPECT_EQ(testsupport::HttpsRequest(testsupport::kTlsPort, RequestText("GET", "/")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  trickle.join();
  // The slow client still gets its answer once its request is complete.
  const std::string req = RequestText("GET", "/testresponse");
  ASSERT_TRUE(slow.Send(req.substr(4)));
  EXPECT_NE(slow.ReadAll(5000).find("Test response"), std::string::npos);
}

// Start-up outcomes: each case runs a program of its own.
TEST(StartupTest, AppPortInUseEndsWithStatusTwo) {
  int busy = 0;
  int fd = testsupport::ListenOnFreePort(busy);
  ASSERT_GE(fd, 0);
  ServerProcess s({{"app_port", "127.0.0.1:" + std::to_string(busy)}});
  s.Launch();
  EXPECT_EQ(s.WaitExit(10000), 2);
  EXPECT_NE(s.Stderr().find("already in use"), std::string::npos) << s.Stderr();
  ::close(fd);
}

// A port that another process holds (the quick start's server on 6348, say)
// is named before the program is started, so the test never talks to that process.
TEST(StartupTest, PortTakenByAnotherProcessIsNamed) {
  testsupport::TlsPortTurn turn;  // no other test's program holds 6348 meanwhile
  int busy = 0;
  const int plain = testsupport::ListenOnFreePort(busy);
  ASSERT_GE(plain, 0);
  int tlsPort = testsupport::kTlsPort;
  const int tls = testsupport::ListenOn(tlsPort, true);  // -1 when a demo holds it already
  struct Case {
    std::map<std::string, std::string> settings;
    std::string line;
  };
  const Case cases[] = {
      {{}, "port 6348 is taken by another process (a running demo?)\n"},
      {{{"app_port", "127.0.0.1:" + std::to_string(busy)}},
       "port " + std::to_string(busy) + " is taken by another process\n"},
  };
  for (const Case& c : cases) {
    ServerProcess s(c.settings, {});
    EXPECT_FALSE(s.Start());
    EXPECT_EQ(s.Stderr(), c.line);
    EXPECT_EQ(s.Pid(), -1) << "the program was not started";
  }
  ::close(plain);
  if (tls >= 0) ::close(tls);
}

TEST(StartupTest, EmptyAppPortListensOnPortEighty) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  if (testsupport::Listening(80)) GTEST_SKIP() << "port 80 is taken on this machine";
  ServerProcess s({{"app_port", ""}});
  s.Launch();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testsupport::Listening(80) && s.WaitExit(0) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HttpResult r = HttpGet(80, "/");
  EXPECT_EQ(r.status, 200) << s.Stderr();
  EXPECT_EQ(r.body.size(), 121u);
}

TEST(StartupTest, EmptyCertificateEndsRightAfterServerStarted) {
  ServerProcess s({{"key_CertFile", ""}});
  s.Launch();
  EXPECT_EQ(s.WaitExit(10000), 2);
  const std::string err = s.Stderr();
  size_t started = err.find(" Server started\n");
  ASSERT_NE(started, std::string::npos) << err;
  std::string after = err.substr(started + 16);
  EXPECT_NE(after.find("open : "), std::string::npos) << err;
  EXPECT_EQ(after.find('\n'), after.size() - 1) << "one error line after Server started: " << err;
}

TEST(StartupTest, InvalidKeyEndsWithStatusTwo) {
  ServerProcess other;  // never started: lends a key that does not match the certificate
  const std::map<std::string, std::string> cases[] = {
      {{"key_KeyFile", other.Dir() + "/key.pem"}},
      {{"key_CertFile", SSP_SOURCE_DIR "/CMakeLists.txt"}},
      {{"key_KeyFile", other.Dir() + "/missing.pem"}},
  };
  for (const auto& settings : cases) {
    ServerProcess s(settings);
    s.Launch();
    EXPECT_EQ(s.WaitExit(10000), 2) << settings.begin()->second;
    EXPECT_NE(s.Stderr().find("Server started\n"), std::string::npos) << s.Stderr();
  }
}

TEST(StartupTest, BadSettingsFileEndsWithStatusOne) {
  enum Kind { kMalformed, kMissing, kUnreadable };
  for (Kind kind : {kMalformed, kMissing, kUnreadable}) {
    testsupport::ServerOptions o;
    o.writeConfig = kind == kMalformed;
    o.rawConfig = "app_port=:1\nthis line has no separator\n";
    ServerProcess s({}, o);
    if (kind == kUnreadable) {
      ASSERT_EQ(::mkdir((s.Dir() + "/configuration.env").c_str(), 0755), 0);
    }
    s.Launch();
    EXPECT_EQ(s.WaitExit(10000), 1) << kind;
    EXPECT_NE(s.Stderr().find(" Error loading configuration.env file\n"), std::string::npos) << s.Stderr();
    // The cause follows on the next line.
    const std::string file = s.Dir() + "/configuration.env";
    const std::string cause = kind == kMalformed ? file + ", line 2: no \"=\" or \":\""
                              : kind == kMissing ? "no file configuration.env in " + s.Dir()
                                                 : "read " + file + ": Is a directory";
    EXPECT_TRUE(RE2::PartialMatch(s.Stderr(), " Error loading configuration.env file\n[0-9/]+ [0-9:]+ " +
                                                  RE2::QuoteMeta(cause) + "\n"))
        << s.Stderr();
  }
}

TEST(StartupTest, MissingLogDirectoryEndsWithStatusTwo) {
  ServerProcess s({{"ZPPATH", "/nonexistent-sspvireo-base"}});
  s.Launch();
  EXPECT_EQ(s.WaitExit(10000), 2);
  EXPECT_NE(s.Stderr().find("/nonexistent-sspvireo-base/log/sspvireo.log"), std::string::npos) << s.Stderr();
}

TEST(StartupTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: starts serving
    const char* text;
  };
  const Case cases[] = {
      {{"-v"}, 2, "flag provided but not defined: -v\nUsage of "},
      {{"--v=3"}, 2, "flag provided but not defined: -v\n"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"plain", "-v"}, -1, ""},
      {{"--", "-v"}, -1, ""},
      {{"-", "-v"}, -1, ""},
  };
  for (const Case& c : cases) {
    testsupport::ServerOptions o;
    o.args = c.args;
    ServerProcess s({}, o);
    if (c.status < 0) {
      EXPECT_TRUE(s.Start()) << c.args[0] << ": " << s.Stderr();
      continue;
    }
    s.Launch();
    EXPECT_EQ(s.WaitExit(10000), c.status) << c.args[0];
    EXPECT_NE(s.Stderr().find(c.text), std::string::npos) << s.Stderr();
    EXPECT_EQ(s.Stderr().find("Server started"), std::string::npos) << s.Stderr();
  }
}

TEST(StartupTest, EnvironmentWinsOverSettingsFile) {
  const int filePort = testsupport::FreePort();
  const int envPort = testsupport::FreePort();
  testsupport::ServerOptions o;
  o.env = {{"app_port", "127.0.0.1:" + std::to_string(envPort)}};
  ServerProcess s({{"app_port", "127.0.0.1:" + std::to_string(filePort)}}, o);
  ASSERT_TRUE(s.Start()) << s.Stderr();
  EXPECT_EQ(s.Port(), envPort);
  EXPECT_EQ(HttpGet(envPort, "/").status, 200);
  EXPECT_FALSE(testsupport::Listening(filePort));
}

TEST(StartupTest, WithoutLoadTestSettingsThereIsNoVerificationFile) {
  ServerProcess s({{"loadtest_prefix", "loaderio"}});
  ASSERT_TRUE(s.Start()) << s.Stderr();
  EXPECT_EQ(HttpGet(s.Port(), "/loaderio-.txt").status, 404);
  EXPECT_EQ(HttpGet(s.Port(), std::string("/loaderio-") + kToken + ".txt").status, 404);
}

}  // namespace
