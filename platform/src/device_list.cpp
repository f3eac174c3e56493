// The device list: "sim:ID[/key=value...]" and "usb:VVVV:PPPP" entries, comma-separated, read
// once from QUENLIX_DEVICES and replaced later through the simulator's interface.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/usb_device.h"

namespace qxsim {
int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs);
}

namespace qxp {

namespace {

std::once_flag loaded;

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

int AddEntries(const std::string& list) {
  int added = 0;
  for (std::string entry : Split(list, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry.rfind("sim:", 0) == 0) {
      added += AddSimEntry(entry, entry.substr(4));
    } else if (entry.rfind("usb:", 0) == 0) {
      Reject(entry, "this build has no USB backend");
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

int ConfigureDevices(const std::string& list) {
  EnsureDevicesLoaded();
  ClearDevices();
  return AddEntries(list);
}

}  // namespace qxp
