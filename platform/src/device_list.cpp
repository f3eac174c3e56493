// The device list: "sim:ID[/key=value...]" and "usb:VVVV:PPPP" entries, comma-separated, read
// once from QUENLIX_DEVICES and replaced later through the simulator's interface.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/usb_device.h"

namespace qxusb {
int RefreshBoards(uint16_t vendor, uint16_t product, int group);
void ForgetBoards();
}  // namespace qxusb

namespace qxsim {
int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs);
}

namespace qxp {

namespace {

std::once_flag loaded;

// The "usb:" entries of the device list: looked at again at every enumeration.
struct UsbEntry {
  uint16_t vendor;
  uint16_t product;
  int group;  // first element of the order keys of its boards
};
std::mutex usb_entries_mutex;
std::vector<UsbEntry>& usb_entries = *new std::vector<UsbEntry>;

bool ParseNumber(const std::string& text, int base, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, base);
  return errno == 0 && end == text.c_str() + text.size();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

void Reject(const std::string& entry, const char* why) {
  std::fprintf(stderr, "quenlix: device list entry \"%s\" skipped: %s\n", entry.c_str(), why);
}

// Registers the board of one "sim:" entry; the number of devices added.
int AddSimEntry(const std::string& entry, const std::string& body) {
  const std::vector<std::string> fields = Split(body, '/');
  long long id = 0;
  if (fields.empty() || !ParseNumber(fields[0], 10, &id) || id < 0 || id > 255) {
    Reject(entry, "board ID must be 0..255");
    return 0;
  }
  std::vector<std::pair<std::string, long long>> knobs;
  for (size_t i = 1; i < fields.size(); ++i) {
    const size_t eq = fields[i].find('=');
    long long value = 0;
    if (eq == std::string::npos || !ParseNumber(fields[i].substr(eq + 1), 0, &value)) {
      Reject(entry, "options are key=value");
      return 0;
    }
    knobs.emplace_back(fields[i].substr(0, eq), value);
  }
  if (qxsim::AttachBoard(static_cast<int>(id), knobs) < 0) {
    Reject(entry, "unknown option or too many devices");
    return 0;
  }
  return 1;
}

// Registers the present boards of one "usb:VVVV:PPPP" entry; the number of devices added.
int AddUsbEntry(const std::string& entry, const std::string& body) {
  const std::vector<std::string> ids = Split(body, ':');
  long long vendor = 0, product = 0;
  if (ids.size() != 2 || ids[0].size() != 4 || ids[1].size() != 4 ||
      ids[0].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      ids[1].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      !ParseNumber(ids[0], 16, &vendor) || !ParseNumber(ids[1], 16, &product)) {
    Reject(entry, "expected usb:VVVV:PPPP, four hexadecimal digits each");
    return 0;
  }
  const UsbEntry usb{static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
                     NextOrderGroup()};
  {
    std::lock_guard lock(usb_entries_mutex);
    usb_entries.push_back(usb);
  }
  return qxusb::RefreshBoards(usb.vendor, usb.product, usb.group);
}

int AddEntries(const std::string& list) {
  int added = 0;
  for (std::string entry : Split(list, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry.rfind("sim:", 0) == 0) {
      added += AddSimEntry(entry, entry.substr(4));
    } else if (entry.rfind("usb:", 0) == 0) {
      added += AddUsbEntry(entry, entry.substr(4));
    } else {
      Reject(entry, "expected sim:ID or usb:VVVV:PPPP");
    }
  }
  return added;
}

}  // namespace

void EnsureDevicesLoaded() {
  std::call_once(loaded, [] {
    const char* list = std::getenv("QUENLIX_DEVICES");
    if (list != nullptr) AddEntries(list);
  });
}

int AddDevices(const std::string& list) {
  EnsureDevicesLoaded();
  return AddEntries(list);
}

int ConfigureDevices(const std::string& list) {
  EnsureDevicesLoaded();
  {
    std::lock_guard lock(usb_entries_mutex);
    usb_entries.clear();
  }
  qxusb::ForgetBoards();
  ClearDevices();
  return AddEntries(list);
}

void RefreshDevices() {
  std::vector<UsbEntry> entries;
  {
    std::lock_guard lock(usb_entries_mutex);
    entries = usb_entries;
  }
  for (const UsbEntry& e : entries) qxusb::RefreshBoards(e.vendor, e.product, e.group);
}

}  // namespace qxp
