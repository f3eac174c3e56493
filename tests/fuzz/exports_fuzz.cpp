// libFuzzer target: random sequences of the 42 exports with random board IDs, counts, sizes and
// caller buffers placed against a guard page, over simulated boards. Every buffer's size is
// the size the call is told, so any access outside it is the library's fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "quenlix.h"
#include "quenlix_sim.h"
#include "qx/platform.h"
#include "qx_event_queue.h"

namespace {

// Reads the fuzzer's bytes as the arguments of the calls.
class Input {
 public:
  // The bytes are borrowed, not copied, so they must outlive this object.
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Past the end this yields 0 and the position stays put, so a call begun on the last input byte
  // still gets a full set of arguments, the rest of them zero.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t Int() {
    // Mostly small and edge values, sometimes any 32 bits.
    static const int32_t kEdges[] = {0,         1,  2,  3,         4,         5,   7,   8,
                                     13,        14, 15, 16,        17,        255, 256, 65535,
                                     65536 + 3, -1, -2, INT32_MAX, INT32_MIN, 1000};
    const uint8_t kind = Byte();
    // The remainder picks one of 22 table entries: a first byte of 38 gives index 16, which is
    // 65536 + 3. Bytes 200 to 255 fall through to an arbitrary value.
    if (kind < 200) return kEdges[kind % (sizeof kEdges / sizeof kEdges[0])];
    int32_t v = 0;
    // The next four bytes form the value, most significant first: 01 02 03 04 gives 0x01020304.
    // The shift is done unsigned because shifting a negative signed value is not portable.
    for (int i = 0; i < 4; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | Byte());
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A caller buffer of `bytes` bytes whose end touches an inaccessible page.
class Guarded {
 public:
  // With 4096-byte pages and 32 bytes asked for, one data page and one guard page are mapped and
  // the pointer lands 4064 bytes in, so byte 32 is the first of the guard page. For 0 bytes there
  // is no data page at all, and the pointer is the guard page itself.
  explicit Guarded(size_t bytes) : bytes_(bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes + page - 1) / page;
    total_ = (data_pages + 1) * page;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Any access to this last page faults at once, which stops the run at the offending
    // instruction rather than at some later symptom.
    mprotect(base_ + data_pages * page, page, PROT_NONE);
    ptr_ = base_ + data_pages * page - bytes;
  }
  ~Guarded() { munmap(base_, total_); }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(ptr_);
  }
  int32_t size() const { return static_cast<int32_t>(bytes_); }

 private:
  size_t bytes_;
  size_t total_;
  uint8_t* base_;
  uint8_t* ptr_;
};

// Runs one export. The operation and the board ID are drawn first, even for exports that take no
// ID, so each call starts with the same input layout.
void Call(Input& in, QxWindow* window) {
  const uint8_t op = in.Byte() % 42;
  const int32_t id = in.Int();
  switch (op) {
    case 0: {
      Guarded count(2), ids(32);
      Quenlix_Open_Driver(count.as<uint16_t>(), ids.as<uint16_t>());
      break;
    }
    case 1:
      Quenlix_Close_Driver();
      break;
    case 2:
      // An odd byte passes the window and an even one passes null, so both ways of starting are
      // reached.
      Quenlix_Start_Driver(in.Byte() % 2 ? window : nullptr);
      break;
    case 3:
      Quenlix_Stop_Driver();
      break;
    case 4: {
      const int32_t n = in.Int();
      // A count of 0 to 16 gets exactly that many entries, so 5 gives 20 bytes and reading a sixth
      // entry faults. Any other count gets 16 entries, or 64 bytes, while the call is still told
      // the odd count.
      Guarded order(static_cast<size_t>(n >= 0 && n <= 16 ? n : 16) * 4);
      for (int i = 0; i < order.size() / 4; ++i) order.as<int32_t>()[i] = in.Int();
      Quenlix_Set_SampCh(id, n, order.as<int32_t>(), in.Int());
      break;
    }
    case 5:
      Quenlix_Set_InpMode(id, in.Int(), in.Int());
      break;
    case 6:
      Quenlix_Set_Trigger(in.Int(), in.Int(), in.Int(), in.Int(), in.Int(), in.Int());
      break;
    case 7:
      Quenlix_Set_Clock(in.Int(), in.Int(), in.Int(), in.Int(), in.Int());
      break;
    case 8:
      Quenlix_Set_ScanSpeed(in.Int(), in.Int());
      break;
    case 9:
      Quenlix_Set_Memory(id, in.Int());
      break;
    case 10:
      Quenlix_Set_TransferSize(in.Int());
      break;
    case 11:
      Quenlix_Set_SampLoop(in.Int());
      break;
    case 12:
      Quenlix_Set_All_Master(in.Int());
      break;
    case 13:
      Quenlix_Clear_Flags(id, in.Int());
      break;
    case 14: {
      // Sizes 0 to 39 lie on both sides of the 32 bytes that a scan of 16 channels takes.
      Guarded scan(in.Byte() % 40);
      Quenlix_Get_OneScan(id, scan.as<int16_t>(), scan.size());
      break;
    }
    case 15:
      Quenlix_Out_Aux(id, in.Int());
      break;
    case 16: {
      Guarded state(1);
      Quenlix_In_Aux(id, state.as<uint8_t>());
      break;
    }
    case 17:
      Quenlix_Set_ServiceReq_Pol(id, in.Int());
      break;
    case 18: {
      Guarded state(1);
      Quenlix_Get_ServiceReq(id, state.as<uint8_t>());
      break;
    }
    case 19:
      Quenlix_Clear_ServiceReq(id);
      break;
    case 20:
      Quenlix_Get_HardwareStatus(id);
      break;
    case 21: {
      Guarded address(4);
      Quenlix_Get_MemoryAddress(id, in.Int(), address.as<uint32_t>());
      break;
    }
    case 22: {
      Guarded version(4);
      Quenlix_Get_LibVer(version.as<int32_t>());
      break;
    }
    case 23: {
      Guarded version(4);
      Quenlix_Get_FirmVer(id, version.as<int32_t>());
      break;
    }
    case 24:
      Quenlix_EraseRom(id);
      break;
    case 25:
      // Setting the lowest bit makes the mode odd, so it can never be 0; a drawn 4 becomes 5.
      Quenlix_Handring_Eeprom(id, in.Int() | 1);
      break;  // mode 0 waits 3 s
    case 26:
      Quenlix_Set_Calibration(id, in.Int(), in.Int(), in.Int());
      break;
    case 27: {
      Guarded data(1);
      Quenlix_Get_Calibration(id, in.Int(), data.as<uint8_t>(), in.Int());
      break;
    }
    case 28: {
      Guarded serial(in.Byte() % 20);
      Quenlix_Get_SerialNumber(id, serial.as<char>(), serial.size());
      break;
    }
    case 29: {
      // The contract: 13 characters, or a shorter string with its terminating zero.
      Guarded serial(1 + in.Byte() % 16);
      for (int i = 0; i < serial.size(); ++i) serial.as<char>()[i] = static_cast<char>(in.Byte());
      // Below 13 bytes the last one is forced to zero, so a reader stopping at the terminator
      // stays inside. From 13 bytes on there may be no zero at all, and reading past the 13th
      // character of a 13-byte buffer faults.
      if (serial.size() < 13) serial.as<char>()[serial.size() - 1] = '\0';
      Quenlix_Set_SerialNumber(id, serial.as<char>());
      break;
    }
    case 30: {
      Guarded params(in.Byte() % 70);
      Quenlix_Get_MultiPalams(id, params.as<uint8_t>(), params.size());
      break;
    }
    case 31:
      Quenlix_SetPowerState(id, in.Int());
      break;
    case 32: {
      Guarded state(4);
      Quenlix_GetPowerState(id, state.as<int32_t>());
      break;
    }
    case 33:
      // The remainder keeps the sign of the drawn value, so the range is -4999 to 4999 and
      // negative counts are still tried.
      Quenlix_Start_Samp(in.Int() % 5000);
      break;  // bounded: no gigabyte buffers
    case 34:
      Quenlix_Stop_Samp();
      break;
    case 35:
      Quenlix_Stop_Samp_Loop();
      break;
    case 36: {
      Guarded scans(4), pre(4), status(8);
      Quenlix_Get_Status(id, scans.as<int32_t>(), pre.as<int32_t>(), status.as<int32_t>());
      break;
    }
    case 37:
      Quenlix_Plus_Message(id, in.Int());
      break;
    case 38:
    case 39:
    case 40: {
      // Up to 255 * 16 = 4080 bytes, chosen independently of the count, so many requests ask for
      // more than the buffer holds. Count and start are drawn for all three reads, though one of
      // them takes no start.
      Guarded dest(static_cast<size_t>(in.Byte()) * 16);
      const int32_t count = in.Int();
      const int32_t start = in.Int();
      if (op == 38) Quenlix_Read_DllData(id, count, start, dest.as<int16_t>(), dest.size());
      if (op == 39) Quenlix_Read_PriTrig_Buff(id, count, dest.as<int16_t>(), dest.size());
      if (op == 40) Quenlix_Read_DirectRam(id, count, start, dest.as<int16_t>(), dest.size());
      break;
    }
    // Only 41 arrives here, as the cases above cover 0 to 40. A new export needs its own case and
    // a larger modulus at the top.
    default: {
      Guarded counter(4);
      Quenlix_Get_Samplingnumber(id, counter.as<int32_t>());
      break;
    }
  }
}

}  // namespace

// The library's deliberate pauses (settling, readiness polls, end-of-run waits) happen in their
// order but take no time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so the setting holds for the whole process.
  qxp::SetSleepScale(0);
  return 0;
}

// Each input builds its own set of one to three boards, runs at most 40 calls and takes everything
// down again, because libFuzzer runs many inputs in one process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int boards = 1 + in.Byte() % 3;
  std::string list;
  for (int b = 0; b < boards; ++b) {
    // Two boards give sim:0/paced=0/pattern=0/log=0,sim:1/paced=0/pattern=0/log=0.
    list += (b ? ",sim:" : "sim:") + std::to_string(b) + "/paced=0/pattern=0/log=0";
  }
  QxSim_Configure(list.c_str());
  QxEventQueue* queue = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(queue);
  for (int calls = 0; !in.empty() && calls < 40; ++calls) Call(in, &window);
  // The random calls may have left a run going or the driver open. Both are ended before the queue
  // is destroyed, since the driver may have been given the queue's window.
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  QxEventQueue_Destroy(queue);
  QxSim_Reset();
  return 0;
}
