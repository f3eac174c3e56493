// The best of several timings of one piece of work, for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

// Runs `work` `rounds` times; returns the shortest run in milliseconds (1e9 for no rounds).
template <typename Work>
double BestMilliseconds(int rounds, Work&& work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}
