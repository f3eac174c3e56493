// What tests and benchmarks send and expect through the exports alone: the console's default
// settings, and the counter pattern of the simulated boards.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "quenlix.h"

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
  int32_t order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  int32_t rc = Quenlix_Set_Trigger(0, 0, 0, 100, 155, 0);
  for (const int id : ids) {
    if (rc == 0) rc = Quenlix_Set_SampCh(id, 16, order, 0);
  }
  if (rc == 0) rc = Quenlix_Set_Clock(0, 0, 64, 2, 0);
  if (rc == 0) rc = Quenlix_Set_ScanSpeed(0, 4);
  for (const int id : ids) {
    if (rc == 0) rc = Quenlix_Set_InpMode(id, 0, 0);
  }
  if (rc == 0) rc = Quenlix_Set_TransferSize(transfer_code);
  if (rc == 0) rc = Quenlix_Set_SampLoop(ring);
  for (const int id : ids) {
    if (rc == 0) rc = Quenlix_Plus_Message(id, mask);
  }
  return rc;
}

}  // namespace qxtest
