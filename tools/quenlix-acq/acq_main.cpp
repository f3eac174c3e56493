#include "acq_main.h"

#include <string>

#include "acquisition.h"
#include "listing.h"
#include "options.h"

namespace acq {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOverwritten = 3;
constexpr int kExitInterrupted = 130;

void PrintSummary(FILE* out, const Options& o, const Outcome& r) {
  std::string s = "{\"ok\": " + std::string(r.ok ? "true" : "false");
  if (!r.ok) {
    s += ", \"step\": " + JsonString(r.failure.step);
    if (r.failure.board >= 0) s += ", \"board\": " + std::to_string(r.failure.board);
    s += ", \"code\": " + std::to_string(r.failure.code);
    s += ", \"error\": " + JsonString(Describe(r.failure));
  } else {
    s += ", \"output\": " + JsonString(o.output);
    s += ", \"format\": \"" + std::string(o.format == Format::kRaw ? "raw" : "csv") + "\"";
    s += ", \"boards\": [";
    for (size_t b = 0; b < r.set.board_ids.size(); ++b) {
      s += (b ? ", " : "") + std::to_string(r.set.board_ids[b]);
    }
    s += "], \"channels\": " + std::to_string(r.set.channels.size());
    s += ", \"scans\": " + std::to_string(r.result.rows);
    s += ", \"trigger_scan_index\": " + std::to_string(r.set.trigger_row);
    s += ", \"overwritten\": " + std::string(r.result.overwritten ? "true" : "false");
    s += ", \"lost_scans\": " + std::to_string(r.result.lost_scans);
    s += ", \"interrupted\": " + std::string(r.interrupted ? "true" : "false");
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  s += ", \"seconds\": " + std::string(seconds) + "}\n";
  std::fputs(s.c_str(), out);
}

}  // namespace

int Main(int argc, char** argv, FILE* out, FILE* err) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    std::fprintf(err, "quenlix-acq: %s\nTry 'quenlix-acq --help' for the options.\n",
                 error.c_str());
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(UsageText(), out);
    return 0;
  }
  if (o.list) return List(o.json, out, err) ? 0 : kExitFailure;
  const Outcome r = Acquire(o, err);
  if (o.json) PrintSummary(out, o, r);
  if (!r.ok) {
    std::fprintf(err, "quenlix-acq: %s\n", Describe(r.failure).c_str());
    return r.interrupted ? kExitInterrupted : kExitFailure;
  }
  if (r.result.overwritten) {
    std::fprintf(err,
                 "quenlix-acq: %lld scans were overwritten in the ring before they were read; "
                 "the output skips them (use a longer ring, --scans, or a slower --period)\n",
                 static_cast<long long>(r.result.lost_scans));
    return kExitOverwritten;
  }
  if (!o.quiet && !o.json) {
    std::fprintf(err, "quenlix-acq: %lld scans from %zu board(s) written to %s\n",
                 static_cast<long long>(r.result.rows), r.set.board_ids.size(), o.output.c_str());
  }
  return 0;
}

}  // namespace acq
