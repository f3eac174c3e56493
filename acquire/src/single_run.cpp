// A finished single run: every board's pre-trigger history and post-trigger scans, aligned on
// the trigger scan.
#include <algorithm>

#include "quenlix_acquire.h"

namespace qxa {

bool PlanSingleRun(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                   SingleRunLayout* layout, Failure* failure) {
  SingleRunLayout l;
  l.ids = ids;
  l.channels = static_cast<int64_t>(s.channels.size());
  l.history.resize(ids.size());
  l.held.assign(ids.size(), 0);
  const int64_t room = l.channels > 0 ? s.memory_code * kMemoryStepWords / l.channels : 0;
  for (size_t b = 0; b < ids.size() && s.memory_code != 0; ++b) {
    l.history[b].resize(static_cast<size_t>(room * l.channels));
    const int32_t got = Quenlix_Read_PriTrig_Buff(ids[b], static_cast<int32_t>(room),
                                                  reinterpret_cast<int16_t*>(l.history[b].data()),
                                                  static_cast<int32_t>(l.history[b].size() * 2));
    if (got < 0) {
      *failure = Failure{"Quenlix_Read_PriTrig_Buff", ids[b], got, {}};
      return false;
    }
    l.held[b] = got;
  }
  // Boards can hold different amounts of history; rows start where every board has one.
  l.trigger_row = l.held.empty() ? 0 : *std::min_element(l.held.begin(), l.held.end());
  l.rows = l.trigger_row + post_scans;
  *layout = std::move(l);
  return true;
}

bool ReadSingleRun(const SingleRunLayout& l, const std::vector<uint16_t*>& dest, Failure* failure) {
  const int64_t post = l.rows - l.trigger_row;
  for (size_t b = 0; b < l.ids.size(); ++b) {
    const int64_t skip = l.held[b] - l.trigger_row;
    std::copy(l.history[b].begin() + skip * l.channels,
              l.history[b].begin() + l.held[b] * l.channels, dest[b]);
    const int32_t rc =
        Quenlix_Read_DllData(l.ids[b], static_cast<int32_t>(post), 0,
                             reinterpret_cast<int16_t*>(dest[b] + l.trigger_row * l.channels),
                             static_cast<int32_t>(post * l.channels * 2));
    if (rc != QX_SUCCESS) {
      *failure = Failure{"Quenlix_Read_DllData", l.ids[b], rc, {}};
      return false;
    }
  }
  return true;
}

}  // namespace qxa
