// The one owner of a run: describes it, runs it, counts its gaps, stops the boards once and
// hands its blocks to the sinks.
#include <algorithm>

#include "quenlix_acquisition.h"

namespace qxa {

void RunEnd::Interrupt() {
  if (interrupted_) return;
  interrupted_ = true;
  failure_first_ = failed_;
}

void RunEnd::Fail(const Failure& f) {
  if (failed_) return;
  failed_ = true;
  failure_ = f;
}

std::string RunEnd::Words() const {
  if (!failed_) return interrupted_ ? "interrupted" : "";
  const std::string failure = failure_.Describe();
  if (!interrupted_) return failure;
  return failure_first_ ? failure + ", then interrupted" : "interrupted, then " + failure;
}

void RunEnd::Mark(bool whole, RunDescription* run) const {
  run->complete = whole && !interrupted_ && !failed_;
  run->interrupted = interrupted_first();
  run->failure = Words();
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

Acquisition::Acquisition(std::string tool) : tool_(std::move(tool)) {}

Acquisition::~Acquisition() {
  Close();
}

bool Acquisition::Open(Failure* failure) {
  open_ = boards_.Open(failure);
  return open_;
}

void Acquisition::Close() {
  if (running_) {
    Interrupt();
    End(false);
  }
  boards_.Close();
  open_ = false;
  fresh_ = false;
}

bool Acquisition::Configure(const Settings& s, Failure* failure) {
  if (!boards_.Apply(s, failure)) {
    fresh_ = false;  // the boards hold part of them: sent again whole before the next run
    return false;
  }
  settings_ = s;
  have_settings_ = true;
  fresh_ = true;
  started_ = RunDescription{};
  return true;
}

void Acquisition::UseSettings(const Settings& s) {
  settings_ = s;
  have_settings_ = true;
  fresh_ = false;
}

RunDescription Acquisition::Describe(bool ring, const std::string& invocation) const {
  RunDescription run = started_;
  if (run.start_time_utc.empty()) StampRun(&run);
  run.tool = tool_;
  run.invocation = invocation;
  run.settings = settings_;
  run.settings.ring = ring;
  run.sample_period_s = EffectivePeriodSeconds(run.settings);
  const std::vector<int>& ids = boards_.ids();
  for (size_t b = 0; b < ids.size(); ++b) {
    run.boards.push_back(BoardIdentity{ids[b],
                                       b < boards_.serials().size() ? boards_.serials()[b] : "",
                                       b < boards_.firmware().size() ? boards_.firmware()[b] : -1});
  }
  return run;
}

bool Acquisition::Fail(Failure f) {
  outcome_.failure = std::move(f);
  failed_ = true;
  return false;
}

bool Acquisition::Interrupted() {
  if (!interrupt_ && request_.keep_going && !request_.keep_going()) interrupt_ = true;
  return interrupt_;
}

bool Acquisition::KeepGoing() {
  if (!Interrupted()) return true;
  outcome_.end.Interrupt();
  abandoned_ = true;
  return false;
}

RunOutcome Acquisition::Run(const RunRequest& request, const std::vector<Sink*>& sinks) {
  if (running_) {
    RunOutcome refused;
    refused.failure = Failure{"run", -1, 0, "another run of these boards is going"};
    return refused;
  }
  if (Begin(request, sinks)) whole_ = request.ring ? RingRun() : SingleRun();
  return End(whole_);
}

bool Acquisition::Begin(const RunRequest& request, const std::vector<Sink*>& sinks) {
  if (running_) return false;  // that run goes on
  request_ = request;
  sinks_ = sinks;
  outcome_ = RunOutcome{};
  stream_.reset();
  selected_.clear();
  lost_ = 0;
  running_ = true;
  failed_ = abandoned_ = whole_ = sampling_ = false;
  interrupt_ = false;
  run_settings_ = settings_;
  run_settings_.ring = request.ring;
  placer_ = nullptr;
  // The run as known before the boards are open: its boards as asked for.
  RunDescription& run = outcome_.run;
  run.tool = tool_;
  run.invocation = request.invocation;
  StampRun(&run);
  started_ = RunDescription{};
  started_.start_time_utc = run.start_time_utc;
  started_.host_name = run.host_name;
  started_.library_version = run.library_version;
  run.settings = run_settings_;
  run.sample_period_s = EffectivePeriodSeconds(run_settings_);
  for (const int id : request.boards) run.boards.push_back(BoardIdentity{id, "", -1});
  Failure f;
  for (Sink* s : sinks_) {
    if (!s->Prepare(run, &f)) return Fail(f);
  }
  if (!open_ && !Open(&f)) return Fail(f);
  if (!Select()) return false;
  for (Sink* s : sinks_) {
    if (!s->Begin(run, &f)) return Fail(f);
  }
  if (!fresh_ || settings_.ring != request.ring) {
    if (!boards_.Apply(run_settings_, &f)) {
      fresh_ = false;
      return Fail(f);
    }
  }
  fresh_ = false;  // the run uses them up
  if (!ReadAtEnd()) {
    for (Sink* s : sinks_) {
      if (!s->Start(run, &f)) return Fail(f);
    }
  }
  // Whether a sink has memory for the rows may depend on what Start told it (a writer's
  // buffer for one board).
  for (Sink* s : sinks_) {
    if (s->Places()) {
      placer_ = s;
      break;
    }
  }
  if (request.ring) {
    stream_ = std::make_unique<RingStream>(boards_, selected_, run_settings_, request.scans);
    if (placer_ != nullptr) stream_->AlignBlocks(placer_->PlaceUnit());
  }
  sampling_ = true;  // a failed start may have started some boards
  if (!boards_.StartSampling(request.scans, &f)) return Fail(f);
  sampling_since_ = Clock::now();
  return true;
}

bool Acquisition::Select() {
  const std::vector<int>& found = boards_.ids();
  selected_ = request_.boards.empty() ? found : request_.boards;
  for (const int id : selected_) {
    if (std::find(found.begin(), found.end(), id) == found.end()) {
      std::string list;
      for (const int f : found) {
        if (!list.empty()) list += ',';
        list += std::to_string(f);
      }
      return Fail(Failure{request_.boards_step, id, 0,
                          "board " + std::to_string(id) + " was not found (found: " + list + ")"});
    }
  }
  RunDescription& run = outcome_.run;
  run.library_version = LibraryVersion();  // told once the boards are open
  started_.library_version = run.library_version;
  run.boards.clear();
  for (const int id : selected_) {
    const auto at = std::find(found.begin(), found.end(), id) - found.begin();
    run.boards.push_back(BoardIdentity{id, boards_.serials()[at], boards_.firmware()[at]});
  }
  return true;
}

// Gives `block` to every sink in turn; its rows count once every sink took them.
bool Acquisition::Hand(const SinkBlock& block) {
  Failure f;
  for (Sink* s : sinks_) {
    if (!s->Block(block, &f)) return Fail(f);
  }
  outcome_.run.rows += block.rows;
  return true;
}

// A ring block: the scans lost before it are the run's gap, counted here and nowhere else.
bool Acquisition::HandRingBlock(const Block& block) {
  if (block.lost_scans > 0) {
    const int64_t first = block.first_scan - block.lost_scans;
    outcome_.run.gaps.push_back(Gap{first, block.lost_scans});
    lost_ += block.lost_scans;
    for (Sink* s : sinks_) s->Gap(first, block.lost_scans);
  }
  return Hand(SinkBlock{block.first_scan, block.rows, block.data.data(), lost_, false});
}

Placement Acquisition::PlacementOf() const {
  if (placer_ == nullptr) return {};
  Sink* placer = placer_;
  return [placer](int64_t rows) { return placer->Place(rows); };
}

void Acquisition::StopSampling() {
  if (!sampling_) return;
  Quenlix_Stop_Samp();
  sampling_ = false;
}

// A single run with pre-trigger history, or one a sink needs whole, is read at its end; every
// other run is handed over while it goes.
bool Acquisition::ReadAtEnd() const {
  if (request_.ring) return false;
  if (run_settings_.pre_trigger_memory_code != 0) return true;
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [](const Sink* s) { return s->NeedsWholeRun(); });
}

bool Acquisition::SingleRun() {
  if (!ReadAtEnd()) return SingleRunAsItGoes();
  int64_t scans = request_.scans;
  std::function<void(int64_t)> progress;
  if (request_.progress) progress = [this](int64_t n) { request_.progress(n, 0); };
  Failure f;
  Failure cut_short;  // an interrupt that ended the run after every board took scans
  if (!AwaitSingleRun(
          boards_, request_.timeout_s, [this] { return KeepGoing(); }, progress, &f)) {
    // An interrupted run keeps what the boards took, its history and the scans every board
    // has after the trigger, as a run handed over while it goes keeps its rows.
    if (!abandoned_ || (scans = ScansTakenOnceStopped()) <= 0) return Fail(f);
    cut_short = f;
  }
  // Every word is copied once, from the library into the run's memory.
  const size_t channels = run_settings_.channels.size();
  const size_t words =
      selected_.size() * static_cast<size_t>(SingleRunMaxRows(run_settings_, scans)) * channels;
  uint16_t* memory = nullptr;
  for (Sink* s : sinks_) {
    if (memory == nullptr) memory = s->RunMemory(words);
  }
  SampleBuffer own;
  if (memory == nullptr) {
    own = SampleBuffer(words);
    memory = own.data();
  }
  if (memory == nullptr) return Fail(Failure{"allocation", -1, 0, "out of memory"});
  SingleRunLayout layout;
  if (!ReadSingleRunInto(selected_, run_settings_, scans, memory, &layout, &f)) return Fail(f);
  std::vector<const uint16_t*> pointers;
  for (size_t b = 0; b < selected_.size(); ++b) {
    pointers.push_back(memory + b * static_cast<size_t>(layout.rows) * channels);
  }
  StopSampling();
  RunDescription& run = outcome_.run;
  run.trigger_row = layout.trigger_row;
  for (Sink* s : sinks_) {
    if (!s->Start(run, &f)) return Fail(f);
  }
  const SinkBlock block{-layout.trigger_row, layout.rows, pointers.data(), 0, true};
  if (!Hand(block)) return false;
  for (Sink* s : sinks_) {
    if (!s->Whole(run, block, &f)) return Fail(f);
  }
  return cut_short.step.empty() || Fail(cut_short);
}

int64_t Acquisition::ScansTakenOnceStopped() {
  StopSampling();
  Failure ignored;
  if (!boards_.AwaitIdle(&ignored)) return 0;
  int64_t taken = request_.scans;
  for (const int id : selected_) taken = std::min(taken, boards_.ScansSoFar(id));
  return taken;
}

// A single run without history is handed over while it goes: a block per board is held, not a
// second copy of the run, and a sink with memory of its own gets the blocks copied into it.
bool Acquisition::SingleRunAsItGoes() {
  int64_t block_rows = kRunBlockRows;
  for (Sink* s : sinks_) {
    if (s->PlaceUnit() > 0) {
      block_rows = s->PlaceUnit();
      break;
    }
  }
  std::function<void(int64_t)> progress;
  if (request_.progress) progress = [this](int64_t n) { request_.progress(n, 0); };
  bool handed = true;
  Failure f;
  const bool ok = ReadSingleRunAsItGoes(
      boards_, selected_, run_settings_, request_.scans, block_rows, request_.timeout_s,
      [this] { return KeepGoing(); }, progress,
      [&](const Block& b) {
        handed = Hand(SinkBlock{b.first_scan, b.rows, b.data.data(), 0, false});
        return handed;
      },
      &f, PlacementOf());
  if (!handed) return false;  // the sink's failure
  if (!ok) return Fail(f);
  StopSampling();
  return true;
}

bool Acquisition::Drain() {
  const Placement place = PlacementOf();
  for (;;) {
    Block block;
    bool got = false;
    Failure f;
    if (!stream_->Next(&block, &got, &f, place)) return Fail(f);
    if (!got) return true;
    if (!HandRingBlock(block)) return false;
  }
}

bool Acquisition::RingRun() {
  bool ended = false;
  Failure f;
  while (!Interrupted() &&
         (request_.seconds <= 0 || SecondsSince(sampling_since_) < request_.seconds)) {
    if (!boards_.PollEvents(2, &ended, &f)) return Fail(f);
    if (!Drain()) return false;
    if (request_.progress) {
      request_.progress(outcome_.run.rows + lost_, SecondsSince(sampling_since_));
    }
  }
  // An interrupt ends the run; what the boards have is still read.
  if (!Finish() || !Drain()) return false;
  StopSampling();
  return true;
}

bool Acquisition::Step(int wait_ms, bool* got) {
  *got = false;
  if (!running_ || stream_ == nullptr || failed_) return false;
  Failure f;
  bool ended = false;
  Block block;
  if (!stream_->finished() && !boards_.PollEvents(wait_ms, &ended, &f)) return Fail(f);
  if (!stream_->Next(&block, got, &f, PlacementOf())) return Fail(f);
  return !*got || HandRingBlock(block);
}

bool Acquisition::Finish() {
  if (stream_ == nullptr || stream_->finished()) return stream_ != nullptr;
  if (Interrupted()) outcome_.end.Interrupt();
  Failure f;
  return stream_->Finish(&f) || Fail(f);
}

RunOutcome Acquisition::End(bool whole) {
  if (!running_) return outcome_;
  if (stream_ != nullptr && !stream_->finished()) {
    Failure ignored;
    stream_->Finish(&ignored);
  }
  StopSampling();
  running_ = false;
  RunOutcome& o = outcome_;
  o.ok = whole && !failed_;
  if (failed_ && !abandoned_) o.end.Fail(o.failure);
  // An interrupt that came while a failure ended the run is told after it.
  if (!o.ok && Interrupted()) o.end.Interrupt();
  o.end.Mark(o.ok, &o.run);
  for (Sink* s : sinks_) {
    Failure f;
    if (!s->End(o.run, &f) && o.ok) {
      o.ok = false;
      o.failure = f;
      o.end.Fail(f);
      o.end.Mark(false, &o.run);
    }
  }
  stream_.reset();
  sinks_.clear();
  placer_ = nullptr;
  return o;
}

void Acquisition::SettingsSent(const Settings& s) {
  settings_ = s;
  have_settings_ = true;
  fresh_ = false;  // Boards did not send them: a run of this Acquisition's own sends them
}

int32_t Acquisition::StartSent(int32_t scans, const std::string& invocation) {
  const int32_t rc = Quenlix_Start_Samp(scans);
  if (rc != QX_SUCCESS) return rc;
  ++sent_runs_;
  outcome_ = RunOutcome{};
  RunDescription& run = outcome_.run;
  run.tool = tool_;
  run.invocation = invocation;
  StampRun(&run);
  run.settings = settings_;
  run.sample_period_s = EffectivePeriodSeconds(settings_);
  for (const int id : attached_) run.boards.push_back(BoardIdentity{id, "", -1});
  return rc;
}

int32_t Acquisition::StopSent() {
  return Quenlix_Stop_Samp();
}

int32_t Acquisition::EndRing() {
  return Quenlix_Stop_Samp_Loop();
}

}  // namespace qxa
