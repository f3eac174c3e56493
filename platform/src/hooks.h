// Failure-injection counters shared by the platform's test hooks.
#pragma once

#include <atomic>

namespace qxp {

// Consumes one pending injected failure; true if there was one.
inline bool TakeFailure(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace qxp
