// The route table, what the router answers itself (301, 404, 405), the command
// line, and the order of start-up in SetupHandlers.
#include "router/router.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "adDelivery/ads/ads.h"
#include "adDelivery/ads_external/ads_external.h"
#include "adDelivery/zone/zone.h"
#include "configuration/configuration.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/url.h"
#include "rhandler/rhandler.h"
#include "router/server.h"

namespace router {

namespace {

std::string verificationName;  // "prefix-token", set once at start before serving

void validataion(platform::HttpResponse& w, const platform::HttpRequest&) { w.Write(verificationName); }

// The line that tells why goes out first: the log streams write on threads
// of their own, which _exit does not wait for.
[[noreturn]] void die(int status) {
  logger::Drain(std::chrono::seconds(1));
  std::fflush(nullptr);
  ::_exit(status);
}

// The program defines no options: "-h" and "-help" (with one dash or two)
// still print the usage text, any other option is refused. Options end at
// "--" or at the first plain argument.
void readCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "sspvireo";
  const std::string usage = "Usage of " + program + ":\n";
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') return;
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) return;
      minuses = 2;
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fputs(("bad flag syntax: " + std::string(s) + "\n" + usage).c_str(), stderr);
      die(2);
    }
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      std::fputs(usage.c_str(), stderr);
      die(0);
    }
    std::fputs(("flag provided but not defined: -" + std::string(name) + "\n" + usage).c_str(), stderr);
    die(2);
  }
}

const std::vector<Route>* table = nullptr;  // set once at start

void serveFromTable(platform::HttpResponse& w, const platform::HttpRequest& r) { ServeRequest(*table, w, r); }
// The connection bounds: whole positive numbers; an unset or unreadable
// setting keeps the default.
Limits readLimits() {
  Limits l;
  auto number = [](std::string_view key, int64_t& out) {
    const std::string text = configuration::GetConfig(key, "server");
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(text);
    return out > 0;
  };
  int64_t n = 0;
  if (number("max_inflight", n)) l.maxInFlight = static_cast<size_t>(n);
  if (number("tls_timeout", n)) l.tlsHandshake = std::chrono::seconds(n);
  if (number("head_timeout", n)) l.requestRead = std::chrono::seconds(n);
  if (number("write_timeout", n)) l.write = std::chrono::seconds(n);
  if (number("shutdown_timeout", n)) l.shutdown = std::chrono::milliseconds(n);
  return l;
}

bool atOnceFromTable(const platform::HttpRequest& r) { return AnsweredAtOnce(*table, r); }

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1) {
        out.pop_back();
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg).push_back('/');
  }
  if (out.size() > 1 && p.back() != '/') out.pop_back();
  return out;
}

std::vector<Route> Routes() {
  std::vector<Route> routes = {
      {"/", rhandler::Home, true},
      {"/asyncjs", rhandler::AsyncJs},
      {"/async", rhandler::Async},
      {"/ajs", rhandler::Ajs},
      {"/iframe", rhandler::Iframe},
      {"/video", rhandler::Video},
      {"/audio", rhandler::Audio},
      {"/outstream", rhandler::Outstream},
      {"/vastxml", rhandler::Vastxml},
      {"/request_sdk", rhandler::Request_sdk},
      {"/cookiesync", rhandler::Cookiesync, true},
      {"/testresponse", rhandler::TestResponse, true},
  };
  // The load-test service's verification file names a deployment of ours;
  // without both values there is nothing to verify.
  std::string prefix = configuration::GetConfig("prefix", "loadtest");
  std::string token = configuration::GetConfig("token", "loadtest");
  if (!prefix.empty() && !token.empty()) {
    verificationName = prefix + "-" + token;
    routes.push_back({"/" + verificationName + ".txt", validataion, true});
  }
  return routes;
}

void ServeRequest(const std::vector<Route>& routes, platform::HttpResponse& w, const platform::HttpRequest& r) {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = platform::EscapePath(clean);
    if (r.target.find('?') != std::string::npos) location.append("?").append(r.raw_query);
    w.status = 301;
    w.Set("Location", std::move(location));
    return;
  }
  for (const Route& route : routes) {
    if (route.path != r.path) continue;
    if (r.method == "GET") {
      route.handler(w, r);
    } else {
      w.status = 405;
    }
    return;
  }
  w.status = 404;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Write("404 page not found\n");
}

bool AnsweredAtOnce(const std::vector<Route>& routes, const platform::HttpRequest& r) {
  if (r.method != "GET" || CleanPath(r.path) != r.path) return true;
  for (const Route& route : routes) {
    if (route.path == r.path) return route.atOnce;
  }
  return true;
}

void SetupHandlers(int argc, char** argv) {
  if (platform::Error err = configuration::LoadSettingsFile("configuration.env")) {
    // The line stays as operators' tooling knows it; its cause follows on a line of its own.
    logger::Err("Error loading configuration.env file");
    logger::Err(err.Text());
    die(1);
  }
  configuration::ResolveBaseDirectory();
  readCommandLine(argc, argv);
  if (platform::Error err = logger::Log.Open(configuration::BaseDirectory() + "/log/sspvireo.log")) {
    logger::Err(err.Text());
    die(2);
  }
  adDelivery::ads_external::Init();
  adDelivery::ads::Init();
  adDelivery::zone::Init();
  db::ReportUnreachable();

  logger::Err("Server started");
  static const std::vector<Route> routes = Routes();
  table = &routes;

  std::string cert = configuration::GetConfig("CertFile", "key");
  std::string key = configuration::GetConfig("KeyFile", "key");
  const Service service{serveFromTable, atOnceFromTable};
  setLimits(readLimits());
  if (platform::Error err = listenPlain(configuration::GetConfig("port", "app"), service)) {
    logger::Err(err.Text());
    die(2);
  }
  if (platform::Error err = listenTls(":6348", cert, key, service)) {
    logger::Err(err.Text());
    die(2);
  }
  runForever();
}

}  // namespace router
