// The library over libusb against boards on an emulated usbfs: every transfer goes from the
// library through the driver stand-in, libusb and usbfs ioctls to the simulated board, and
// every word that comes back is checked.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../console_settings.h"
#include "../support.h"
#include "emulated_usbfs.h"
#include "quenlix_usb.h"
#include "qx/usb_device.h"
#if QX_WITH_ACQ
#include <nlohmann/json.hpp>

#include "acq_main.h"
#endif

namespace {

using qxtest::ConfigureUsbBoards;
using qxtest::EmulatedUsbfs;
using qxtest::SharedUsbfs;

constexpr const char* kTwoBoards = "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0";

class UsbBackendTest : public qxtest::BoardTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedUsbfs().ok());
    ASSERT_TRUE(qxtest::EmulatedUsbfs::Available()) << "run under umockdev-wrapper";
  }
  void TearDown() override {
    BoardTest::TearDown();
    // Close leaves boards that were found but never started open; an open that finds nothing
    // closes them, so that the next test's boards are free.
    qxtest::OpenBoards();
  }

  // Opens and starts the USB boards in front of `sims` (boards 0 and 1 in bus order).
  void OpenAndStart(const char* sims) {
    ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), sims), 2);
    const qxtest::OpenResult open = qxtest::OpenBoards();
    ASSERT_EQ(open.rc, QX_SUCCESS);
    ASSERT_EQ(open.num_board, 2);
    ASSERT_EQ(open.board_no[0], 0);
    ASSERT_EQ(open.board_no[1], 1);
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  }

  // The console's settings for both boards, with wrap events.
  static void Configure(int ring, int transfer_code) {
    ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, transfer_code, ring, 0x04), QX_SUCCESS);
  }

  // The board of the last event AwaitEvent saw.
  static uintptr_t BoardOf(const std::vector<QxEvent>& seen) { return seen.back().wparam; }

  // The boards an open finds now, or -1 when the open fails.
  static int BoardsFound() {
    const qxtest::OpenResult open = qxtest::OpenBoards();
    return open.rc == QX_SUCCESS ? open.num_board : -1;
  }

  // A single run of both boards; checks every word of board `id`.
  void RunAndCheck(int id, int32_t scans) {
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
    Configure(0, 10);
    ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
    ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
    ASSERT_TRUE(BothIdle());
    std::vector<int16_t> data(size_t{static_cast<uint32_t>(scans)} * 16);
    ASSERT_EQ(Quenlix_Read_DllData(id, scans, 0, data.data(), scans * 32), QX_SUCCESS);
    for (int64_t s = 0; s < scans; ++s) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(static_cast<uint16_t>(data[s * 16 + k]), qxtest::CounterWord(s, k, 16, id))
            << "board " << id << " scan " << s;
      }
    }
  }

  // Waits until both boards report idle; false if they did not in time.
  static bool BothIdle() { return qxa::AwaitBoardsIdle({0, 1}, std::chrono::seconds(10)).idle(); }
};

TEST_F(UsbBackendTest, BoardsAreFoundInBusOrderAndOnlyThroughUsb) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), "sim:1,sim:0"), 2);
  uint16_t count = 0, ids[16] = {};
  ASSERT_EQ(Quenlix_Open_Driver(&count, ids), QX_SUCCESS);
  // Device 001/002 answers as board 1, 001/003 as board 0: the table follows the bus.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 255);
  // The ID request reached each simulated board as a vendor IN request of one byte.
  for (int bus = 0; bus < 2; ++bus) {
    ASSERT_GE(qxtest::CountRequests(bus, qx::protocol::kRequestBoardId), 1)
        << "board behind device " << bus;
  }
  char serial[14] = {};
  ASSERT_EQ(Quenlix_Get_SerialNumber(0, serial, 14), QX_SUCCESS);
  EXPECT_EQ(std::string(serial, 5), QX_SERIAL_PREFIX);
}

TEST_F(UsbBackendTest, SingleRunDeliversEveryWordOfBothBoards) {
  OpenAndStart(kTwoBoards);
  Configure(0, 10);
  constexpr int32_t kScans = 20000;
  const uint64_t urbs_before = SharedUsbfs().UrbCount();
  ASSERT_EQ(Quenlix_Start_Samp(kScans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_TRUE(BothIdle());
  std::vector<int16_t> data(size_t{kScans} * 16);
  for (int id = 0; id < 2; ++id) {
    ASSERT_EQ(Quenlix_Read_DllData(id, kScans, 0, data.data(), kScans * 32), QX_SUCCESS);
    for (int64_t s = 0; s < kScans; ++s) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(static_cast<uint16_t>(data[s * 16 + k]), qxtest::CounterWord(s, k, 16, id))
            << "board " << id << " scan " << s;
      }
    }
  }
  // The blocks came as bulk URBs on endpoint 0x86 of 1024 scans at most.
  EXPECT_GE(SharedUsbfs().UrbCount() - urbs_before, 2u * kScans / 1024);
  EXPECT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

TEST_F(UsbBackendTest, RingRunWrapsAndHoldsTheNewestScans) {
  OpenAndStart("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  Configure(1, 6);
  constexpr int32_t kRing = 1024;  // 64 ms of scans at 64 us
  ASSERT_EQ(Quenlix_Start_Samp(kRing), QX_SUCCESS);
  // Three wraps of board 0, and one of board 1 at least.
  for (int wraps[2] = {0, 0}; wraps[0] < 3 || wraps[1] < 1;) {
    std::vector<QxEvent> seen;
    ASSERT_TRUE(AwaitEvent(QX_EVENT_WRAP, &seen));
    ++wraps[BoardOf(seen) == 0 ? 0 : 1];
  }
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  ASSERT_TRUE(BothIdle());
  for (int id = 0; id < 2; ++id) ASSERT_NO_FATAL_FAILURE(qxtest::CheckNewestRingLaps(id, kRing));
}

TEST_F(UsbBackendTest, StallIsAFailedRequestAndTheNextRequestWorks) {
  OpenAndStart(kTwoBoards);
  ASSERT_EQ(QxSim_FailRequest(0, qx::protocol::kRequestFirmware, 1),
            0);  // the firmware version request stalls once
  int32_t version = 0x5555;
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_E_REQUEST);
  EXPECT_EQ(version, 0x5555);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  EXPECT_EQ(version, QxSim_Get(0, "firmware_version"));
}

TEST_F(UsbBackendTest, ShortBulkReadCountsWhatArrived) {
  OpenAndStart(kTwoBoards);
  Configure(0, 13);
  int16_t scan[16];
  std::fill(std::begin(scan), std::end(scan), 0x5555);
  SharedUsbfs().ShortenNextBulk(0, 10);
  // Ten bytes of a 32-byte scan: a failed read, the buffer as it was.
  EXPECT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_E_REQUEST);
  EXPECT_EQ(scan[0], 0x5555);
  ASSERT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_SUCCESS);
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(static_cast<uint16_t>(scan[k]), qxtest::CounterWord(0, k, 16, 0));
}

TEST_F(UsbBackendTest, CancelledBulkReadIsDiscardedAndReaped) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), "sim:0,sim:1"), 2);
  // Bus 2 is the first USB board (buses 0 and 1 are the hidden simulated boards).
  std::shared_ptr<qxp::UsbDevice> usb = qxp::DeviceAt(2);
  ASSERT_TRUE(usb);
  ASSERT_TRUE(usb->Open());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
    usb->WakeBulkWaiters();
  });
  uint8_t data[64];
  // Nothing was announced: the read waits until it is cancelled.
  EXPECT_EQ(usb->BulkIn(qx::protocol::kBulkEndpoint, data, sizeof data, cancel, true),
            qxp::UsbDevice::kFailed);
  canceller.join();
  // The board still answers afterwards.
  uint8_t answer = 0;
  EXPECT_TRUE(usb->Check(&answer));
  EXPECT_EQ(answer, 1);
  usb->Close();
}

TEST_F(UsbBackendTest, UnplugDuringARunPostsEvent2AndEveryRequestFailsAfter) {
  OpenAndStart("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  Configure(0, 6);
  ASSERT_EQ(QxSim_Set(1, "detach_after", 40), 0);
  ASSERT_EQ(Quenlix_Start_Samp(100000), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_LOST, &seen));
  EXPECT_EQ(BoardOf(seen), 1u);
  int32_t version = 0;
  EXPECT_EQ(Quenlix_Get_FirmVer(1, &version), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

TEST_F(UsbBackendTest, FaultsOfABulkReadAndTheNextReadWorks) {
  OpenAndStart(kTwoBoards);
  Configure(0, 13);
  struct {
    const char* name;
    EmulatedUsbfs::Fault fault;  // or a short read of 10 bytes
    bool shorten;
    int32_t first;  // the read that meets the fault
  } const cases[] = {
      {"stall", EmulatedUsbfs::Fault::kStall, false, QX_E_REQUEST},
      {"zero-length packet", EmulatedUsbfs::Fault::kZeroLength, false, QX_SUCCESS},
      {"short read", EmulatedUsbfs::Fault::kStall, true, QX_E_REQUEST},
      {"a packet more than asked", EmulatedUsbfs::Fault::kExtra, false, QX_SUCCESS},
  };
  for (const auto& c : cases) {
    if (c.shorten) {
      SharedUsbfs().ShortenNextBulk(0, 10);
    } else {
      SharedUsbfs().FailNextBulk(0, c.fault);
    }
    int16_t scan[16] = {};
    EXPECT_EQ(Quenlix_Get_OneScan(0, scan, 32), c.first) << c.name;
    for (int again = 0; again < 2; ++again) {
      std::fill(std::begin(scan), std::end(scan), 0);
      ASSERT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_SUCCESS) << c.name << ", read " << again;
      EXPECT_EQ(static_cast<uint16_t>(scan[3]), qxtest::CounterWord(0, 3, 16, 0)) << c.name;
    }
  }
}

TEST_F(UsbBackendTest, PreTriggerMemoryOfTwoMebibytesArrivesWhole) {
  OpenAndStart("sim:0/pattern=0/paced=0/trigger_after=70000,sim:1/pattern=0/paced=0");
  int32_t order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(Quenlix_Set_Trigger(1, 1, 3, 10, 20, 0), QX_SUCCESS);  // pre-trigger, level +
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_SampCh(id, 16, order, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_Clock(0, 0, 64, 2, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_ScanSpeed(0, 4), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_InpMode(id, 0, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_TransferSize(10), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_Memory(id, 1), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_SampLoop(0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(100), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_TRUE(BothIdle());
  // 1,048,576 words of board 0's history, read over USB in pieces of 1 MiB.
  constexpr int kScans = int{qx::protocol::kMemoryStepWords} / 16;
  std::vector<int16_t> older(size_t{kScans} * 16);
  ASSERT_EQ(Quenlix_Read_DirectRam(0, kScans, 0, older.data(), kScans * 32), QX_SUCCESS);
  for (size_t i = 0; i < older.size(); ++i) {
    ASSERT_EQ(
        static_cast<uint16_t>(older[i]),
        qxtest::CounterWord(static_cast<int64_t>(i) / 16 - kScans, static_cast<int>(i % 16), 16, 0))
        << "word " << i;
  }
}

// Claims the interface of device `n` through a libusb context of its own, as another program
// would; the libusb result.
int ClaimAsAnotherProgram(int n) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return LIBUSB_ERROR_OTHER;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  int rc = LIBUSB_ERROR_NOT_FOUND;
  for (ssize_t i = 0; i < count; ++i) {
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(list[i]),
                  libusb_get_device_address(list[i]));
    if (SharedUsbfs().NodeOf(n) != node) continue;
    libusb_device_handle* handle = nullptr;
    rc = libusb_open(list[i], &handle);
    if (rc == 0) {
      rc = libusb_claim_interface(handle, 0);
      if (rc == 0) libusb_release_interface(handle, 0);
      libusb_close(handle);
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return rc;
}

TEST_F(UsbBackendTest, BoardsAreClaimedOnlyWhileTheLibraryHoldsThem) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), kTwoBoards), 2);
  EXPECT_EQ(ClaimAsAnotherProgram(0), 0);  // listed, but not held
  OpenAndStart(kTwoBoards);
  EXPECT_EQ(ClaimAsAnotherProgram(0), LIBUSB_ERROR_BUSY);
  // Stopped and closed as the console's close button does: another program can have them.
  ASSERT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_EQ(ClaimAsAnotherProgram(0), 0);
  EXPECT_EQ(ClaimAsAnotherProgram(1), 0);
}

TEST_F(UsbBackendTest, ReplugBoardIsFoundAgainAndRunsWhole) {
  EmulatedUsbfs& usbfs = SharedUsbfs();
  ASSERT_EQ(ConfigureUsbBoards(usbfs, kTwoBoards), 2);
  ASSERT_EQ(BoardsFound(), 2);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
    usbfs.Unplug(1);
    ASSERT_TRUE(qxtest::WaitFor([] { return BoardsFound() == 1; })) << "cycle " << cycle;
    char serial[14] = {};
    EXPECT_EQ(Quenlix_Get_SerialNumber(0, serial, 14), QX_SUCCESS);  // the other board works
    ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
    usbfs.Plug(1);
    ASSERT_TRUE(qxtest::WaitFor([] { return BoardsFound() == 2; })) << "cycle " << cycle;
  }
  // Buses 0 and 1 hold the hidden simulated boards, 2 and 3 the USB boards: every re-plug
  // took the slot its board left.
  EXPECT_FALSE(qxp::DeviceAt(4));
  RunAndCheck(1, 20000);
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
#if QX_WITH_ACQ
  // quenlix-acq finds the re-plugged board too.
  const std::string csv = std::filesystem::temp_directory_path() /
                          ("quenlix-usb-replug-" + std::to_string(getpid()) + ".csv");
  std::string a[] = {"quenlix-acq", "--channels", "0-3", "--scans", "500", "--quiet", "-o", csv};
  char* argv[std::size(a)];
  for (size_t i = 0; i < std::size(a); ++i) argv[i] = a[i].data();
  ASSERT_EQ(acq::Main(static_cast<int>(std::size(a)), argv, stdout, stderr), 0);
  std::ifstream in(csv);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "b0_ch0,b0_ch1,b0_ch2,b0_ch3,b1_ch0,b1_ch1,b1_ch2,b1_ch3");
  for (int scan = 0; scan < 500; ++scan) {
    ASSERT_TRUE(std::getline(in, line)) << "scan " << scan;
    std::string expected;
    for (int b = 0; b < 2; ++b) {
      for (int k = 0; k < 4; ++k) {
        expected +=
            (expected.empty() ? "" : ",") + std::to_string(qxtest::CounterWord(scan, k, 4, b));
      }
    }
    ASSERT_EQ(line, expected) << "scan " << scan;
  }
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "# complete: 500 scans");
  EXPECT_FALSE(std::getline(in, line));
  std::filesystem::remove(csv);
#endif
}

#if QX_WITH_ACQ
TEST_F(UsbBackendTest, ListShowsBusPathsAndTheReasonAndFixOfAnUnusableDevice) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), kTwoBoards), 2);
  std::string a[] = {"quenlix-acq", "--list", "--json"};
  char* argv[std::size(a)];
  for (size_t i = 0; i < std::size(a); ++i) argv[i] = a[i].data();
  FILE* out = std::tmpfile();
  ASSERT_EQ(acq::Main(static_cast<int>(std::size(a)), argv, out, stderr), 0);
  std::rewind(out);
  char text[4096] = {};
  EXPECT_GT(std::fread(text, 1, sizeof text - 1, out), 0u);
  std::fclose(out);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["boards"][0], nlohmann::json({{"id", 0},
                                               {"serial", "QLX1610000000"},
                                               {"firmware", 258},
                                               {"path", "1-1"},
                                               {"node", SharedUsbfs().NodeOf(0)}}));
  ASSERT_EQ(json["unusable"].size(), 1u);
  EXPECT_EQ(json["unusable"][0]["path"], "1-3");
  EXPECT_NE(json["unusable"][0]["reason"].get<std::string>().find("no bulk IN endpoint"),
            std::string::npos)
      << text;
}
#endif

// The listing helper and the platform library it loads, copied into a fresh folder that others
// may enter but not list: the build tree may lie in a checkout only its owner can enter. The
// folder is removed with the copy.
class HelperCopy {
 public:
  HelperCopy() {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "qx-list-helper.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      error_ = "no temporary folder: " + std::string(std::strerror(errno));
      return;
    }
    dir_ = dir;
    helper_ = dir_ / "quenlix-usb-list-helper";
    std::error_code error;
    fs::copy_file(QX_LIST_HELPER, helper_, error);
    if (!error) fs::copy_file(QX_LIST_HELPER_LIB, dir_ / QX_LIST_HELPER_LIB_SONAME, error);
    if (!error) {
      for (const auto& entry : fs::directory_iterator(dir_, error)) {
        fs::permissions(entry.path(), fs::perms(0755), fs::perm_options::replace, error);
        if (error) break;
      }
    }
    if (!error) fs::permissions(dir_, fs::perms(0711), fs::perm_options::replace, error);
    if (error) error_ = "copying the listing helper into " + dir_.string() + ": " + error.message();
  }
  ~HelperCopy() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  HelperCopy(const HelperCopy&) = delete;
  HelperCopy& operator=(const HelperCopy&) = delete;

  // Empty once the copy is in place, else what went wrong.
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& helper() const { return helper_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path helper_;
  std::string error_;
};

// The child's exit code when the user nobody cannot reach the helper's folder.
constexpr int kHelperUnreachable = 5;

// Runs the copied listing helper as the user nobody, as a user without the udev rules would;
// what it printed, then "exit N".
std::string ListAsNobody(const HelperCopy& copy) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("QUENLIX_DEVICES=", 0) != 0 && entry.rfind("LD_LIBRARY_PATH=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back(std::string("QUENLIX_DEVICES=") + qxtest::kTestDeviceList);
  // Before the build tree's run path, which nobody may be unable to reach.
  env.push_back("LD_LIBRARY_PATH=" + copy.dir().string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string helper = copy.helper().string();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (access(helper.c_str(), X_OK) != 0) _exit(kHelperUnreachable);
    execle(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(4);
  }
  close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST_F(UsbBackendTest, NoPermissionIsReportedWithTheCommandThatFixesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the listing as another user, which needs root";
  const HelperCopy copy;
  ASSERT_EQ(copy.error(), "");
  ASSERT_TRUE(SharedUsbfs().RestrictNode(0));
  const std::string out = ListAsNobody(copy);
  SharedUsbfs().UnrestrictNode(0);
  if (out == "exit " + std::to_string(kHelperUnreachable)) {
    GTEST_SKIP() << "the user nobody cannot reach the temporary folder " << copy.dir()
                 << " (set TMPDIR to a folder it can enter)";
  }
  const std::string node = SharedUsbfs().NodeOf(0);
  EXPECT_NE(out.find(node + "|0|no permission to open " + node +
                     "|run once: sudo scripts/install-udev-rules.sh 1209:0001; then sudo "
                     "usermod -aG quenlix \"$USER\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(SharedUsbfs().NodeOf(1) + "|1||"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

TEST_F(UsbBackendTest, ReportSaysWhyADeviceCannotBeUsed) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), kTwoBoards), 2);
  QxUsbReport reports[8] = {};
  ASSERT_EQ(QxUsb_Report(reports, 8), 3);  // two boards, and the device without the endpoint
  EXPECT_EQ(reports[0].usable, 1);
  EXPECT_STREQ(reports[0].path, "1-1");
  EXPECT_EQ(std::string(reports[0].node), SharedUsbfs().NodeOf(0));
  EXPECT_EQ(reports[1].usable, 1);
  EXPECT_EQ(reports[2].usable, 0);
  EXPECT_STREQ(reports[2].path, "1-3");
  EXPECT_NE(std::string(reports[2].reason).find("no bulk IN endpoint"), std::string::npos)
      << reports[2].reason;
  EXPECT_NE(std::string(reports[2].fix).find("lsusb"), std::string::npos) << reports[2].fix;
}

}  // namespace
