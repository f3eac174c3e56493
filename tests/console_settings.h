// What tests and benchmarks send and expect through the exports alone: the console's default
// settings, and the counter and hash patterns of the simulated boards.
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

// The word the hash pattern (pattern=2) puts at sample k of scan s on board b: the low 16 bits
// of the splitmix64 finaliser of (b << 56) + s * 16 + k. It never repeats within a run, so a
// scan read a ring lap or a memory step from its place does not match.
inline uint16_t HashWord(int64_t scan, int k, int board) {
  uint64_t z = (static_cast<uint64_t>(board) << 56) + static_cast<uint64_t>(scan) * 16 +
               static_cast<uint64_t>(k) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<uint16_t>(z ^ (z >> 31));
}

// The word of a simulated board's `pattern` (0: counter, 2: hash) at sample k of scan s.
inline uint16_t PatternWord(int pattern, int64_t scan, int k, int channels, int board) {
  return pattern == 2 ? HashWord(scan, k, board) : CounterWord(scan, k, channels, board);
}

// The console's defaults for boards `ids`, in its order: 16 channels in order, ±10.24 V,
// software trigger, 64 µs, scan clock 4 µs, single-ended straight binary, then the transfer
// size, the loop mode and the event mask. 0, or the first failure.
inline int32_t SendConsoleSettings(std::initializer_list<int> ids, int transfer_code, int ring,
                                   int mask) {
  qxa::Settings s;
  s.transfer_size_code = transfer_code;
  s.ring = ring != 0;
  s.event_mask = mask;
  qxa::Failure failure;
  return qxa::ApplySettings(ids, s, &failure) ? QX_SUCCESS : failure.code;
}

}  // namespace qxtest
