// The timing loop of the bench programs: warms up, then times each round and
// writes mean, median and 99th percentile to standard error, with the sum of
// what the rounds returned so that the work cannot be left out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <vector>

template <class F>
void timeIt(const char* what, int rounds, F&& f) {
  size_t sink = 0;
  for (int i = 0; i < 1000; ++i) sink += f();
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(rounds));
  const auto all = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    sink += f();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - all).count();
  std::sort(ns.begin(), ns.end());
  std::fprintf(stderr, "%s: %d rounds  mean: %.2f us  median: %.2f us  p99: %.2f us  (check %zu)\n", what, rounds,
               total / rounds / 1000, ns[ns.size() / 2] / 1000, ns[ns.size() * 99 / 100] / 1000, sink);
}
