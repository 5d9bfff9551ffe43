// Host names looked up on the event loop, with the caller's deadline: c-ares
// for the names, one resolver per loop, so a nameserver that does not answer
// holds only the fibers that wait for it and never a thread. Also the watcher
// of a library's sockets on the loop, which the HTTP client's transfers use
// as the look-ups do.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/basic_raw_socket.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"

namespace platform {

// The addresses of host as text ("192.0.2.1", "2001:db8::1"), looked up as
// the C library would: /etc/hosts first, then the nameservers of
// /etc/resolv.conf (read anew once it changed), IPv4 and IPv6. A numeric host
// is its own address, at once. Answers are kept 60 s, and the callers that
// want one host while it is being looked up share that one look-up, which
// goes on for whoever asks next when they all gave up. kNotFound when the
// host has no address, kTimeout when the deadline came first
// (time_point::max() sets no limit of its own), kUnavailable when the
// nameservers could not be asked. Inside a fiber it suspends only the fiber;
// outside one it blocks the calling thread, running the look-up on a loop of
// the thread's own. Safe from any thread.
Result<std::vector<std::string>> ResolveHost(std::string_view host, std::chrono::steady_clock::time_point deadline);

// Sockets of a library (libcurl's, c-ares'), watched on the loop for what the
// library wants of them; ready(fd, in) is called from a handler of the loop
// when fd can be read (in) or written. The descriptors stay the library's:
// they are released, never closed, here.
class Sockets {
 public:
  Sockets(boost::asio::io_context& loop, std::function<void(int fd, bool in)> ready)
      : loop_(loop), ready_(std::move(ready)) {}

  // Watches fd for reading, writing or both; neither forgets it.
  void want(int fd, bool in, bool out);
  // The library keeps fd (a kept connection between transfers) but wants
  // nothing of it for now: the loop's registration of it stays, so that the
  // next transfer on it costs the kernel no new one. forget ends it.
  void idle(int fd);
  // Forgets fd, which the library is about to close.
  void forget(int fd);

 private:
  struct Watch {
    Watch(boost::asio::io_context& loop, int fd);
    // A socket of any kind: only readiness is asked of it, read as a peek
    // at one byte, which the loop tries at once and then waits for on the
    // registration it has (a plain wait for readiness would cost the kernel
    // a change of the registration at each wait).
    boost::asio::basic_raw_socket<boost::asio::generic::raw_protocol> sd;
    char peeked = 0;
    int fd;
    bool in = false;  // wanted
    bool out = false;
    bool reading = false;  // waited for
    bool writing = false;
    bool gone = false;
  };

  void arm(const std::shared_ptr<Watch>& w);
  void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, bool in);

  std::shared_ptr<Watch>* find(int fd);

  boost::asio::io_context& loop_;
  std::function<void(int, bool)> ready_;
  std::vector<std::shared_ptr<Watch>> watches_;  // by descriptor
};

}  // namespace platform
