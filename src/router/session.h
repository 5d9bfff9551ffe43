// One connection of either server, from accept to close.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "router/server.h"

namespace router {

// The bounds set at start (setLimits), read by every connection.
extern Limits limits;

// Serves the accepted socket s on loop, the thread's own: over TLS with
// tlsContext when it is set, else in plain HTTP.
void startSession(boost::asio::io_context& loop, boost::asio::ip::tcp::socket s,
                  const boost::asio::ip::tcp::endpoint& peer, Service service, boost::asio::ssl::context* tlsContext);

// Closes the connections of the calling thread's loop that have not sent a
// byte yet; the others go on to their answer.
void closeIdleSessions();
// The connections open on all loops.
size_t liveSessions();

}  // namespace router
