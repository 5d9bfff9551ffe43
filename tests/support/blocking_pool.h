// A blocking pool whose every thread is taken, for tests of what waits behind it.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Inside a fiber: takes every thread of the blocking pool with a job that
// sleeps for hold, runs then (in a fiber of its own on the same loop) once all
// of them have started, and returns when then and the jobs have ended.
void WithBlockingPoolTaken(std::chrono::milliseconds hold, const std::function<void()>& then);

}  // namespace testsupport
