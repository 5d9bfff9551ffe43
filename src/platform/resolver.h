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
#include <boost/asio/posix/stream_descriptor.hpp>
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

 private:
  struct Watch {
    Watch(boost::asio::io_context& loop, int fd);
    boost::asio::posix::stream_descriptor sd;
    int fd;
    bool in = false;  // wanted
    bool out = false;
    bool reading = false;  // waited for
    bool writing = false;
    bool gone = false;
  };

  void arm(const std::shared_ptr<Watch>& w);
  void await(const std::shared_ptr<Watch>& w, bool in, bool readyNow);
  void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, bool in);

  boost::asio::io_context& loop_;
  std::function<void(int, bool)> ready_;
  std::map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace platform
