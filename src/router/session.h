// One connection of either server, from accept to close.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "router/server.h"

namespace router {

// The bounds set at start (setLimits), read by every connection.
extern Limits limits;

// Serves the accepted socket s on loop, the calling thread's own: over TLS
// with tlsContext when it is set, else in plain HTTP. live, the loop's count
// of connections, is lowered by one when the connection ends.
void startSession(boost::asio::io_context& loop, boost::asio::ip::tcp::socket s,
                  const boost::asio::ip::tcp::endpoint& peer, Service service, boost::asio::ssl::context* tlsContext,
                  std::atomic<size_t>& live);

// Closes the connections of the calling thread's loop that have not sent a
// byte yet; the others go on to their answer.
void closeIdleSessions();

}  // namespace router
