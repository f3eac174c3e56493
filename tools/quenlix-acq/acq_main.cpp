#include "acq_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "acquisition.h"
#include "listing.h"
#include "options.h"
#include "outputs.h"

namespace acq {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOverwritten = 3;
constexpr int kExitBusy = 4;
constexpr int kExitInterrupted = 130;

// The summary of a run: the run's description (qxa::ToJson, the names of the raw description
// and the HDF5 attributes) after ok, output and format (csv, raw or hdf5), then overwritten
// and seconds. A failed run says ok false, step, board, code (the library's result code) and
// error instead of the description, then complete, interrupted and failure as its file says
// them, and when it sampled, its output, format, rows and lost scans. False, with `err` told why,
// when it could not be written.
// The output file and its format; both null for a run that only publishes, or whose file
// was not `written` (a failure before its first data keeps no file of its own).
void PutOutput(nlohmann::ordered_json* s, const Options& o, bool written) {
  static const char* const kFormats[] = {"csv", "raw", "hdf5"};
  const bool file = written && !o.output.empty();
  (*s)["output"] = file ? nlohmann::ordered_json(o.output) : nlohmann::ordered_json();
  (*s)["format"] = file ? nlohmann::ordered_json(kFormats[static_cast<int>(o.format)])
                        : nlohmann::ordered_json();
}

bool PrintSummary(FILE* out, FILE* err, const Options& o, const Outcome& r) {
  nlohmann::ordered_json s = {{"ok", r.ok}};
  if (!r.ok) {
    s["step"] = r.failure.step;
    if (r.failure.board >= 0) s["board"] = r.failure.board;
    s["code"] = r.failure.code;
    s["error"] = r.failure.Describe();
    s["complete"] = false;
    s["interrupted"] = r.end.interrupted_first();
    s["failure"] = r.end.Words().empty() ? r.failure.Describe() : r.end.Words();
    // A run that sampled before it ended says what its file holds, as the file does.
    if (!r.run.boards.empty()) {
      PutOutput(&s, o, r.output_written);
      s["rows"] = r.run.rows;
      s["lost_scans"] = r.run.lost_scans();
    }
  } else {
    PutOutput(&s, o, true);
    s.update(qxa::ToJson(r.run));
    s["overwritten"] = r.overwritten();
  }
  if (!o.publish_url.empty()) {
    s["publish"] = {{"url", o.publish_url},         {"streams", r.publish_prefix + "bNN"},
                    {"epoch", r.publish_epoch},     {"published", r.publish.published},
                    {"dropped", r.publish.dropped}, {"outages", r.publish.outages}};
  }
  s["seconds"] = std::round(r.seconds * 1000) / 1000;
  errno = 0;
  if (std::fputs((qxa::DumpJson(s, 2) + "\n").c_str(), out) < 0 || std::fflush(out) != 0) {
    std::fprintf(err, "quenlix-acq: writing the summary failed: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

// Where the run's scans went, for its last line: "written to FILE", or without a file what
// the publisher did with them: "published to URL", or, when Redis did not take them all,
// how many blocks of how many it did take.
std::string Destination(const Options& o, const qxa::PublisherStats& p) {
  if (!o.output.empty()) return "written to " + o.output;
  const int64_t blocks = p.published + p.dropped;
  if (p.dropped == 0) return "published to " + o.publish_url;
  if (p.published == 0) {
    return "sampled, but none published to " + o.publish_url + " (all " + std::to_string(blocks) +
           " block(s) dropped)";
  }
  return "published in part to " + o.publish_url + " (" + std::to_string(p.published) + " of " +
         std::to_string(blocks) + " block(s))";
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
  if (o.help || o.version) {
    std::fputs(o.help ? UsageText() : "quenlix-acq " QX_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : kExitFailure;
  }
  if (o.list) return List(o.json, out, err) ? 0 : kExitFailure;
  const OutputRefusal refusal = CheckOutputs(o, &error);
  if (refusal != OutputRefusal::kNone) {
    std::fprintf(err, "quenlix-acq: %s\n", error.c_str());
    if (refusal != OutputRefusal::kBusy) return kExitUsage;
    // An output that another run writes fails the run as a missing folder does, with its
    // summary, but with a status of its own.
    if (o.json) {
      Outcome busy;
      busy.failure = qxa::Failure{"output", -1, 0, error};
      PrintSummary(out, err, o, busy);
    }
    return kExitBusy;
  }
  const std::string note = qxa::PeriodNote(SettingsOf(o));
  if (!note.empty() && !o.quiet) std::fprintf(err, "quenlix-acq: note: %s\n", note.c_str());
  return Report(o, Acquire(o, err), out, err);
}

int Report(const Options& o, const Outcome& r, FILE* out, FILE* err) {
  const bool summarized = !o.json || PrintSummary(out, err, o, r);
  // Redis being down changes neither the run nor its file, nor the exit status.
  if (r.publish.outages > 0 || r.publish.dropped > 0) {
    std::fprintf(err,
                 "quenlix-acq: warning: publishing to %s: %lld outage(s), %lld block(s) of %lld "
                 "dropped; the run and its file are not affected\n",
                 o.publish_url.c_str(), static_cast<long long>(r.publish.outages),
                 static_cast<long long>(r.publish.dropped),
                 static_cast<long long>(r.publish.dropped + r.publish.published));
  }
  const std::string where = Destination(o, r.publish);
  if (!r.ok) {
    // Both causes, when an interrupt and a failure came: the first one decides the status.
    const std::string words = r.end.Words();
    std::fprintf(err, "quenlix-acq: %s\n",
                 words.empty() ? r.failure.Describe().c_str() : words.c_str());
    return r.end.interrupted_first() ? kExitInterrupted : kExitFailure;
  }
  if (r.overwritten()) {
    std::fprintf(err,
                 "quenlix-acq: %lld scans were overwritten in the ring before they were read; "
                 "the output skips them (use a longer ring, --scans, or a slower --period)\n",
                 static_cast<long long>(r.run.lost_scans()));
  }
  if (r.end.interrupted()) {
    // Only a file, or a Redis that took the run's entries, holds an end saying so.
    const bool told = !o.output.empty() || r.publish.published > 0;
    std::fprintf(err, "quenlix-acq: interrupted: %lld scans from %zu board(s) %s%s\n",
                 static_cast<long long>(r.run.rows), r.run.boards.size(), where.c_str(),
                 told ? ", which says it is not complete" : "");
    return kExitInterrupted;
  }
  if (r.overwritten()) return kExitOverwritten;
  if (!summarized) return kExitFailure;
  if (!o.quiet && !o.json) {
    std::fprintf(err, "quenlix-acq: %lld scans from %zu board(s) %s\n",
                 static_cast<long long>(r.run.rows), r.run.boards.size(), where.c_str());
  }
  return 0;
}

namespace {

void Interrupt(int) {
  g_interrupted = true;
}

}  // namespace

void CatchInterruptions() {
  std::signal(SIGINT, Interrupt);
  std::signal(SIGTERM, Interrupt);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    std::signal(SIGHUP, Interrupt);
  }
}

bool ReserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one.
    const int taken = open("/dev/null", O_RDONLY);
    if (taken != fd) {
      if (taken >= 0) close(taken);
      return false;
    }
  }
  return true;
}

}  // namespace acq
