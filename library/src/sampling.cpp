#include "sampling.h"

#include "quenlix.h"
#include "transport.h"

namespace qx {

namespace {
constexpr uint8_t kRequestStatusPoll = 0x2D;
constexpr uint32_t kStatusPollBytes = 11;
}  // namespace

bool SendStatusPoll(Slot slot, StatusReply* reply) {
  uint8_t answer[kPageBytes] = {};
  if (!VendorIn(Board.DeviceHandle[slot], kRequestStatusPoll, Board.AuxOut[slot], 0,
                kStatusPollBytes, answer)) {
    return false;
  }
  reply->status[0] = answer[0];
  reply->status[1] = answer[1];
  reply->aux_in = answer[2];
  reply->service_request = answer[3];
  reply->counter = static_cast<uint32_t>(answer[4]) | (static_cast<uint32_t>(answer[5]) << 8) |
                   (static_cast<uint32_t>(answer[6]) << 16) |
                   (static_cast<uint32_t>(answer[7]) << 24);
  const uint32_t count = static_cast<uint32_t>(answer[8]) |
                         (static_cast<uint32_t>(answer[9]) << 8) |
                         (static_cast<uint32_t>(answer[10]) << 16);
  reply->available_words = (count + 1) / 2;
  return true;
}

void StoreStatusCaches(Slot slot, const StatusReply& reply) {
  Board.StatusCache[slot][0] = reply.status[0];
  Board.StatusCache[slot][1] = reply.status[1];
  Board.AuxInCache[slot] = reply.aux_in;
  Board.ServiceReqCache[slot] = reply.service_request;
}

}  // namespace qx
