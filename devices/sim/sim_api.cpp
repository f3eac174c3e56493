// The simulator's C interface and the "sim:" entries of the device list.
#include <algorithm>
#include <cstring>

#include "quenlix_sim.h"
#include "qx/usb_device.h"
#include "sim_board.h"

namespace qxsim {

// Registers the board only after its ID and every knob were accepted, so a bad option leaves
// nothing in the device list. A negative result means that the board was not added.
int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs) {
  if (board_id < 0 || board_id > 255) return -1;
  auto board = std::make_shared<SimBoard>(board_id);
  for (const auto& [key, value] : knobs) {
    if (!board->Set(key, value)) return -1;
  }
  return qxp::RegisterDevice(board);
}

// The cast gives null for a device of another kind, so the callers treat its bus as unknown.
std::shared_ptr<SimBoard> BoardAt(int bus) {
  qxp::EnsureDevicesLoaded();
  return std::dynamic_pointer_cast<SimBoard>(qxp::DeviceAt(bus));
}

std::shared_ptr<SimBoard> FindMaster(const SimBoard* self) {
  for (int bus = 0; bus < qxp::kMaxDevices; ++bus) {
    auto board = std::dynamic_pointer_cast<SimBoard>(qxp::DeviceAt(bus));
    long long detached = 0;
    // A master whose cable was pulled gives no clock: a board plugged in in its place does.
    if (board && board.get() != self && board->board_id() == 0 &&
        board->Get("detached", &detached) && detached == 0) {
      return board;
    }
  }
  return nullptr;
}

namespace {

// Board IDs above this one answer as a real board would, but the library leaves their boards
// out of its table: the entry says so.
constexpr long long kLastServedId = 15;
constexpr char kUnservedId[] = "the library serves board IDs 0..15 only";

// Registers the board of one "sim:ID[/key=value...]" entry; the number of devices added.
int AddSimEntry(const std::string& entry, const std::string& body) {
  const std::vector<std::string> fields = qxp::SplitFields(body, '/');
  long long id = 0;
  if (fields.empty() || !qxp::ParseNumber(fields[0], 10, &id) || id < 0 || id > 255) {
    qxp::RejectEntry(entry, "board ID must be 0..255");
    return 0;
  }
  std::vector<std::pair<std::string, long long>> knobs;
  for (size_t i = 1; i < fields.size(); ++i) {
    const size_t eq = fields[i].find('=');
    long long value = 0;
    if (eq == std::string::npos || !qxp::ParseNumber(fields[i].substr(eq + 1), 0, &value)) {
      qxp::RejectEntry(entry, "options are key=value");
      return 0;
    }
    knobs.emplace_back(fields[i].substr(0, eq), value);
  }
  if (AttachBoard(static_cast<int>(id), knobs) < 0) {
    qxp::RejectEntry(entry, "unknown option or too many devices");
    return 0;
  }
  if (id > kLastServedId) qxp::ReportEntry(entry, "left out", kUnservedId);
  return 1;
}

// A namespace-scope object, so the scheme is tied to AddSimEntry without a call from elsewhere.
const qxp::SchemeRegistration registration({"sim", AddSimEntry, nullptr, nullptr});

}  // namespace

}  // namespace qxsim

using qxsim::BoardAt;

extern "C" {

void QxSim_Reset(void) {
  qxp::EnsureDevicesLoaded();
  for (int bus = 0; bus < qxp::kMaxDevices; ++bus) {
    if (auto board = std::dynamic_pointer_cast<qxsim::SimBoard>(qxp::DeviceAt(bus))) {
      // Pulled before the list is replaced: whoever still holds a shared pointer to the board then
      // sees its transfers fail.
      board->Detach();
    }
  }
  qxp::ConfigureDevices("");
}

int QxSim_Attach(int board_id) {
  qxp::EnsureDevicesLoaded();
  return qxsim::AttachBoard(board_id, {});
}

int QxSim_Detach(int bus) {
  auto board = BoardAt(bus);
  if (!board) return -1;
  board->Detach();
  qxp::RemoveDevice(bus);
  return 0;
}

int QxSim_Configure(const char* list) {
  // Refused before the reset, so a null list leaves the present boards attached.
  if (list == nullptr) return -1;
  qxp::EnsureDevicesLoaded();
  QxSim_Reset();
  return qxp::ConfigureDevices(list);
}

int QxSim_Set(int bus, const char* key, long long value) {
  auto board = BoardAt(bus);
  // Register names such as "started" give -1 too, because Set takes knobs only.
  return board && key != nullptr && board->Set(key, value) ? 0 : -1;
}

// A result of -1 can also be a real value: "trigger_after" holds -1 by default.
long long QxSim_Get(int bus, const char* key) {
  auto board = BoardAt(bus);
  long long value = -1;
  if (!board || key == nullptr || !board->Get(key, &value)) return -1;
  return value;
}

int QxSim_FailRequest(int bus, int request, int times) {
  auto board = BoardAt(bus);
  if (!board) return -1;
  board->FailRequest(request, times);
  return 0;
}

int QxSim_LogCount(int bus) {
  auto board = BoardAt(bus);
  return board ? board->LogSize() : -1;
}

int QxSim_LogGet(int bus, int i, QxSimTransfer* out) {
  auto board = BoardAt(bus);
  return board && out != nullptr && board->LogEntry(i, out) ? 0 : -1;
}

void QxSim_LogClear(int bus) {
  if (auto board = BoardAt(bus)) board->ClearLog();
}

long long QxSim_LogBytes(int bus) {
  auto board = BoardAt(bus);
  return board ? board->LogBytes() : -1;
}

int QxSim_SetDefault(const char* key, long long value) {
  return key != nullptr && qxsim::SimBoard::SetDefault(key, value) ? 0 : -1;
}

int QxSim_ListNoteCount(void) {
  return static_cast<int>(qxp::DeviceListNotes().size());
}

int QxSim_ListNote(int i, char* text, int capacity) {
  const std::vector<std::string> notes = qxp::DeviceListNotes();
  if (i < 0 || i >= static_cast<int>(notes.size())) return -1;
  const std::string& note = notes[static_cast<size_t>(i)];
  if (text != nullptr && capacity > 0) {
    const size_t n = std::min(note.size(), static_cast<size_t>(capacity) - 1);
    std::memcpy(text, note.data(), n);
    text[n] = '\0';
  }
  return static_cast<int>(note.size());
}

}  // extern "C"
