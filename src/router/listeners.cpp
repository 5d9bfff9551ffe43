// The listening sockets: binding an address, the TLS context, and one loop of
// accepts per serving thread that hands each connection to a session.
#include "router/listeners.h"

#include <netdb.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

#include "platform/url.h"
#include "router/server.h"
#include "router/session.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// A bound listening socket and what its connections are served with. It is
// accepted on by one AcceptLoop per loop thread.
struct Listener {
  tcp::acceptor acceptor{firstLoop()};
  std::unique_ptr<ssl::context> tls;  // set for the TLS listener
  Service service{};
};

// One loop thread's accepts on its own descriptor of a shared listening socket.
// Each loop thread runs an io_context of its own: the kernel hands a connection
// to whichever thread accepts it first, and the connection's reads and writes
// then stay on that thread, so threads never contend for one reactor.
struct AcceptLoop {
  AcceptLoop(asio::io_context& ctx, Listener& l, tcp::acceptor::native_handle_type fd)
      : loop(ctx), acceptor(ctx), retry(ctx), listener(l) {
    error_code ec;
    acceptor.assign(l.acceptor.local_endpoint(ec).protocol(), fd, ec);
  }
  asio::io_context& loop;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  Listener& listener;
  tcp::endpoint peer;  // of the connection being accepted

  void accept() {
    acceptor.async_accept(peer, [this](error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors or a connection torn down before accept: wait a
        // moment rather than spin, and keep serving.
        retry.expires_after(std::chrono::milliseconds(20));
        retry.async_wait([this](error_code) { accept(); });
        return;
      }
      startSession(loop, std::move(s), peer, listener.service, listener.tls.get());
      accept();
    });
  }
};

std::list<Listener>& listeners() {
  static std::list<Listener> all;
  return all;
}

// The port of a listen address: digits, or a service name such as "http".
bool portNumber(const std::string& port, unsigned short& out) {
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long n = std::stoul(port);
    if (n > 65535) return false;
    out = static_cast<unsigned short>(n);
    return true;
  }
  if (const servent* se = ::getservbyname(port.c_str(), "tcp")) {
    out = ntohs(static_cast<uint16_t>(se->s_port));
    return true;
  }
  return false;
}

platform::Error bindListener(Listener& l, const std::string& address) {
  const std::string addr = address.empty() ? ":80" : address;
  const std::string what = "listen tcp " + addr + ": ";
  std::string host, port;
  if (platform::Error err = platform::SplitHostPort(addr, host, port)) return platform::Error(what + err.Text());
  unsigned short portNo = 0;
  if (!portNumber(port, portNo)) return platform::Error(what + "unknown port " + port);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where the host has no IPv6.
    ep = tcp::endpoint(tcp::v6(), portNo);
    l.acceptor.open(ep.protocol(), ec);
    if (!ec) l.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      l.acceptor.close(ignored);
      ep = tcp::endpoint(tcp::v4(), portNo);
      l.acceptor.open(ep.protocol(), ec);
    }
  } else {
    tcp::resolver resolver(firstLoop());
    auto results = resolver.resolve(host, std::to_string(portNo), tcp::resolver::passive, ec);
    if (ec || results.empty()) return platform::Error(what + "lookup " + host + ": " + (ec ? ec.message() : "no such host"));
    ep = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ep = entry.endpoint();
        break;
      }
    }
    l.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return platform::Error(what + "socket: " + ec.message());
  l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  l.acceptor.bind(ep, ec);
  if (ec) return platform::Error(what + "bind: " + ec.message());
  l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::Error(what + "listen: " + ec.message());
  return platform::Error();
}

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Whether path names a file we can open; the system's reason when not.
platform::Error readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return platform::Error("open " + path + ": " + std::strerror(errno));
  std::fclose(f);
  return platform::Error();
}

}  // namespace

platform::Error listenPlain(const std::string& address, Service service) {
  Listener& l = listeners().emplace_back();
  l.service = service;
  return bindListener(l, address);
}

platform::Error listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                          Service service) {
  if (platform::Error err = readable(certFile)) return err;
  if (platform::Error err = readable(keyFile)) return err;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The library's own record buffers (some 34 KiB) are freed whenever they
  // are empty: while a handler waits, and once the answer is written.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return platform::Error("tls: certificate " + certFile + ": " + opensslError());
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return platform::Error("tls: private key " + keyFile + ": " + opensslError());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return platform::Error("tls: private key does not match public key: " + opensslError());
  }
  Listener& l = listeners().emplace_back();
  l.service = service;
  l.tls = std::move(ctx);
  return bindListener(l, address);
}

asio::io_context& firstLoop() {
  static asio::io_context ctx;
  return ctx;
}

namespace {

// Every loop's accepts; never freed, as the loops serve until the process ends.
std::list<AcceptLoop>& acceptLoops() {
  static auto* all = new std::list<AcceptLoop>();
  return *all;
}

}  // namespace

void acceptOn(asio::io_context& ctx) {
  for (Listener& l : listeners()) acceptLoops().emplace_back(ctx, l, ::dup(l.acceptor.native_handle())).accept();
}

void stopAccepting(asio::io_context& ctx) {
  error_code ec;
  for (AcceptLoop& a : acceptLoops()) {
    if (&a.loop != &ctx) continue;
    a.retry.cancel();
    a.acceptor.close(ec);
  }
  if (&ctx != &firstLoop()) return;
  for (Listener& l : listeners()) l.acceptor.close(ec);
}

}  // namespace router
