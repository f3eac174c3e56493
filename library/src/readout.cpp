// Copies of sampled data out of the host buffers, and the board's sampling counter.
#include <algorithm>
#include <cstring>

#include "quenlix.h"
#include "sampling.h"
#include "transport.h"

namespace qx {

namespace {

bool MemoryWrapped(Slot slot) {
  return (Board.StatusCache[slot][1] & protocol::kStatus1MemoryWrapped) != 0;
}

// Common start of the pre-trigger reads: the board must be in pre-trigger mode and its image
// must exist.
int32_t EnterPreTriggerRead(int32_t board_id, Slot* slot) {
  if (const int32_t rc = EnterBoard(board_id, slot, true); rc != QX_SUCCESS) return rc;
  if ((Board.RunControl[*slot] & protocol::kRunPreTrigger) == 0) return QX_E_TRIGGER_MODE;
  // An image whose read-out failed part way is never handed out as if it were whole.
  if (Board.MemoryImageFailed[*slot] != 0) return QX_E_REQUEST;
  return QX_SUCCESS;
}

// Copies `words` words of the image from word `from`, wrapping at the image end, to `dest`.
void CopyImageWrapping(Slot slot, uint64_t from, uint64_t words, int16_t* dest) {
  const uint64_t image = Board.MemoryAllocWords[slot];
  const uint16_t* source = Board.MemoryImage[slot];
  from %= image;
  const uint64_t first = std::min(words, image - from);
  std::memcpy(dest, source + from, first * 2);
  std::memcpy(dest + first, source, (words - first) * 2);
}

// The history of a wrapped memory: its newest scan ends at the board's write position, and it
// holds the `scans` whole scans that fit in the image, the oldest beginning at word `oldest`.
// The image % channels words older than those are part of a scan and never handed out.
struct WrappedHistory {
  uint64_t oldest;
  int64_t scans;
};

WrappedHistory HeldWhenWrapped(Slot slot, int64_t channels, int64_t image) {
  const int64_t scans = image / channels;
  const int64_t end = Board.PreTriggerWords[slot] % image;
  return {static_cast<uint64_t>((end + image - scans * channels) % image), scans};
}

}  // namespace

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Read_DllData(int32_t board_id, int32_t count, int32_t start,
                                                    int16_t* dest, int32_t destBytes) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  const uint64_t channels = static_cast<uint32_t>(Board.ChannelCount[slot]);
  const uint64_t first = static_cast<uint32_t>(start);
  const uint64_t scans = static_cast<uint32_t>(count);
  const uint64_t received = Board.TransferredWords[slot] / channels;
  if (Board.SampleLoop == 0 && (received < first || received < first + scans)) {
    return QX_E_NOT_ACQUIRED;
  }
  // Never past the run's buffer, also in ring mode and before any run.
  if ((first + scans) * channels > Board.DataAllocWords[slot] && scans > 0) {
    return QX_E_NOT_ACQUIRED;
  }
  // A negative length is a buffer of no room, never a huge one to zero-fill.
  if (destBytes < 0) return QX_E_BUFFER_SHORT;
  const auto bytes = static_cast<uint32_t>(destBytes);
  if (bytes < channels * scans * 2) return QX_E_BUFFER_SHORT;
  if (dest == nullptr && bytes > 0) return QX_E_BUFFER_SHORT;
  if (bytes > 0) std::memset(dest, 0, bytes);
  if (scans > 0) {
    std::memcpy(dest, Board.DataBuffer[slot] + channels * first, channels * scans * 2);
  }
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Read_PriTrig_Buff(int32_t board_id, int32_t count,
                                                         int16_t* dest, int32_t destBytes) {
  Slot slot = 0;
  if (const int32_t rc = EnterPreTriggerRead(board_id, &slot); rc != QX_SUCCESS) return rc;
  const int64_t c = Board.ChannelCount[slot];
  const int64_t p = count;
  const int64_t m = Board.PreTriggerScans[slot];
  const int64_t image = Board.MemoryAllocWords[slot];
  if (destBytes < 0) return QX_E_NOT_HELD;
  const auto bytes = static_cast<uint32_t>(destBytes);
  if (p < 0 || bytes < static_cast<uint64_t>(c * p * 2)) return QX_E_NOT_HELD;
  // No image, or a scan count the image cannot hold: refuse rather than read outside it.
  if (image == 0 || m * c > image || (dest == nullptr && bytes > 0)) return QX_E_NOT_HELD;
  if (bytes > 0) std::memset(dest, 0, bytes);
  if (!MemoryWrapped(slot)) {
    const int64_t q = std::min(p, m);
    std::memcpy(dest, Board.MemoryImage[slot] + (m - q) * c, q * c * 2);
    return static_cast<int32_t>(q);
  }
  // The newest q scans are the q x c words before the write position.
  const WrappedHistory held = HeldWhenWrapped(slot, c, image);
  const int64_t q = std::min(p, held.scans);
  CopyImageWrapping(slot, held.oldest + static_cast<uint64_t>((held.scans - q) * c),
                    static_cast<uint64_t>(q * c), dest);
  return static_cast<int32_t>(q);
}

extern "C" QUENLIX_API int32_t Quenlix_Read_DirectRam(int32_t board_id, int32_t count,
                                                      int32_t start, int16_t* dest,
                                                      int32_t destBytes) {
  Slot slot = 0;
  if (const int32_t rc = EnterPreTriggerRead(board_id, &slot); rc != QX_SUCCESS) return rc;
  const int64_t c = Board.ChannelCount[slot];
  const int64_t n = count;
  const int64_t s = start;
  const int64_t m = Board.PreTriggerScans[slot];
  const int64_t image = Board.MemoryAllocWords[slot];
  if (destBytes < 0) return QX_E_NOT_HELD;
  const auto bytes = static_cast<uint32_t>(destBytes);
  const bool wrapped = MemoryWrapped(slot);
  if (n < 0 || s < 0 || bytes < static_cast<uint64_t>(c * n * 2)) return QX_E_NOT_HELD;
  if (m < n && !wrapped) return QX_E_NOT_HELD;
  // Refused before dest is touched: no image, a start past it, or more than it holds.
  if (image == 0 || s * c >= image || n * c > image || (dest == nullptr && bytes > 0)) {
    return QX_E_NOT_HELD;
  }
  // A wrapped memory holds image / c whole scans; start counts from the oldest of them.
  if (wrapped && s >= image / c) return QX_E_NOT_HELD;
  if (bytes > 0) std::memset(dest, 0, bytes);
  if (!wrapped) {
    const int64_t words = std::min(n * c, image - s * c);
    std::memcpy(dest, Board.MemoryImage[slot] + s * c, words * 2);
    return QX_SUCCESS;
  }
  // From scan s on to the newest, then on again from the oldest whole scan.
  const WrappedHistory held = HeldWhenWrapped(slot, c, image);
  const int64_t first = std::min(n, held.scans - s) * c;
  CopyImageWrapping(slot, held.oldest + static_cast<uint64_t>(s * c), static_cast<uint64_t>(first),
                    dest);
  CopyImageWrapping(slot, held.oldest, static_cast<uint64_t>(n * c - first), dest + first);
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Samplingnumber(int32_t board_id, int32_t* counter) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (counter == nullptr) return QX_E_BUFFER_SHORT;
  if (Board.SlotState[slot].Running) {
    *counter = static_cast<int32_t>(Board.CounterCache[slot] /
                                    static_cast<uint32_t>(Board.ChannelCount[slot]));
    return QX_SUCCESS;
  }
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorIn(Board.DeviceHandle[slot], protocol::kRequestSamplingNumber, 0, 0, 4, page.data())) {
    return QX_E_REQUEST;
  }
  *counter = static_cast<int32_t>(
      static_cast<uint32_t>(page[0]) | (static_cast<uint32_t>(page[1]) << 8) |
      (static_cast<uint32_t>(page[2]) << 16) | (static_cast<uint32_t>(page[3]) << 24));
  return QX_SUCCESS;
}
