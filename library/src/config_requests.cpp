// Acquisition configuration: scan list and range, input mode, trigger, pre-trigger memory,
// transfer block size, ring sampling and the master/slave arrangement.
#include "config_requests.h"

#include "quenlix.h"
#include "transport.h"

namespace qx {

namespace {

constexpr uint32_t kDoneScanList = 0x80;
constexpr uint32_t kDoneChannelCount = 0x03;
constexpr uint32_t kDoneInputMode = 0x04;
constexpr uint32_t kDoneTrigger = 0x40;

// Quenlix_Set_SampCh leaves the state pending while no trigger has been set, and SetTriggerOnBoard
// then sends the count and moves the state on.
constexpr uint8_t kCountPending = 1;
constexpr uint8_t kCountSent = 2;

// Sends the channel-count request (count - 1 in the high byte).
bool SendChannelCount(Slot slot, uint8_t* page) {
  // Sixteen channels give 0x0F00 and one channel gives 0. The count must already be in the table,
  // because it is read from there and not passed in.
  const auto value = static_cast<uint32_t>((Board.ChannelCount[slot] - 1) & 0xFF) << 8;
  return VendorOut(Board.DeviceHandle[slot], protocol::kRequestChannelCount, value, 0, 0, page) !=
         0;
}

// Trigger source byte, or 0 for a source outside 0..2.
uint8_t TriggerSourceBits(bool slave, int32_t source) {
  switch (source) {
    case 0:
      return protocol::kTriggerSoftware;
    case 1:
      // A slave has no internal trigger of its own to use: it follows the master, so an internal
      // source becomes the external one.
      return slave ? protocol::kTriggerExternal : protocol::kTriggerInternal;
    case 2:
      return protocol::kTriggerExternal;
    default:
      return 0;
  }
}

// Type bits ORed in on a master for internal (1) and external (2) sources; -1 if not valid.
int TriggerTypeBits(int32_t source, int32_t type) {
  using namespace protocol;
  // The position in each table is the type code callers pass, so the order must not change.
  // SetTriggerOnBoard also relies on 4 and 5 being the two window types.
  static const uint8_t kInternal[] = {kTriggerFalling,     kTriggerRising,    kTriggerBelow,
                                      kTriggerAbove,       kTriggerOutside,   kTriggerInside,
                                      kTriggerDualFalling, kTriggerDualRising};
  static const uint8_t kExternal[] = {kTriggerFalling, kTriggerRising};
  if (source == 1 && type >= 0 && type < 8) return kInternal[type];
  if (source == 2 && type >= 0 && type < 2) return kExternal[type];
  return -1;
}

}  // namespace

bool IsSlave(Slot slot) {
  return Board.SlotBoardId[slot] != 0 && Board.AllMaster == 0;
}

int32_t SetTriggerOnBoard(int32_t id, const TriggerSettings& t) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(id, &slot, true); rc != QX_SUCCESS) return rc;
  // A reference into the table, so the changes below are stored at once. This function does not
  // send the run control byte; its request carries only the trigger code and the levels.
  uint8_t& run = Board.RunControl[slot];
  switch (t.mode) {
    case 0:
      run &= static_cast<uint8_t>(~(protocol::kRunPreTrigger | protocol::kRunTriggerMode2));
      break;
    case 1:
      run = static_cast<uint8_t>((run & ~(protocol::kRunPreTrigger | protocol::kRunTriggerMode2)) |
                                 protocol::kRunPreTrigger);
      break;
    case 2:
      // Unlike modes 0 and 1, which keep the other bits, mode 2 replaces the whole byte.
      run = protocol::kRunTriggerMode2;
      break;
    default:
      return QX_E_TRIGGER_MODE;
  }
  const bool slave = IsSlave(slot);
  const uint8_t source = TriggerSourceBits(slave, t.source);
  if (source == 0) return QX_E_TRIGGER_SOURCE;
  Board.TriggerCode[slot] = source;
  // A slave is given the falling edge whatever type was asked for. On a master the software source
  // takes no type bits, so its type is not checked against the tables.
  if (slave) {
    Board.TriggerCode[slot] |= protocol::kTriggerFalling;
  } else if (t.source != 0) {
    const int bits = TriggerTypeBits(t.source, t.type);
    if (bits < 0) return QX_E_TRIGGER_TYPE;
    Board.TriggerCode[slot] |= static_cast<uint8_t>(bits);
  }
  // A window needs at least one code strictly between its levels: 10 and 11 are refused for types
  // 4 and 5 but accepted for the others, while 10 and 12 pass for all. The order of the levels is
  // checked for every source, even software.
  const bool window = t.type == 4 || t.type == 5;
  if (t.level1 >= t.level2 || (window && static_cast<int64_t>(t.level1) + 1 == t.level2)) {
    return QX_E_TRIGGER_LEVEL;
  }
  run = t.stop_function == 1 ? (run | protocol::kRunStopFunction)
                             : (run & ~protocol::kRunStopFunction);
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // Level 1 is cut to its low 8 bits and shares the value with the trigger code, so -2 becomes
  // 0xFE in the high byte. Level 2 goes separately in the next argument.
  const uint32_t value = ((static_cast<uint32_t>(t.level1) & 0xFF) << 8) | Board.TriggerCode[slot];
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestTrigger, value,
                 static_cast<uint32_t>(t.level2), 0, page.data())) {
    return QX_E_REQUEST;
  }
  Board.SettingsDone[slot] |= kDoneTrigger;
  // From now on Quenlix_Set_SampCh sends its count directly instead of leaving it pending.
  Board.TriggerSet[slot] = 1;
  // Sends the count a scan list request had to leave behind, and only once the trigger request has
  // succeeded.
  if (Board.ChannelCountState[slot] == kCountPending) {
    Board.ChannelCountState[slot] = kCountSent;
    if (!SendChannelCount(slot, page.data())) return QX_E_REQUEST;
  }
  return QX_SUCCESS;
}

int32_t SetTransferSizeOnBoard(int32_t id, int32_t code) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(id, &slot, true); rc != QX_SUCCESS) return rc;
  if (code < 0 || code > 13) return QX_E_TRANSFER_SIZE;
  // The size is a multiple of the channel count, so a block holds whole scans: 4 channels with
  // code 3 give 4 << 4 = 64. It uses the count stored at this moment and is not recomputed later,
  // so the channels have to be set first. Nothing is sent to the board.
  Board.TransferSize[slot] = static_cast<uint32_t>(Board.ChannelCount[slot]) << (code + 1);
  return QX_SUCCESS;
}

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Set_SampCh(int32_t board_id, int32_t no_ch,
                                                  int32_t* scan_order, int32_t range) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // The lower bound matters beyond this function, because the clock code divides the period by the
  // stored count.
  if (no_ch < 1 || no_ch > kMaxBoards) return QX_E_CHANNELS;
  if (range < 0 || range > 3) return QX_E_RANGE;
  if (scan_order == nullptr) return QX_E_BUFFER_SHORT;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // One request per entry, with the channel in the high byte and its position in the low byte:
  // channel 5 at position 2 is 0x0502. The array must hold no_ch entries, as its length cannot be
  // checked here.
  for (int32_t i = 0; i < no_ch; ++i) {
    const uint32_t value =
        ((static_cast<uint32_t>(scan_order[i]) & 0xFF) << 8) | static_cast<uint32_t>(i);
    if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestScanEntry, value,
                   static_cast<uint32_t>(range), 0, page.data())) {
      return QX_E_REQUEST;
    }
  }
  Board.SettingsDone[slot] |= kDoneScanList;
  // The count is stored even when its request waits for the trigger, so that the request the
  // trigger then sends carries this count.
  Board.ChannelCount[slot] = no_ch;
  if (!Board.TriggerSet[slot]) {
    Board.ChannelCountState[slot] = kCountPending;
    // Not a plain failure: the scan list has been sent and the count is stored, but its request
    // waits for the trigger.
    return QX_E_COUNT_DEFERRED;
  }
  if (!SendChannelCount(slot, page.data())) return QX_E_REQUEST;
  Board.ChannelCountState[slot] = kCountSent;
  Board.SettingsDone[slot] |= kDoneChannelCount;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_InpMode(int32_t board_id, int32_t inp_mode,
                                                   int32_t ad_code) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // One byte holds both the input mode and the code format. Each is set or cleared explicitly and
  // the other bits are kept, so repeating a call gives the same byte.
  uint8_t& mode = Board.InputMode[slot];
  if (inp_mode != 0 && inp_mode != 1) return QX_E_INPUT_MODE;
  const uint8_t differential = protocol::kInputDifferential;
  mode = inp_mode == 1 ? (mode | differential) : (mode & ~differential);
  if (ad_code != 0 && ad_code != 1) return QX_E_AD_CODE;
  const uint8_t twos = protocol::kInputTwosComplement;
  mode = ad_code == 1 ? (mode | twos) : (mode & ~twos);
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestInputMode, mode, 0, 0, page.data())) {
    return QX_E_REQUEST;
  }
  Board.SettingsDone[slot] |= kDoneInputMode;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Trigger(int32_t trg_mode, int32_t trg_source,
                                                   int32_t trg_type, int32_t trig_level1,
                                                   int32_t trig_level2, int32_t StopFunc) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  const TriggerSettings t{trg_mode, trg_source, trg_type, trig_level1, trig_level2, StopFunc};
  return ForEveryBoard([&t](int32_t id) { return SetTriggerOnBoard(id, t); });
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Memory(int32_t board_id, int32_t Memory_size) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (Memory_size < 0 || Memory_size > 7) return QX_E_MEMORY_SIZE;
  // The range check keeps the size within the low three bits, so it cannot disturb the base. With
  // the 0x60 stored at open, size 3 gives 0x63.
  Board.PreTriggerMemory[slot] = static_cast<uint8_t>(Board.MemoryBase[slot] | Memory_size);
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestMemory, Board.PreTriggerMemory[slot],
                 0, 0, page.data())) {
    return QX_E_REQUEST;
  }
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_TransferSize(int32_t transfersize) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  return ForEveryBoard(
      [transfersize](int32_t id) { return SetTransferSizeOnBoard(id, transfersize); });
}

extern "C" QUENLIX_API int32_t Quenlix_Set_SampLoop(int32_t ringmode) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  for (Slot slot = 0; slot < kMaxBoards; ++slot) {
    uint8_t& run = Board.RunControl[slot];
    // The bit means ring sampling is off, so it is cleared when ringmode is nonzero. Every slot is
    // changed, with or without a board, and no request is sent.
    run = ringmode != 0 ? (run & ~protocol::kRunRingOff) : (run | protocol::kRunRingOff);
  }
  Board.SampleLoop = ringmode != 0 ? 1 : 0;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_All_Master(int32_t flag) {
  const int32_t count = Board.BoardCount;
  bool master = false;
  for (Slot slot = 0; slot < count && slot < kMaxBoards; ++slot) {
    master = master || Board.SlotBoardId[slot] == 0;
  }
  // Before a successful open BoardCount is 0, the loop finds nothing and the call ends here.
  if (!master) return QX_E_NO_MASTER;
  // Only the flag read by IsSlave changes. Triggers and clocks already sent keep the role they
  // were made for, so call this before setting them.
  Board.AllMaster = flag != 0 ? 1 : 0;
  return QX_SUCCESS;
}
