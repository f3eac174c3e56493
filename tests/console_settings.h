// What tests and benchmarks send and expect through the exports alone: the console's default
// settings, and the counter pattern of the simulated boards.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "quenlix.h"
#include "quenlix_acquire.h"

namespace qxtest {

// The word the counter pattern puts at sample k of scan s on board b.
inline uint16_t CounterWord(int64_t scan, int k, int channels, int board) {
  return static_cast<uint16_t>(scan * channels + k + 0x1000 * board);
}

// The console's defaults for boards `ids`, in its order: 16 channels in order, ±10.24 V,
// software trigger, 64 µs, scan clock 4 µs, single-ended straight binary, then the transfer
// size, the loop mode and the event mask. 0, or the first failure.
inline int32_t SendConsoleSettings(std::initializer_list<int> ids, int transfer_code, int ring,
                                   int mask) {
  qxa::Settings s;
  s.transfer_code = transfer_code;
  s.ring = ring != 0;
  s.event_mask = mask;
  qxa::Failure failure;
  return qxa::ApplySettings(ids, s, &failure) ? QX_SUCCESS : failure.code;
}

}  // namespace qxtest
