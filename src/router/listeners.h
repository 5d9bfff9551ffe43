// The listening sockets of both servers and their accepts on every loop.
#pragma once

#include <boost/asio/io_context.hpp>

namespace router {

// The start-up thread's loop: the listeners are bound on it, and it becomes
// the first of the serving loops.
boost::asio::io_context& firstLoop();

// Starts accepting on every bound listener from ctx, the loop of a thread of
// its own: each loop accepts on a descriptor of its own of each listener.
void acceptOn(boost::asio::io_context& ctx);

// Closes the listeners' descriptors of ctx, the calling thread's loop (of
// the first loop, the bound sockets too): once every loop has, new
// connections are refused.
void stopAccepting(boost::asio::io_context& ctx);

}  // namespace router
