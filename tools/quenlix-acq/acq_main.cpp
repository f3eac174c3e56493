#include "acq_main.h"

#include <cmath>
#include <nlohmann/json.hpp>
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
  nlohmann::ordered_json s = {{"ok", r.ok}};
  if (!r.ok) {
    s["step"] = r.failure.step;
    if (r.failure.board >= 0) s["board"] = r.failure.board;
    s["code"] = r.failure.code;
    s["error"] = r.failure.Describe();
  } else {
    static const char* const kFormats[] = {"csv", "raw", "hdf5"};
    s["output"] = o.output;
    s["format"] = kFormats[static_cast<int>(o.format)];
    s["boards"] = r.set.board_ids;
    s["channels"] = r.set.channels.size();
    s["scans"] = r.result.rows;
    s["trigger_scan_index"] = r.set.trigger_row;
    s["overwritten"] = r.result.overwritten;
    s["lost_scans"] = r.result.lost_scans;
    s["interrupted"] = r.interrupted;
  }
  s["seconds"] = std::round(r.seconds * 1000) / 1000;
  std::fputs((s.dump(2) + "\n").c_str(), out);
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
    std::fprintf(err, "quenlix-acq: %s\n", r.failure.Describe().c_str());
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
