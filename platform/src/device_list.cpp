// The device list: entries such as "sim:ID[/key=value...]" and "usb:VVVV:PPPP", comma-separated,
// read once from QUENLIX_DEVICES and replaced later through the simulator's interface. Each
// entry goes to the backend that registered its scheme.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/usb_device.h"

namespace qxp {

namespace {

// Splits a comma-separated device list and hands each entry to the backend whose scheme name
// stands before its first colon. Backends enter themselves in a mutex-guarded scheme table, and
// reports about entries collect in a second guarded table. Adding to the list, replacing it or
// reading its reports first makes sure the environment's list has been read, so that list comes
// first and is read only once.
std::once_flag loaded;

// What reading the current device list reported, one line an entry, as written to standard
// error without the "quenlix: " prefix.
struct Notes {
  std::mutex mutex;
  std::vector<std::string> lines;
};
// The object is never deleted, so it stays usable while other static objects are being destroyed
// at exit.
Notes& ListNotes() {
  static auto* notes = new Notes;
  return *notes;
}

// The schemes the backends registered, in registration order. Built on first use: backends
// register from their libraries' static initialisers.
struct SchemeTable {
  std::mutex mutex;
  std::vector<DeviceScheme> schemes;
};
SchemeTable& Table() {
  static auto* table = new SchemeTable;
  return *table;
}

// Returns a copy so that callers run backend callbacks without holding the table's mutex.
std::vector<DeviceScheme> Schemes() {
  std::lock_guard lock(Table().mutex);
  return Table().schemes;
}

int AddEntries(const std::string& list) {
  const std::vector<DeviceScheme> known = Schemes();
  int added = 0;
  for (std::string entry : SplitFields(list, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    // Without a colon, `name` is the whole entry, so a bare "sim" could match a scheme; the npos
    // test below still rejects it.
    const std::string name = entry.substr(0, colon);
    auto scheme = std::find_if(known.begin(), known.end(),
                               [&name](const DeviceScheme& d) { return name == d.name; });
    if (colon == std::string::npos || scheme == known.end()) {
      std::string why = "no device backend serves it; loaded:";
      for (const DeviceScheme& d : known) why += std::string(" ") + d.name + ":";
      RejectEntry(entry, why.c_str());
      continue;
    }
    added += scheme->add_entry(entry, entry.substr(colon + 1));
  }
  return added;
}

}  // namespace

void RegisterDeviceScheme(const DeviceScheme& scheme) {
  std::lock_guard lock(Table().mutex);
  for (DeviceScheme& d : Table().schemes) {
    if (std::strcmp(d.name, scheme.name) == 0) {
      d = scheme;
      return;
    }
  }
  Table().schemes.push_back(scheme);
}

bool ParseNumber(const std::string& text, int base, long long* value) {
  // strtoll consumes nothing from an empty text, which would pass the end check below as a valid
  // 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, base);
  // "12x" fails because parsing stops at the x, and an out-of-range number fails through errno;
  // `*value` is written even then.
  return errno == 0 && end == text.c_str() + text.size();
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline yields nothing after a final separator, so "a,b," needs its third, empty field added
  // here; an empty text gives no fields.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

void ReportEntry(const std::string& entry, const char* outcome, const char* why) {
  const std::string line = "device list entry \"" + entry + "\" " + outcome + ": " + why;
  std::fprintf(stderr, "quenlix: %s\n", line.c_str());
  std::lock_guard lock(ListNotes().mutex);
  ListNotes().lines.push_back(line);
}

void RejectEntry(const std::string& entry, const char* why) {
  ReportEntry(entry, "skipped", why);
}

std::vector<std::string> DeviceListNotes() {
  // Must come before the lock: loading may report entries, which takes the same mutex.
  EnsureDevicesLoaded();
  std::lock_guard lock(ListNotes().mutex);
  return ListNotes().lines;
}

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
  // Uses up the environment's list now, so that a later call cannot append it to the replacement.
  EnsureDevicesLoaded();
  for (const DeviceScheme& d : Schemes()) {
    if (d.forget != nullptr) d.forget();
  }
  ClearDevices();
  {
    // The lock ends with this block because AddEntries may report entries and lock again.
    std::lock_guard lock(ListNotes().mutex);
    ListNotes().lines.clear();
  }
  return AddEntries(list);
}

void RefreshDevices() {
  for (const DeviceScheme& d : Schemes()) {
    if (d.refresh != nullptr) d.refresh();
  }
}

}  // namespace qxp
