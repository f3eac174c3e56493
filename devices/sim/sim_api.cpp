// The simulator's C interface and the "sim:" entries of the device list.
#include <cstring>

#include "quenlix_sim.h"
#include "qx/usb_device.h"
#include "sim_board.h"

namespace qxsim {

int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs) {
  if (board_id < 0 || board_id > 255) return -1;
  auto board = std::make_shared<SimBoard>(board_id);
  for (const auto& [key, value] : knobs) {
    if (!board->Set(key, value)) return -1;
  }
  return qxp::RegisterDevice(board);
}

std::shared_ptr<SimBoard> BoardAt(int bus) {
  qxp::EnsureDevicesLoaded();
  return std::dynamic_pointer_cast<SimBoard>(qxp::DeviceAt(bus));
}

std::shared_ptr<SimBoard> FindMaster(const SimBoard* self) {
  for (int bus = 0; bus < qxp::kMaxDevices; ++bus) {
    auto board = std::dynamic_pointer_cast<SimBoard>(qxp::DeviceAt(bus));
    if (board && board.get() != self && board->board_id() == 0) return board;
  }
  return nullptr;
}

}  // namespace qxsim

using qxsim::BoardAt;

extern "C" {

void QxSim_Reset(void) {
  qxp::EnsureDevicesLoaded();
  for (int bus = 0; bus < qxp::kMaxDevices; ++bus) {
    if (auto board = std::dynamic_pointer_cast<qxsim::SimBoard>(qxp::DeviceAt(bus))) {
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
  if (list == nullptr) return -1;
  qxp::EnsureDevicesLoaded();
  QxSim_Reset();
  return qxp::ConfigureDevices(list);
}

int QxSim_Set(int bus, const char* key, long long value) {
  auto board = BoardAt(bus);
  return board && key != nullptr && board->Set(key, value) ? 0 : -1;
}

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

}  // extern "C"
