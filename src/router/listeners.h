// The listening sockets of both servers and the thread that accepts on them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <vector>

namespace router {

// Starts the accept thread, "ssp-accept", on every bound listener: it offers
// each connection to the one of loops with the fewest live connections (the
// next in turn among equals; a loop that has not yet looked at every offer
// it was made comes last), and to a second one while loops are slow to get
// to their offers; the first loop to get to it takes it, makes its session
// and serves it.
void startAccepting(const std::vector<boost::asio::io_context*>& loops);

// Has the accept thread close the listeners, from when on new connections
// are refused, and then run then there: what then posts to a loop comes
// after every connection offered to it.
void stopAccepting(std::function<void()> then);

// The connections accepted that have not ended yet, across all loops, those
// that no loop has taken yet included.
size_t liveConnections();

}  // namespace router
