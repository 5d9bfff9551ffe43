#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fiber.h"
#include "support/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::ResolveHost;

// The same answers outside a fiber and inside one: numeric hosts at once,
// names from /etc/hosts, and no such host as kNotFound.
TEST(ResolveHost, AnswersNumericHostsNamesAndNoSuchHost) {
  struct Case {
    const char* host;
    const char* address;  // among the answers; null when none is expected
    Error::Kind kind;     // of the failure, when no address is expected
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", Error::kOther},
      {"2001:db8::1", "2001:db8::1", Error::kOther},
      {"localhost", "127.0.0.1", Error::kOther},
      {"no-such-host.invalid", nullptr, Error::kNotFound},
  };
  const auto check = [](const Case& c, const platform::Result<std::vector<std::string>>& got, const char* where) {
    if (!c.address) {
      EXPECT_TRUE(got.Is(c.kind)) << c.host << " " << where << ": " << got.err().Text();
      return;
    }
    ASSERT_TRUE(got) << c.host << " " << where << ": " << got.err().Text();
    EXPECT_NE(std::find(got->begin(), got->end(), c.address), got->end()) << c.host << " " << where;
  };
  const auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  for (const Case& c : cases) check(c, ResolveHost(c.host, deadline()), "outside a fiber");
  boost::asio::io_context loop;
  for (const Case& c : cases) {
    platform::fiber::Spawn(loop, [&] { check(c, ResolveHost(c.host, deadline()), "in a fiber"); });
  }
  loop.run();
}

// What the child in a namespace of its own saw.
struct Report {
  int setup = -1;  // the step of the setting up that failed; 0 when none did
  bool outsideTimedOut = false;
  long outsideMs = 0;
  int fibersTimedOut = 0;
  long fibersMaxMs = 0;
  int sharedQueries = 0;  // queries the nameserver got for the host the fibers shared
};

constexpr int kFibers = 8;
constexpr auto kDeadline = std::chrono::milliseconds(300);

long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// In a new network and mount namespace (a forked child, single-threaded, may
// enter them), whose /etc/resolv.conf names 127.0.0.1, where a UDP socket is
// bound that takes every query and answers none: look-ups outside a fiber and
// in fibers that want the same host, each with a deadline.
Report lookUpInNamespace(const std::string& resolvConf) {
  Report r;
  r.setup = 1;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return r;
  r.setup = 2;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return r;
  r.setup = 3;
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return r;
  r.setup = 4;
  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) return r;
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return r;
  r.setup = 5;
  const int nameserver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  if (::bind(nameserver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  r.setup = 0;
  // The queries so far, which none answers, taken off the socket.
  const auto drain = [nameserver](const std::string& name) {
    int matching = 0;
    char buf[2048];
    for (ssize_t n; (n = ::recv(nameserver, buf, sizeof buf, 0)) > 0;) {
      if (std::string(buf, n).find(name) != std::string::npos) ++matching;
    }
    return matching;
  };

  auto start = Clock::now();
  r.outsideTimedOut = ResolveHost("outside.test", start + kDeadline).Is(Error::kTimeout);
  r.outsideMs = msSince(start);
  drain("");

  boost::asio::io_context loop;
  start = Clock::now();
  int ended = 0;
  for (int i = 0; i < kFibers; ++i) {
    platform::fiber::Spawn(loop, [&] {
      const bool timedOut = ResolveHost("shared.test", Clock::now() + kDeadline).Is(Error::kTimeout);
      r.fibersTimedOut += timedOut;
      r.fibersMaxMs = std::max(r.fibersMaxMs, msSince(start));
      // The look-up goes on after its callers gave up, its retries due later.
      if (++ended == kFibers) {
        r.sharedQueries = drain("\x06shared\x04test");
        loop.stop();
      }
    });
  }
  loop.run();
  return r;
}

// A nameserver that never answers costs each caller its deadline and no
// more, and the fibers that want one host share one look-up.
TEST(ResolveHost, ANameserverThatNeverAnswersCostsTheDeadline) {
  SSP_NEED(::geteuid() == 0, "root");
  char dir[] = "/tmp/resolver_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string resolvConf = std::string(dir) + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\n";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const Report r = lookUpInNamespace(resolvConf);
    (void)!::write(pipeFds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Report r;
  const ssize_t got = ::read(pipeFds[0], &r, sizeof r);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::remove(resolvConf.c_str());
  ::rmdir(dir);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
  SSP_NEED(r.setup == 0, "a network and mount namespace of its own (step " + std::to_string(r.setup) + ")");
  EXPECT_TRUE(r.outsideTimedOut);
  EXPECT_EQ(r.fibersTimedOut, kFibers);
  // The deadline, and a margin for a loaded machine.
  EXPECT_GE(r.outsideMs, kDeadline.count());
  EXPECT_LT(r.outsideMs, 1500);
  EXPECT_GE(r.fibersMaxMs, kDeadline.count());
  EXPECT_LT(r.fibersMaxMs, 1500);
  // One look-up: a question for each family, not one per fiber.
  EXPECT_GE(r.sharedQueries, 1);
  EXPECT_LE(r.sharedQueries, 2 * 2);
}

}  // namespace
