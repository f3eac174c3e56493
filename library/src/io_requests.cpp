// Direct I/O, status and service requests: one scan, the auxiliary port, the board's flags,
// the hardware status and memory address registers, and the service-request input.
#include <cstring>

#include "board_table.h"
#include "quenlix.h"
#include "sampling.h"
#include "transport.h"

namespace qx {

namespace {

// Bit 8 of the `flags` argument of Quenlix_Clear_Flags. It goes to the board with the other bits
// and also resets WrapLatch, which is a single value for the whole library and not one per slot.
constexpr int32_t kClearsWrapLatch = 0x100;

// Turns false as soon as the worker clears Running, which can be a little before WorkerActive is
// cleared and the worker parks.
bool Sampling(Slot slot) {
  return Board.SlotState[slot].Running != 0;
}

// Reads one byte with a device-to-host request; false if it failed (`*out` untouched).
int32_t ReadByte(Slot slot, uint8_t request, uint8_t* out) {
  // A page that could not be allocated tests false, so the call ends here before anything is sent
  // to the board.
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorIn(Board.DeviceHandle[slot], request, 0, 0, 1, page.data())) return QX_E_REQUEST;
  *out = page[0];
  return QX_SUCCESS;
}

// One byte of board state: while the board samples, what its worker's last poll read; else
// read from the board with `request`.
int32_t ReadPolledByte(int32_t board_id, const std::atomic<uint8_t>* cache, uint8_t request,
                       uint8_t* state) {
  // `cache` is the whole per-slot array, because the slot is known only after EnterBoard has
  // looked up the board ID.
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (state == nullptr) return QX_E_BUFFER_SHORT;
  // No request of its own goes out during a run, so the value is as old as the worker's last poll.
  if (Sampling(slot)) {
    *state = cache[slot];
    return QX_SUCCESS;
  }
  return ReadByte(slot, request, state);
}

// Sends a host-to-device request without data.
int32_t SendSimple(Slot slot, uint8_t request, uint32_t value, uint32_t index = 0) {
  // The data length is 0, yet VendorOut is still handed a page, so even these requests can end
  // with QX_E_NO_MEMORY.
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  return VendorOut(Board.DeviceHandle[slot], request, value, index, 0, page.data()) ? QX_SUCCESS
                                                                                    : QX_E_REQUEST;
}

}  // namespace

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Get_OneScan(int32_t board_id, int16_t* buffer,
                                                   int32_t size) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  // `size` counts bytes, two per channel: 8 channels need at least 16.
  const int32_t bytes = 2 * Board.ChannelCount[slot];
  if (size < bytes || buffer == nullptr) return QX_E_BUFFER_SHORT;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // The channel count less one goes in the high byte: 8 channels give 0x0700.
  const auto value = static_cast<uint32_t>(Board.ChannelCount[slot] - 1) << 8;
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestOneScan, value, 0, 0, page.data())) {
    return QX_E_REQUEST;
  }
  uint8_t scan[2 * kMaxBoards];
  // BulkRead takes its length in bytes but returns words: for 8 channels 16 bytes are asked for
  // and 8 words must come back. The scan lands in a local array first, so that a short one can be
  // dropped.
  const uint32_t words = BulkRead(Board.DeviceHandle[slot], protocol::kBulkEndpoint, scan,
                                  static_cast<uint32_t>(bytes), kBulkTimeoutOneScanMs);
  // A short scan is a failed read: the caller's buffer stays as it was.
  if (words * 2 != static_cast<uint32_t>(bytes)) return QX_E_REQUEST;
  std::memcpy(buffer, scan, bytes);
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Out_Aux(int32_t board_id, int32_t value) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // Only the low four bits are kept: 0x1F is stored as 0x0F. The field must be set even when the
  // value is sent directly below, because every status poll sends AuxOut again and would otherwise
  // put the older value back.
  Board.AuxOut[slot] = static_cast<uint8_t>(value & 0x0F);
  // While sampling, the worker's next status poll carries the value to the board.
  if (Sampling(slot)) return QX_SUCCESS;
  return SendSimple(slot, protocol::kRequestAuxOut, Board.AuxOut[slot]);
}

extern "C" QUENLIX_API int32_t Quenlix_In_Aux(int32_t board_id, uint8_t* state) {
  return ReadPolledByte(board_id, Board.AuxInCache, protocol::kRequestAuxIn, state);
}

extern "C" QUENLIX_API int32_t Quenlix_Clear_Flags(int32_t board_id, int32_t flags) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // Until this reset, Quenlix_Get_Status reports the latch in the second status value, whichever
  // board is asked about. It is reset before the request goes out, so it stays reset if the
  // request fails.
  if ((flags & kClearsWrapLatch) != 0) Board.WrapLatch = 0;
  // The low nine flag bits move up by three places: 0x001 is sent as 0x008 and 0x100 as 0x800.
  return SendSimple(slot, protocol::kRequestClearFlags, static_cast<uint32_t>(flags & 0x1FF) * 8);
}

extern "C" QUENLIX_API int32_t Quenlix_Get_HardwareStatus(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // The reply grows with the channel count: 8 channels make 2 * 8 + 19 = 35 bytes.
  const auto length = static_cast<uint32_t>(2 * Board.ChannelCount[slot] + 19);
  return VendorIn(Board.DeviceHandle[slot], protocol::kRequestHardwareStatus,
                  Board.ClockSource[slot], 0, length, page.data())
             ? QX_SUCCESS
             : QX_E_REQUEST;
}

// Selectors 0 to 3 read a 24-bit address into `*address`; 4 and 5 go the other way and send
// `*address` to the board, so it must be set before such a call.
extern "C" QUENLIX_API int32_t Quenlix_Get_MemoryAddress(int32_t board_id, int32_t selector,
                                                         uint32_t* address) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (address == nullptr) return QX_E_BUFFER_SHORT;
  // During a run nothing is sent and `*address` stays as the caller passed it. This comes before
  // the selector check, so a selector out of range is not reported then.
  if (Sampling(slot)) return QX_SUCCESS;
  // The cast turns a negative selector into a very large number, so the single upper limit below
  // refuses it too.
  const auto which = static_cast<uint32_t>(selector);
  if (which > 5) return QX_E_SELECTOR;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  const qxp::Handle handle = Board.DeviceHandle[slot];
  if (which <= 3) {
    if (!VendorIn(handle, protocol::kRequestMemoryAddress, which, 0, 3, page.data()))
      return QX_E_REQUEST;
    *address = page[0] | (page[1] << 8) | (static_cast<uint32_t>(page[2]) << 16);
    return QX_SUCCESS;
  }
  // Low byte first: 0x123456 goes out as 0x56, 0x34, 0x12. Bits above the 24th are not sent.
  for (int i = 0; i < 3; ++i) page[i] = static_cast<uint8_t>(*address >> (8 * i));
  return VendorOut(handle, protocol::kRequestMemoryAddress, which, 0, 3, page.data())
             ? QX_SUCCESS
             : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_ServiceReq_Pol(int32_t board_id, int32_t polarity) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // Only the low 16 bits count: 0x10001 is taken as 1, while -1 becomes 0xFFFF and is refused.
  const uint32_t value = static_cast<uint32_t>(polarity) & 0xFFFF;
  if (value > 1) return QX_E_POLARITY;
  return SendSimple(slot, protocol::kRequestServicePolarity, value);
}

extern "C" QUENLIX_API int32_t Quenlix_Get_ServiceReq(int32_t board_id, uint8_t* state) {
  return ReadPolledByte(board_id, Board.ServiceReqCache, protocol::kRequestServiceState, state);
}

extern "C" QUENLIX_API int32_t Quenlix_Clear_ServiceReq(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // The state can be read from the cache during a run, but a clear needs a request to the board,
  // so it is refused until the run is over.
  if (Sampling(slot)) return QX_E_BUSY_SAMPLING;
  return SendSimple(slot, protocol::kRequestServiceClear, 0);
}
