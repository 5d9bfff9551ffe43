// One connection of either server, from accept to close.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "router/server.h"

namespace router {

// Serves the accepted socket s on loop, the thread's own: over TLS with
// tlsContext when it is set, else in plain HTTP.
void startSession(boost::asio::io_context& loop, boost::asio::ip::tcp::socket s,
                  const boost::asio::ip::tcp::endpoint& peer, Service service, boost::asio::ssl::context* tlsContext);

}  // namespace router
