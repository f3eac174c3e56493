// What the settings mean on the board, and what a failure says.
#include <cmath>

#include "quenlix_acquire.h"

namespace qxa {

// Works out the sampling period the boards keep, words the note for a requested period they cannot
// keep, and puts a failed step into one line of text. The period depends on the clock source, and
// a result of 0 means it cannot be known, for lack of channels or of an external frequency.
double EffectivePeriodSeconds(const Settings& s) {
  const auto channels = static_cast<int64_t>(s.channels.size());
  if (channels == 0) return 0;
  if (s.clock_source >= 2) {
    if (s.external_clock_hz <= 0) return 0;
    const auto hz = static_cast<double>(s.external_clock_hz);
    if (s.external_divider != 0) return static_cast<double>(s.external_divider) / hz;
    const int64_t period =
        s.period_us != 0 ? s.period_us : static_cast<int64_t>(std::ceil(1e6 / hz));
    // Whole clock periods per sample, at least one.
    const int64_t rounded = channels * (period / channels);
    const uint64_t counts =
        qx::protocol::ExternalCounts(static_cast<uint64_t>(rounded), s.external_clock_hz);
    return static_cast<double>(counts) / hz;
  }
  // The board counts whole microseconds per channel.
  const int64_t per_channel = s.period_us / channels;
  if (s.clock_source == 1) {
    const auto counts = static_cast<uint64_t>(channels) *
                        qx::protocol::Counts16M(static_cast<uint64_t>(per_channel));
    return static_cast<double>(counts) / qx::protocol::kBase16M;
  }
  return static_cast<double>(
             qx::protocol::Counts20M(static_cast<uint64_t>(channels * per_channel))) /
         qx::protocol::kBase20MHz;
}

std::string PeriodNote(const Settings& s) {
  const auto channels = static_cast<int64_t>(s.channels.size());
  // Empty when nothing was rounded. The channel count is tested before the remainder, which would
  // otherwise divide by zero.
  if (s.clock_source >= 2 || channels == 0 || s.period_us % channels == 0) return {};
  return "the boards sample every " + std::to_string(s.period_us / channels * channels) +
         "us: " + std::to_string(s.period_us) + "us rounded down to a multiple of the " +
         std::to_string(channels) + " channels";
}

std::string Failure::Describe() const {
  std::string s = step;
  // Only steps named after an export carry a board and a result code; other steps show just their
  // detail.
  const bool call = step.rfind("Quenlix_", 0) == 0;
  if (board >= 0 && call) s += " (board " + std::to_string(board) + ")";
  if (call && code > 0) return s + " returned " + std::to_string(code) + ": " + detail;
  if (call && code < 0) {
    s += " failed: " + std::to_string(code) + " (" + Quenlix_ResultText(code) + ")";
    if (!detail.empty()) s += ": " + detail;
    return s;
  }
  return s + ": " + detail;
}

}  // namespace qxa
