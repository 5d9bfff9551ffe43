// The listening sockets of both servers and the thread that accepts on them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <vector>

namespace router {

// Starts the accept thread, "ssp-accept", on every bound listener: it hands
// each connection to the one of loops with the fewest live connections (the
// next in turn among equals; a loop that has not yet started every session
// it was handed comes last), where its session is made and served.
void startAccepting(const std::vector<boost::asio::io_context*>& loops);

// Has the accept thread close the listeners, from when on new connections
// are refused, and then run then there: what then posts to a loop comes
// after every connection handed to it.
void stopAccepting(std::function<void()> then);

// The connections handed to the loops that have not ended yet, across all
// loops.
size_t liveConnections();

}  // namespace router
