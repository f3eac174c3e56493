#include "listing.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_run.h"
#include "quenlix_usb.h"
#include "qx_event_queue.h"

namespace acq {

namespace {

struct BoardInfo {
  int id = 0;
  std::string serial;  // empty when it could not be read
  int32_t firmware = -1;
  std::string path;  // USB bus path and node, empty for other devices
  std::string node;
};

// The boards of an open, with what a started driver can read of them; `open_rc` gets what
// the open returned.
std::vector<BoardInfo> FindBoards(const std::vector<QxUsbReport>& usb, FILE* err,
                                  int32_t* open_rc) {
  std::vector<BoardInfo> boards;
  uint16_t count = 0;
  uint16_t ids[16] = {};
  const int32_t rc = Quenlix_Open_Driver(&count, ids);
  *open_rc = rc;
  if (rc != QX_SUCCESS) {
    if (rc != QX_E_REQUEST) {  // QX_E_REQUEST: no board at all, which the listing shows
      std::fprintf(err, "quenlix-acq: Quenlix_Open_Driver: %d (%s)\n", rc, Quenlix_ResultText(rc));
    }
    return boards;
  }
  std::vector<const QxUsbReport*> usable;
  for (const QxUsbReport& r : usb) {
    if (r.usable) usable.push_back(&r);
  }
  // The library opens the devices in enumeration order: a list of USB boards only lines up
  // with the usable devices of the report.
  const bool paths = usable.size() == count;
  QxEventQueue* queue = QxEventQueue_Create();
  QxWindow window = queue != nullptr ? QxEventQueue_Window(queue) : QxWindow{};
  const bool started = queue != nullptr && Quenlix_Start_Driver(&window) == QX_SUCCESS;
  for (int i = 0; i < count && ids[i] != 255; ++i) {
    BoardInfo b;
    b.id = ids[i];
    char serial[14] = {};
    if (Quenlix_Get_SerialNumber(b.id, serial, 14) == QX_SUCCESS) b.serial = serial;
    if (started && Quenlix_Get_FirmVer(b.id, &b.firmware) != QX_SUCCESS) b.firmware = -1;
    if (paths) {
      b.path = usable[i]->path;
      b.node = usable[i]->node;
    }
    boards.push_back(b);
  }
  if (started) Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  if (queue != nullptr) QxEventQueue_Destroy(queue);
  return boards;
}

// The mask limits the text to four digits, which fits the buffer: 0x1a gives "001a".
std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v & 0xFFFF);
  return text;
}

std::string Firmware(int32_t v) {
  // Negative means unread; 258 gives "0x0102".
  return v < 0 ? std::string("?") : "0x" + Hex4(static_cast<unsigned>(v));
}

}  // namespace

bool List(bool json, FILE* out, FILE* err) {
  std::vector<QxUsbReport> usb(static_cast<size_t>(QxUsb_Report(nullptr, 0)) + 8);
  usb.resize(static_cast<size_t>(std::min<int>(
      QxUsb_Report(usb.data(), static_cast<int>(usb.size())), static_cast<int>(usb.size()))));
  int32_t open_rc = QX_SUCCESS;
  const std::vector<BoardInfo> boards = FindBoards(usb, err, &open_rc);
  // Boards answered, but the library refuses them as a set (two on one ID, no board 0): not
  // "no board found".
  const bool refused = open_rc != QX_SUCCESS && open_rc != QX_E_REQUEST;
  // Entries of the device list that gave no board the library serves, with the reason.
  const std::vector<std::string> notes = qxa::DeviceListNotes();
  std::vector<const QxUsbReport*> unusable;
  for (const QxUsbReport& r : usb) {
    if (!r.usable) unusable.push_back(&r);
  }
  if (json) {
    nlohmann::ordered_json j = {{"boards", nlohmann::ordered_json::array()},
                                {"unusable", nlohmann::ordered_json::array()},
                                {"notes", notes}};
    for (const BoardInfo& b : boards) {
      j["boards"].push_back({{"id", b.id},
                             {"serial", b.serial},
                             {"firmware", b.firmware < 0 ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(b.firmware)},
                             {"path", b.path},
                             {"node", b.node}});
    }
    for (const QxUsbReport* r : unusable) {
      j["unusable"].push_back({{"path", r->path},
                               {"node", r->node},
                               {"vendor", Hex4(r->vendor)},
                               {"product", Hex4(r->product)},
                               {"reason", r->reason},
                               {"fix", r->fix}});
    }
    if (refused) {
      j["open_error"] = {{"code", open_rc}, {"error", Quenlix_ResultText(open_rc)}};
    }
    std::fputs((qxa::DumpJson(j, 2) + "\n").c_str(), out);
  } else {
    std::fprintf(out, "Boards (%zu):\n", boards.size());
    for (const BoardInfo& b : boards) {
      std::fprintf(out, "  board %d  serial %s  firmware %s", b.id,
                   b.serial.empty() ? "?" : b.serial.c_str(), Firmware(b.firmware).c_str());
      if (!b.path.empty()) std::fprintf(out, "  usb %s %s", b.path.c_str(), b.node.c_str());
      std::fputc('\n', out);
    }
    if (refused) {
      std::fprintf(out, "Boards answered, but the library cannot open them together: %d (%s).\n",
                   open_rc, Quenlix_ResultText(open_rc));
    } else if (boards.empty() && unusable.empty()) {
      std::fputs(
          "No board found. QUENLIX_DEVICES names the boards to look for: usb:VVVV:PPPP with the "
          "id lsusb shows, or sim:ID for a simulated board.\n",
          out);
    }
    if (!notes.empty()) {
      std::fprintf(out, "Device list entries not used (%zu):\n", notes.size());
      for (const std::string& note : notes) std::fprintf(out, "  %s\n", note.c_str());
    }
    if (!unusable.empty()) {
      std::fprintf(out, "USB devices that cannot be used (%zu):\n", unusable.size());
      for (const QxUsbReport* r : unusable) {
        std::fprintf(out, "  usb %s %s (%s:%s): %s\n    fix: %s\n", r->path, r->node,
                     Hex4(r->vendor).c_str(), Hex4(r->product).c_str(), r->reason, r->fix);
      }
    }
  }
  return !boards.empty();
}

}  // namespace acq
