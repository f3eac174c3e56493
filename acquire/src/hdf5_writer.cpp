// The HDF5 writer, on the HDF5 C library. Rows gather in a chunk buffer per board; whole
// chunks go to the file as they fill, the chunk being filled at each flush. Compressed chunks
// are shuffled and deflated here exactly as HDF5's own filters would (the same zlib call on
// the same bytes) and written with H5Dwrite_chunk: HDF5 makes no copy of its own for them.
#include <hdf5.h>
#include <hdf5_hl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "quenlix_hdf5.h"
#include "quenlix_output.h"

namespace qxa {

namespace {

// Why the last HDF5 call failed, as the system said it ("File too large", "No space left on
// device"), from HDF5's error stack; else HDF5's own words for the innermost failure (a guess
// such as a full disk would mislead when the cause is another). Read it before any other HDF5
// call, which clears the stack.
std::string FailureReason() {
  struct Found {
    std::string system;
    std::string innermost;
  } found;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        auto* r = static_cast<Found*>(out);
        const std::string desc = e->desc != nullptr ? e->desc : "";
        const std::string key = "error message = '";
        const size_t at = desc.find(key);
        if (r->system.empty() && at != std::string::npos) {
          const size_t end = desc.find('\'', at + key.size());
          r->system =
              desc.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
        }
        if (!desc.empty()) r->innermost = desc;
        return 0;
      },
      &found);
  if (!found.system.empty()) return found.system;
  return found.innermost.empty() ? "HDF5 gave no reason" : "HDF5: " + found.innermost;
}

using Clock = std::chrono::steady_clock;
// Rows per chunk: a single run read while it goes comes in blocks of whole chunks; a ring
// run's smaller chunks fill sooner, so readers see whole chunks often.
constexpr hsize_t kChunkRows = 16384;
constexpr hsize_t kRingChunkRows = 4096;
constexpr auto kFlushInterval = std::chrono::seconds(1);
// The status string's fixed length: rewritten in place, it needs no new space in the file,
// so it can still be written when the disk is full. NUL terminated: h5dump shows the text.
constexpr size_t kStatusBytes = 255;
// The entry of a file of one run.
constexpr const char* kRunEntry = "run";
// The name of the codes in each board's NXdata group.
constexpr const char* kSignal = "input";

// Closes an HDF5 identifier of any kind when it goes out of scope.
class Id {
 public:
  explicit Id(hid_t id = H5I_INVALID_HID) : id_(id) {}
  ~Id() { Reset(); }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  Id(Id&& other) noexcept : id_(other.id_) { other.id_ = H5I_INVALID_HID; }
  Id& operator=(Id&& other) noexcept {
    Reset();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
    return *this;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  void Reset() {
    if (id_ >= 0) H5Idec_ref(id_);
    id_ = H5I_INVALID_HID;
  }
  // Forgets the identifier without closing it (its file closed it).
  void Drop() { id_ = H5I_INVALID_HID; }

 private:
  hid_t id_;
};

// A variable-length UTF-8 string attribute: readers get a string, not bytes.
bool SetString(hid_t object, const char* name, const std::string& value) {
  Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  Id space(H5Screate(H5S_SCALAR));
  Id attribute(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  const char* text = value.c_str();
  return attribute.ok() && H5Awrite(attribute.get(), type.get(), &text) >= 0;
}

// A list of variable-length UTF-8 strings as an attribute.
bool SetStrings(hid_t object, const char* name, const std::vector<std::string>& values) {
  Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  const hsize_t n = values.size();
  Id space(H5Screate_simple(1, &n, nullptr));
  Id attribute(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  std::vector<const char*> texts;
  for (const std::string& v : values) texts.push_back(v.c_str());
  return attribute.ok() && H5Awrite(attribute.get(), type.get(), texts.data()) >= 0;
}

// Replaces the string attribute `name` of `object`.
bool ReplaceString(hid_t object, const char* name, const std::string& value) {
  return (H5Aexists(object, name) <= 0 || H5Adelete(object, name) >= 0) &&
         SetString(object, name, value);
}

template <typename T>
bool SetNumbers(hid_t object, const char* name, hid_t type, const std::vector<T>& values,
                bool list) {
  const hsize_t n = values.size();
  Id space(list ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_SCALAR));
  Id attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  return attribute.ok() && H5Awrite(attribute.get(), type, values.data()) >= 0;
}

// The description's field `name` as an attribute of the same name: strings as strings, whole
// numbers as int64, other numbers as double, true/false as uint8, lists of whole numbers as
// int64 lists (also of one), anything else as its JSON text.
bool SetField(hid_t object, const char* name, const nlohmann::ordered_json& value) {
  if (value.is_string()) return SetString(object, name, value.get<std::string>());
  if (value.is_boolean()) {
    return SetNumbers(object, name, H5T_NATIVE_UINT8,
                      std::vector<uint8_t>{static_cast<uint8_t>(value.get<bool>())}, false);
  }
  if (value.is_number_integer()) {
    return SetNumbers(object, name, H5T_NATIVE_INT64, std::vector<int64_t>{value.get<int64_t>()},
                      false);
  }
  if (value.is_number()) {
    return SetNumbers(object, name, H5T_NATIVE_DOUBLE, std::vector<double>{value.get<double>()},
                      false);
  }
  if (value.is_array() && !value.empty() &&
      std::all_of(value.begin(), value.end(),
                  [](const auto& e) { return e.is_number_integer(); })) {
    return SetNumbers(object, name, H5T_NATIVE_INT64, value.get<std::vector<int64_t>>(), true);
  }
  return SetString(object, name, DumpJson(value));
}

// Fields of the description written on the file, on every board's data set, and from the
// board's own entry on its data set.
constexpr const char* kFileFields[] = {"tool",      "invocation",      "start_time_utc",
                                       "host_name", "library_version", "ring",
                                       "settings",  "boards"};
constexpr const char* kBoardFields[] = {"channels",
                                        "sample_period_s",
                                        "first_row_time_s",
                                        "trigger_row",
                                        "range",
                                        "range_volts",
                                        "input_mode",
                                        "code",
                                        "scale",
                                        "offset",
                                        "units"};
constexpr const char* kIdentityFields[] = {"id", "serial", "firmware"};

// A fixed-length string type of kStatusBytes, NUL terminated.
Id StatusType() {
  Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type.get(), kStatusBytes);
  H5Tset_strpad(type.get(), H5T_STR_NULLTERM);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

bool WriteStatus(hid_t dataset, const std::string& text) {
  std::string value = text.substr(0, kStatusBytes - 1);
  // Never a character cut in half.
  if (text.size() > kStatusBytes - 1) {
    while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0xC0) == 0x80) {
      value.pop_back();
    }
    if (!value.empty() && static_cast<unsigned char>(value.back()) >= 0xC0) value.pop_back();
  }
  value.resize(kStatusBytes, '\0');
  Id type = StatusType();
  return H5Dwrite(dataset, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, value.data()) >= 0;
}

// The group's "channel" axis: the channel numbers as a netCDF dimension scale. An invalid Id on
// a failure.
Id ChannelAxis(hid_t group, const std::vector<int64_t>& numbers) {
  const hsize_t count = numbers.size();
  Id space(H5Screate_simple(1, &count, nullptr));
  Id channel(H5Dcreate2(group, "channel", H5T_STD_I64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT,
                        H5P_DEFAULT));
  if (!channel.ok() ||
      H5Dwrite(channel.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, numbers.data()) <
          0 ||
      !SetString(channel.get(), "long_name", "channel") ||
      H5DSset_scale(channel.get(), "channel") < 0) {
    return Id();
  }
  return channel;
}

// HDF5's shuffle filter for 2-byte elements: every element's low byte, then every high byte,
// of the words src[0], src[stride], src[2 x stride] ... (a channel of rows, or every word).
// Words from `valid` to `words` are the chunk's fill (0), as in a chunk HDF5 fills in part.
void Shuffle(const uint16_t* src, size_t stride, size_t valid, size_t words, unsigned char* out) {
  unsigned char* low = out;
  unsigned char* high = out + words;
  for (size_t i = 0; i < valid; ++i) {
    const uint16_t word = src[i * stride];
    low[i] = static_cast<unsigned char>(word & 0xFF);
    high[i] = static_cast<unsigned char>(word >> 8);
  }
  std::memset(low + valid, 0, words - valid);
  std::memset(high + valid, 0, words - valid);
}

}  // namespace

void Hdf5SkipCleanupAtExit() {
  H5dont_atexit();
}

struct Hdf5Writer::Impl {
  OutputLock lock;  // held from before the file is created until it is closed
  Id file;
  Id group;  // where the run is, when not at the file's root (Open)
  std::vector<Id> datasets;
  // Per board its time axis: seconds from the trigger of every row (none in a group of an
  // older format, which goes on without them).
  std::vector<Id> times;
  Id gaps;
  Id complete;
  Id status;
  hsize_t channels = 0;
  hsize_t chunk_rows = 0;
  // Channels per chunk: 1 (a chunk holds one channel's rows, which a reader of one channel
  // over time reads alone), or every channel in groups of format 2.
  hsize_t chunk_channels = 1;
  std::vector<uint16_t> column;  // one channel's rows of an uncompressed chunk
  int level = 0;                 // deflate level, 0: neither shuffle nor deflate
  bool compressed = false;
  bool ring = false;            // flushed at most once a second; single runs when chunks fill
  bool held = false;            // flushed only when asked (HoldFlushes)
  hsize_t rows = 0;             // rows of every board appended
  hsize_t whole = 0;            // rows of the whole chunks written, the first `whole` rows
  hsize_t pending_in_file = 0;  // rows after `whole` written at a flush (the chunk in part)
  hsize_t extent = 0;           // the data sets' extent
  hsize_t rows_flushed = 0;     // rows of every board in the file as of the last good flush
  hsize_t gap_count = 0;
  hsize_t gaps_flushed = 0;
  bool dirty = false;        // written to since the last flush
  std::string failure;       // the error of a failed write; nothing is written after it
  std::string zlib_failure;  // why deflating a chunk failed, when it did
  Clock::time_point last_flush = Clock::now();
  Clock::time_point last_pending;  // the chunk in part last written (never: the first at once)
  // Per board: the rows after `whole` (rows - whole of them, fewer than a chunk), with room
  // behind them for rows placed and not yet appended.
  std::vector<std::vector<uint16_t>> pending;
  hsize_t placed = 0;                   // rows placed behind the pending rows and not yet appended
  std::vector<unsigned char> shuffled;  // a chunk shuffled
  std::vector<unsigned char> deflated;  // and deflated
  int64_t trigger_row = 0;
  double period = 0;
  // (row, lost): from `row` on, `lost` scans in all are missing before each row; row r is
  // then scan r + lost, (r + lost - trigger_row) x period seconds from the trigger.
  std::vector<std::pair<hsize_t, int64_t>> lost_from;
  hsize_t timed_rows = 0;  // rows of the time axes written

  // A zeroed chunk buffer for each of `boards` boards, each made on its own: copies of one
  // would copy a chunk of zeros per board.
  void MakePending(size_t boards) {
    pending.clear();
    pending.resize(boards);
    for (std::vector<uint16_t>& p : pending) p.resize(chunk_rows * channels);
  }

  // Writes the chunks at row `first` of board b's data set whole, from `chunk` (the first of
  // chunk_rows rows of every channel) with H5Dwrite_chunk: HDF5 copies nothing (H5Dwrite
  // would copy every row into a chunk buffer of its own first). Rows from `valid` on are
  // beyond the data set's extent: fill (0) in a compressed chunk, which is shuffled and
  // deflated here; an uncompressed chunk holds them as `chunk` does (Flush blanks them).
  bool WriteChunk(size_t b, hsize_t first, const uint16_t* chunk, hsize_t valid) {
    const hid_t d = datasets[b].get();
    const size_t words = chunk_rows * chunk_channels;
    for (hsize_t c = 0; c < channels; c += chunk_channels) {
      const hsize_t offset[2] = {first, c};
      const uint16_t* from = chunk + c;
      if (!compressed) {
        if (chunk_channels == channels) {
          if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, words * 2, chunk) < 0) return false;
          continue;
        }
        column.resize(chunk_rows);
        for (hsize_t r = 0; r < chunk_rows; ++r) column[r] = from[r * channels];
        if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, words * 2, column.data()) < 0) return false;
        continue;
      }
      if (chunk_channels == channels) {
        Shuffle(chunk, 1, valid * channels, words, shuffled.data());
      } else {
        Shuffle(from, channels, valid, words, shuffled.data());
      }
      uLongf size = deflated.size();
      const int rc = compress2(deflated.data(), &size, shuffled.data(), words * 2, level);
      if (rc != Z_OK) {
        zlib_failure = std::string("deflate failed: ") + zError(rc);
        return false;
      }
      if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, size, deflated.data()) < 0) return false;
    }
    return true;
  }

  bool SetExtent(hsize_t n) {
    const hsize_t size[2] = {n, channels};
    for (Id& d : datasets) {
      if (H5Dset_extent(d.get(), size) < 0) return false;
    }
    extent = n;
    dirty = true;
    return SetTimes(n);
  }

  // The time axes cut or extended to `n` rows, the times of rows new to them written.
  bool SetTimes(hsize_t n) {
    if (times.empty()) return true;
    std::vector<double> seconds;
    if (n > timed_rows) {
      seconds.resize(n - timed_rows);
      size_t at = 0;
      for (hsize_t r = timed_rows; r < n; ++r) {
        while (at + 1 < lost_from.size() && lost_from[at + 1].first <= r) ++at;
        const int64_t lost =
            lost_from.empty() || lost_from[at].first > r ? 0 : lost_from[at].second;
        seconds[r - timed_rows] =
            static_cast<double>(static_cast<int64_t>(r) + lost - trigger_row) * period;
      }
    }
    for (Id& t : times) {
      if (H5Dset_extent(t.get(), &n) < 0) return false;
      if (seconds.empty()) continue;
      const hsize_t count = seconds.size();
      Id memory(H5Screate_simple(1, &count, nullptr));
      Id space(H5Dget_space(t.get()));
      if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &timed_rows, nullptr, &count, nullptr) <
              0 ||
          H5Dwrite(t.get(), H5T_NATIVE_DOUBLE, memory.get(), space.get(), H5P_DEFAULT,
                   seconds.data()) < 0) {
        return false;
      }
    }
    timed_rows = n;
    return true;
  }

  // Counts `lost` scans missing before row `row` (the next one) in the time axes.
  void Lose(hsize_t row, int64_t lost) {
    const int64_t before = lost_from.empty() ? 0 : lost_from.back().second;
    if (!lost_from.empty() && lost_from.back().first == row) {
      lost_from.back().second += lost;
    } else {
      lost_from.emplace_back(row, before + lost);
    }
  }

  // Closes the data sets and the file and lets other writers have it.
  // Notes the file as open in this process (a writer of another group in it then keeps its
  // SWMR mark), and as closed.
  void Opened(const struct stat& info);
  void Closed();
  std::optional<std::pair<dev_t, ino_t>> open_file;

  void CloseAll() {
    Closed();
    datasets.clear();
    times.clear();
    gaps.Reset();
    complete.Reset();
    status.Reset();
    group.Reset();
    file.Reset();
    lock.Release();
  }

  // Writes the layout of `run` in the entry `where`, the group `entry` of the file `f`.
  bool Layout(hid_t f, hid_t where, const std::string& entry, const RunDescription& run,
              int compression);
  // Opens the layout of `run` that `where` holds, cut back to `keep_rows` rows and `keep_gaps`
  // gaps when they are not negative, and takes its last chunk in part back into the buffers.
  bool Reopen(hid_t where, const RunDescription& run, int64_t keep_rows, int64_t keep_gaps,
              std::string* error);
};

Hdf5Writer::Hdf5Writer() : impl_(std::make_unique<Impl>()) {
  // Failures are reported through the return values, not printed by the library.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Hdf5Writer::~Hdf5Writer() {
  std::string ignored;
  if (impl_->file.ok()) FinishIncomplete("the writer was closed before the run finished", &ignored);
}

bool Hdf5Writer::Create(const std::string& path, const RunDescription& run, int compression,
                        std::string* error) {
  return Start(path, "", false, run, compression, -1, -1, error);
}

bool Hdf5Writer::Open(const std::string& path, const std::string& group, const RunDescription& run,
                      int compression, int64_t keep_rows, int64_t keep_gaps, std::string* error,
                      const OutputLock* held) {
  if (group.empty() || group == "." || group.find('/') != std::string::npos) {
    *error = "a group must be a plain name without '/', not \"" + group + "\"";
    return false;
  }
  return Start(path, group, true, run, compression, keep_rows, keep_gaps, error, held);
}

bool Hdf5Writer::Impl::Layout(hid_t f, hid_t where, const std::string& entry,
                              const RunDescription& run, int compression) {
  nlohmann::ordered_json described;
  if (run.start_time_utc.empty()) {
    RunDescription stamped = run;
    StampRun(&stamped);
    described = ToJson(stamped);
  } else {
    described = ToJson(run);
  }
  trigger_row = run.trigger_row;
  period = run.sample_period_s;
  const Scaling scaling = run.scaling();
  // NeXus: the file's default is the newest entry, the entry's its first board's plot.
  bool ok = (H5Aexists(f, "format") > 0 || SetString(f, "format", kHdf5Format)) &&
            (H5Aexists(f, "NX_class") > 0 || SetString(f, "NX_class", "NXroot")) &&
            ReplaceString(f, "default", entry) && SetString(where, "format", kHdf5Format) &&
            SetString(where, "NX_class", "NXentry");
  if (ok && !run.boards.empty()) {
    ok = SetString(where, "default", "board_" + std::to_string(run.boards[0].id));
  }
  for (const char* field : kFileFields) ok = ok && SetField(where, field, described[field]);
  const hsize_t start[2] = {0, channels};
  const hsize_t unlimited[2] = {H5S_UNLIMITED, channels};
  chunk_channels = 1;
  const hsize_t chunk[2] = {chunk_rows, chunk_channels};
  const hsize_t no_rows = 0;
  const hsize_t any_rows = H5S_UNLIMITED;
  std::vector<int64_t> channel_numbers;
  for (int c : run.settings.channels) channel_numbers.push_back(c);
  for (size_t b = 0; ok && b < run.boards.size(); ++b) {
    const std::string name = "board_" + std::to_string(run.boards[b].id);
    Id board(H5Gcreate2(where, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    const hid_t g = board.get();
    ok = board.ok() && SetString(g, "NX_class", "NXdata") && SetString(g, "signal", kSignal) &&
         SetStrings(g, "axes", {"time", "channel"}) &&
         SetNumbers(g, "time_indices", H5T_NATIVE_INT64, std::vector<int64_t>{0}, false) &&
         SetNumbers(g, "channel_indices", H5T_NATIVE_INT64, std::vector<int64_t>{1}, false);
    Id space(H5Screate_simple(2, start, unlimited));
    Id create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(create.get(), 2, chunk);
    if (compression > 0) {
      H5Pset_shuffle(create.get());
      H5Pset_deflate(create.get(), static_cast<unsigned>(compression));
    }
    // The writer keeps its chunks itself: no chunk cache.
    Id dataset_access(H5Pcreate(H5P_DATASET_ACCESS));
    H5Pset_chunk_cache(dataset_access.get(), 0, 0, 1.0);
    // Two's complement codes are signed: CF readers decode them as such.
    Id dataset(ok ? H5Dcreate2(g, kSignal, scaling.twos_complement ? H5T_STD_I16LE : H5T_STD_U16LE,
                               space.get(), H5P_DEFAULT, create.get(), dataset_access.get())
                  : H5I_INVALID_HID);
    const hid_t d = dataset.get();
    ok = dataset.ok();
    for (const char* field : kBoardFields) ok = ok && SetField(d, field, described[field]);
    for (const char* field : kIdentityFields) {
      ok = ok && SetField(d, field, described["boards"][b][field]);
    }
    // volts = code x scale_factor + add_offset, as CF readers decode it (float64 both).
    ok = ok &&
         SetNumbers(d, "scale_factor", H5T_NATIVE_DOUBLE, std::vector<double>{scaling.scale},
                    false) &&
         SetNumbers(d, "add_offset", H5T_NATIVE_DOUBLE, std::vector<double>{scaling.AddOffset()},
                    false) &&
         SetString(d, "long_name", name + " input");
    // The axes, as netCDF dimension scales. The boards share one time axis: the first board's,
    // linked into the others' groups.
    if (ok && b > 0) {
      const std::string first = "board_" + std::to_string(run.boards[0].id) + "/time";
      ok = H5Lcreate_hard(where, first.c_str(), g, "time", H5P_DEFAULT, H5P_DEFAULT) >= 0;
      Id time(ok ? H5Dopen2(g, "time", H5P_DEFAULT) : H5I_INVALID_HID);
      Id channel = ok ? ChannelAxis(g, channel_numbers) : Id();
      ok = ok && time.ok() && channel.ok() && H5DSattach_scale(d, time.get(), 0) >= 0 &&
           H5DSattach_scale(d, channel.get(), 1) >= 0;
      datasets.push_back(std::move(dataset));
      continue;
    }
    Id time_space(H5Screate_simple(1, &no_rows, &any_rows));
    Id time_create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(time_create.get(), 1, &chunk_rows);
    if (compression > 0) {
      H5Pset_shuffle(time_create.get());
      H5Pset_deflate(time_create.get(), static_cast<unsigned>(compression));
    }
    Id time(ok ? H5Dcreate2(g, "time", H5T_IEEE_F64LE, time_space.get(), H5P_DEFAULT,
                            time_create.get(), H5P_DEFAULT)
               : H5I_INVALID_HID);
    Id channel = ok ? ChannelAxis(g, channel_numbers) : Id();
    ok = ok && time.ok() && channel.ok() && SetString(time.get(), "units", "s") &&
         SetString(time.get(), "long_name", "time from trigger") &&
         H5DSset_scale(time.get(), "time") >= 0 && H5DSattach_scale(d, time.get(), 0) >= 0 &&
         H5DSattach_scale(d, channel.get(), 1) >= 0;
    datasets.push_back(std::move(dataset));
    times.push_back(std::move(time));
  }
  if (!ok) return false;
  const hsize_t none[2] = {0, 2};
  const hsize_t grow[2] = {H5S_UNLIMITED, 2};
  const hsize_t gap_chunk[2] = {256, 2};
  Id space(H5Screate_simple(2, none, grow));
  Id create(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_chunk(create.get(), 2, gap_chunk);
  gaps = Id(H5Dcreate2(where, "gaps", H5T_STD_I64LE, space.get(), H5P_DEFAULT, create.get(),
                       H5P_DEFAULT));
  Id scalar(H5Screate(H5S_SCALAR));
  complete = Id(H5Dcreate2(where, "complete", H5T_STD_U8LE, scalar.get(), H5P_DEFAULT, H5P_DEFAULT,
                           H5P_DEFAULT));
  Id status_type = StatusType();
  status = Id(H5Dcreate2(where, "status", status_type.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT,
                         H5P_DEFAULT));
  return gaps.ok() && complete.ok() && status.ok();
}

bool Hdf5Writer::Impl::Reopen(hid_t where, const RunDescription& run, int64_t keep_rows,
                              int64_t keep_gaps, std::string* error) {
  hsize_t have = 0;
  trigger_row = run.trigger_row;
  period = run.sample_period_s;
  for (size_t b = 0; b < run.boards.size(); ++b) {
    const std::string board = "board_" + std::to_string(run.boards[b].id);
    std::string name = board;
    Id dataset_access(H5Pcreate(H5P_DATASET_ACCESS));
    H5Pset_chunk_cache(dataset_access.get(), 0, 0, 1.0);
    // A board's NXdata group with its codes and time axis, or (a group of format 2) its codes.
    const bool grouped = H5Lexists(where, name.c_str(), H5P_DEFAULT) > 0 &&
                         H5Lexists(where, (name + "/" + kSignal).c_str(), H5P_DEFAULT) > 0;
    if (grouped) {
      // The boards' groups link to one time axis: the first's.
      if (H5Lexists(where, (name + "/time").c_str(), H5P_DEFAULT) <= 0 ||
          (b > 0 && times.empty())) {
        *error = "the group's " + name + " has no time axis";
        return false;
      }
      if (b == 0) times.push_back(Id(H5Dopen2(where, (name + "/time").c_str(), H5P_DEFAULT)));
      name += std::string("/") + kSignal;
    } else if (!times.empty()) {
      *error = "the group's " + name + " is not laid out as its other boards";
      return false;
    }
    Id dataset(H5Lexists(where, name.c_str(), H5P_DEFAULT) > 0
                   ? H5Dopen2(where, name.c_str(), dataset_access.get())
                   : H5I_INVALID_HID);
    hsize_t dims[2] = {0, 0};
    Id space(dataset.ok() ? H5Dget_space(dataset.get()) : H5I_INVALID_HID);
    if (!space.ok() || H5Sget_simple_extent_ndims(space.get()) != 2 ||
        H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0 || dims[1] != channels) {
      *error =
          "the group has no data set " + board + " of " + std::to_string(channels) + " channels";
      return false;
    }
    // The chunks and filters are the data set's: rows go on in the form the group has.
    Id create(H5Dget_create_plist(dataset.get()));
    hsize_t chunk[2] = {0, 0};
    bool shuffle = false;
    int deflate = 0;
    const int filters = H5Pget_nfilters(create.get());
    for (int i = 0; i < filters; ++i) {
      unsigned flags = 0;
      size_t count = 1;
      unsigned values[1] = {0};
      const H5Z_filter_t filter = H5Pget_filter2(create.get(), static_cast<unsigned>(i), &flags,
                                                 &count, values, 0, nullptr, nullptr);
      if (filter == H5Z_FILTER_SHUFFLE) shuffle = true;
      if (filter == H5Z_FILTER_DEFLATE) deflate = count > 0 ? static_cast<int>(values[0]) : 6;
    }
    if (H5Pget_chunk(create.get(), 2, chunk) != 2 || (chunk[1] != channels && chunk[1] != 1) ||
        (b > 0 && chunk[1] != chunk_channels) || filters != (deflate > 0 ? 2 : 0) ||
        (deflate > 0 && !shuffle)) {
      *error = "the data set " + board + " is not in the writer's chunks and filters";
      return false;
    }
    chunk_rows = chunk[0];
    chunk_channels = chunk[1];
    level = deflate;
    compressed = deflate > 0;
    have = b == 0 ? dims[0] : std::min(have, dims[0]);
    datasets.push_back(std::move(dataset));
  }
  gaps = Id(H5Lexists(where, "gaps", H5P_DEFAULT) > 0 ? H5Dopen2(where, "gaps", H5P_DEFAULT)
                                                      : H5I_INVALID_HID);
  complete =
      Id(H5Lexists(where, "complete", H5P_DEFAULT) > 0 ? H5Dopen2(where, "complete", H5P_DEFAULT)
                                                       : H5I_INVALID_HID);
  status = Id(H5Lexists(where, "status", H5P_DEFAULT) > 0 ? H5Dopen2(where, "status", H5P_DEFAULT)
                                                          : H5I_INVALID_HID);
  hsize_t gap_dims[2] = {0, 0};
  Id gap_space(gaps.ok() ? H5Dget_space(gaps.get()) : H5I_INVALID_HID);
  if (!complete.ok() || !status.ok() || !gap_space.ok() ||
      H5Sget_simple_extent_dims(gap_space.get(), gap_dims, nullptr) != 2) {
    *error = "the group has no gaps, complete or status";
    return false;
  }
  const hsize_t keep = keep_rows >= 0 ? std::min(have, static_cast<hsize_t>(keep_rows)) : have;
  gap_count = keep_gaps >= 0 ? std::min(gap_dims[0], static_cast<hsize_t>(keep_gaps)) : gap_dims[0];
  const hsize_t gap_size[2] = {gap_count, 2};
  // The time axes go on from the kept gaps.
  std::vector<int64_t> kept_gaps(gap_count * 2);
  bool ok = true;
  if (gap_count > 0) {
    const hsize_t offset[2] = {0, 0};
    Id memory(H5Screate_simple(2, gap_size, nullptr));
    Id space(H5Dget_space(gaps.get()));
    ok =
        H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, gap_size, nullptr) >= 0 &&
        H5Dread(gaps.get(), H5T_NATIVE_INT64, memory.get(), space.get(), H5P_DEFAULT,
                kept_gaps.data()) >= 0;
  }
  int64_t lost = 0;
  for (hsize_t g = 0; g < gap_count; ++g) {
    Lose(static_cast<hsize_t>(std::max<int64_t>(0, kept_gaps[2 * g] - lost)), kept_gaps[2 * g + 1]);
    lost += kept_gaps[2 * g + 1];
  }
  if (!times.empty()) {
    hsize_t timed = 0;
    Id time_space(H5Dget_space(times[0].get()));
    H5Sget_simple_extent_dims(time_space.get(), &timed, nullptr);
    timed_rows = std::min(timed, keep);
  }
  ok = ok && SetExtent(keep) && H5Dset_extent(gaps.get(), gap_size) >= 0;
  // The last chunk in part goes back into the buffers, to be filled and written whole again.
  rows = keep;
  whole = keep - keep % chunk_rows;
  pending_in_file = keep - whole;
  MakePending(datasets.size());
  const hsize_t held = rows - whole;
  for (size_t b = 0; ok && held > 0 && b < datasets.size(); ++b) {
    const hsize_t offset[2] = {whole, 0};
    const hsize_t count[2] = {held, channels};
    Id memory(H5Screate_simple(2, count, nullptr));
    Id space(H5Dget_space(datasets[b].get()));
    // Read as stored (signed or not): the words go back to the file as they are.
    Id type(H5Dget_type(datasets[b].get()));
    ok = H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr) >= 0 &&
         H5Dread(datasets[b].get(), type.get(), memory.get(), space.get(), H5P_DEFAULT,
                 pending[b].data()) >= 0;
  }
  rows_flushed = rows;
  gaps_flushed = gap_count;
  if (!ok) *error = "reading the group's last rows failed (" + FailureReason() + ")";
  return ok;
}

namespace {

// The files writers of this process have open, by device and inode, and how many writers each:
// HDF5 shares one file between them.
std::mutex open_files_mutex;
std::map<std::pair<dev_t, ino_t>, int> open_files;

bool OpenInThisProcess(const struct stat& info) {
  const std::lock_guard lock(open_files_mutex);
  return open_files.count({info.st_dev, info.st_ino}) > 0;
}

}  // namespace

void Hdf5Writer::Impl::Opened(const struct stat& info) {
  const std::lock_guard lock(open_files_mutex);
  open_file = {info.st_dev, info.st_ino};
  ++open_files[*open_file];
}

void Hdf5Writer::Impl::Closed() {
  if (!open_file) return;
  const std::lock_guard lock(open_files_mutex);
  if (--open_files[*open_file] <= 0) open_files.erase(*open_file);
  open_file.reset();
}

bool Hdf5Writer::Start(const std::string& path, const std::string& group, bool reopen,
                       const RunDescription& run, int compression, int64_t keep_rows,
                       int64_t keep_gaps, std::string* error, const OutputLock* held) {
  Impl& w = *impl_;
  if (w.file.ok() || !w.failure.empty()) {
    *error = "this writer already wrote a file";
    return false;
  }
  const Settings& s = run.settings;
  w.channels = s.channels.size();
  w.chunk_rows = s.ring ? kRingChunkRows : kChunkRows;
  w.level = compression;
  w.compressed = compression > 0;
  w.ring = s.ring;
  // Locked before HDF5 truncates it: a second run never destroys the first one's file. A file
  // to go on with is never truncated.
  if (held != nullptr && held->fd() >= 0 && held->path() == path) {
    if (!w.lock.Share(*held, error)) return false;
  } else if (!w.lock.Acquire(path, error, !reopen)) {
    return false;
  }
  struct stat info {};
  const bool fresh = !reopen || (fstat(w.lock.fd(), &info) == 0 && info.st_size == 0);
  Id access(H5Pcreate(H5P_FILE_ACCESS));
  // Closing the file closes everything in it, also after a failed write.
  H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  // Readers while writing, and after a kill, need the newest file format.
  H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  if (fresh) {
    w.file = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()));
  } else {
    // A writer killed with the file open left HDF5's mark "open for writing" in it (what
    // h5clear -s clears, through the same property). The lock says no writer has it now.
    // Not when another writer of this process has it open (several runs in one file): HDF5
    // shares that file, and clearing would take its readers' SWMR mark away.
    hbool_t clear = !OpenInThisProcess(info);
    H5Pset(access.get(), "clear_status_flags", &clear);
    w.file = Id(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.get()));
  }
  if (!w.file.ok()) {
    *error = fresh ? "cannot create " + path + " (is its folder there and writable?)"
                   : "cannot open " + path + " (is it an HDF5 file?)";
    w.lock.Release();
    return false;
  }
  struct stat opened {};
  if (fstat(w.lock.fd(), &opened) == 0) w.Opened(opened);
  const hid_t f = w.file.get();
  // Writing while others read (SWMR) needs the newest format's superblock (version 3), which
  // HDF5 writes only when asked for it: files of most other programs have an older one.
  H5F_info2_t file_info{};
  if (!fresh && H5Fget_info2(f, &file_info) >= 0 && file_info.super.version < 3) {
    *error = path + " is in an older HDF5 file format (superblock version " +
             std::to_string(file_info.super.version) +
             ", as a program that does not ask for the newest format writes it): going on in "
             "it needs version 3, for readers while it is written. Write into a new file, or "
             "make a copy in the newest format with h5repack -L";
    w.CloseAll();
    return false;
  }
  // The run is an entry: the file's only one, or a group of a file of several.
  const std::string entry = group.empty() ? kRunEntry : group;
  const bool existing = !group.empty() && H5Lexists(f, group.c_str(), H5P_DEFAULT) > 0;
  w.group = Id(existing ? H5Gopen2(f, entry.c_str(), H5P_DEFAULT)
                        : H5Gcreate2(f, entry.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  const hid_t where = w.group.get();
  std::string why;
  bool ok = where >= 0;
  if (ok && existing) {
    ok = w.Reopen(where, run, keep_rows, keep_gaps, &why);
  } else if (ok) {
    ok = w.Layout(f, where, entry, run, compression);
    w.MakePending(run.boards.size());
  }
  if (ok) {
    const uint8_t no = 0;
    ok = H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &no) >= 0 &&
         WriteStatus(w.status.get(), "writing");
  }
  // Starting SWMR writing flushes the layout: from here on the file opens.
  // (A file another writer of this process opened is in that mode already.)
  unsigned intent = 0;
  if (ok && !(H5Fget_intent(f, &intent) >= 0 && (intent & H5F_ACC_SWMR_WRITE) != 0)) {
    ok = H5Fstart_swmr_write(f) >= 0;
  }
  if (!ok) {
    const std::string reason = why.empty() ? FailureReason() : why;
    w.CloseAll();
    *error = (existing ? "going on with " + group + " in " : "writing the layout of ") + path +
             " failed (" + reason + ")";
    return false;
  }
  if (w.compressed) {
    w.shuffled.resize(w.chunk_rows * w.channels * 2);
    w.deflated.resize(compressBound(static_cast<uLong>(w.shuffled.size())));
  }
  w.last_flush = Clock::now();
  return true;
}

int64_t Hdf5Writer::rows() const {
  return static_cast<int64_t>(impl_->rows);
}

int64_t Hdf5Writer::gaps() const {
  return static_cast<int64_t>(impl_->gap_count);
}

bool Hdf5Writer::SetNote(const std::string& name, const std::string& text, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  const hid_t where = w.group.ok() ? w.group.get() : w.file.get();
  if ((H5Aexists(where, name.c_str()) > 0 && H5Adelete(where, name.c_str()) < 0) ||
      !SetString(where, name.c_str(), text)) {
    return Fail("writing the attribute " + name + " failed", error);
  }
  w.dirty = true;
  return true;
}

int64_t Hdf5Writer::chunk_rows() const {
  return static_cast<int64_t>(impl_->chunk_rows);
}

std::vector<uint16_t*> Hdf5Writer::Place(int64_t rows) {
  Impl& w = *impl_;
  if (w.pending.empty() || rows < 0) return {};
  const hsize_t held = w.rows - w.whole;
  const size_t words = (held + static_cast<hsize_t>(rows)) * w.channels;
  std::vector<uint16_t*> room;
  for (std::vector<uint16_t>& p : w.pending) {
    if (p.size() < words) p.resize(words);
    room.push_back(p.data() + held * w.channels);
  }
  w.placed = static_cast<hsize_t>(rows);
  return room;
}

bool Hdf5Writer::Append(const uint16_t* const* boards, int64_t rows, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  w.placed = 0;
  if (rows <= 0) return true;
  const hsize_t n = static_cast<hsize_t>(rows);
  const hsize_t c = w.channels;
  const hsize_t chunk = w.chunk_rows;
  const hsize_t held = w.rows - w.whole;
  const hsize_t filled = (held + n) / chunk;  // chunks this call fills
  const hsize_t left = held + n - filled * chunk;
  // The data sets are extended before rows reach the file; a failure cuts them back.
  if (filled > 0 && w.extent < w.whole + filled * chunk && !w.SetExtent(w.whole + filled * chunk)) {
    return Fail("extending the data set failed", error);
  }
  for (size_t b = 0; b < w.datasets.size(); ++b) {
    std::vector<uint16_t>& pending = w.pending[b];
    const uint16_t* const from = boards[b];
    hsize_t at = w.whole;  // the row of the next chunk to write
    bool ok = true;
    if (from == pending.data() + held * c) {
      // Placed: every row of the chunks being filled is in the buffer.
      for (hsize_t k = 0; ok && k < filled; ++k, at += chunk) {
        ok = w.WriteChunk(b, at, pending.data() + k * chunk * c, chunk);
      }
      // The rows past the last chunk filled start the next one.
      if (ok && filled > 0 && left > 0) {
        std::memmove(pending.data(), pending.data() + filled * chunk * c, left * c * 2);
      }
    } else {
      hsize_t used = 0;
      if (held > 0) {
        used = std::min(n, chunk - held);
        std::memcpy(pending.data() + held * c, from, used * c * 2);
        if (held + used == chunk) {
          ok = w.WriteChunk(b, at, pending.data(), chunk);
          at += chunk;
        }
      }
      // Whole chunks of the caller's memory go to the file from there.
      for (; ok && n - used >= chunk; used += chunk, at += chunk) {
        ok = w.WriteChunk(b, at, from + used * c, chunk);
      }
      if (ok && used < n) std::memcpy(pending.data(), from + used * c, (n - used) * c * 2);
    }
    if (!ok) return Fail("writing the samples failed", error);
  }
  if (filled > 0) {
    w.whole += filled * chunk;
    w.pending_in_file = 0;
    w.dirty = true;
  }
  w.rows += n;
  return FlushIfDue(error);
}

bool Hdf5Writer::AddGap(int64_t first, int64_t lost, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  if (first < 0 || lost <= 0) {
    *error = "a gap needs a first scan >= 0 and lost scans > 0, not " + std::to_string(first) +
             " and " + std::to_string(lost);
    return false;
  }
  const hsize_t size[2] = {w.gap_count + 1, 2};
  const hsize_t offset[2] = {w.gap_count, 0};
  const hsize_t count[2] = {1, 2};
  const int64_t row[2] = {first, lost};
  Id memory(H5Screate_simple(2, count, nullptr));
  if (H5Dset_extent(w.gaps.get(), size) < 0) return Fail("recording a gap failed", error);
  Id space(H5Dget_space(w.gaps.get()));
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr);
  if (H5Dwrite(w.gaps.get(), H5T_NATIVE_INT64, memory.get(), space.get(), H5P_DEFAULT, row) < 0) {
    return Fail("recording a gap failed", error);
  }
  ++w.gap_count;
  w.Lose(w.rows, lost);
  w.dirty = true;
  // A gap is there for readers at once.
  w.last_flush = Clock::time_point{};
  return FlushIfDue(error);
}

bool Hdf5Writer::FlushIfDue(std::string* error) {
  Impl& w = *impl_;
  if (w.held) return true;
  const auto now = Clock::now();
  // A ring run is flushed at most once a second: its chunks in part would be written again and
  // again.
  if (w.ring) return now - w.last_flush < kFlushInterval || Flush(true, error);
  // A single run's whole chunks are flushed as they are written, which keeps them after a
  // failure or a kill. The chunk in part is written whole each time: at most once a second,
  // the first at once (a reader sees the run begin).
  return Flush(now - w.last_pending >= kFlushInterval, error);
}

bool Hdf5Writer::Flush(bool pending, std::string* error) {
  Impl& w = *impl_;
  const hsize_t held = w.rows - w.whole;
  const bool write = pending && held > w.pending_in_file;
  const hsize_t in_file = w.whole + (write ? held : w.pending_in_file);
  if (in_file > w.extent && !w.SetExtent(in_file)) {
    return Fail("extending the data set failed", error);
  }
  if (write) {
    // An uncompressed chunk in part is written as its buffer holds it: past its rows (and rows
    // placed behind them, not to be lost), fill.
    const hsize_t kept = std::min(w.chunk_rows, held + w.placed);
    for (size_t b = 0; b < w.datasets.size(); ++b) {
      uint16_t* const chunk = w.pending[b].data();
      if (!w.compressed) {
        std::memset(chunk + kept * w.channels, 0, (w.chunk_rows - kept) * w.channels * 2);
      }
      if (!w.WriteChunk(b, w.whole, chunk, held)) {
        return Fail("writing the samples failed", error);
      }
    }
    w.pending_in_file = held;
    w.last_pending = Clock::now();
    w.dirty = true;
  }
  w.last_flush = Clock::now();
  if (w.dirty && H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) < 0) {
    return Fail("flushing the file failed", error);
  }
  w.dirty = false;
  w.rows_flushed = in_file;
  w.gaps_flushed = w.gap_count;
  return true;
}

bool Hdf5Writer::Fail(const std::string& what, std::string* error) {
  Impl& w = *impl_;
  const std::string reason = w.zlib_failure.empty() ? FailureReason() : w.zlib_failure;
  // Rows past the last good flush may be missing from the file (their chunks not written) or
  // half there: the data sets are cut back to the rows known to be in it, so that no reader
  // takes unwritten rows for samples. A compressed chunk rewritten since that flush may have
  // moved to space that was never written: then its rows go too.
  hsize_t keep = w.rows_flushed;
  if (w.compressed && w.rows > keep) keep -= keep % w.chunk_rows;
  const hsize_t size[2] = {keep, w.channels};
  for (Id& d : w.datasets) H5Dset_extent(d.get(), size);
  for (Id& t : w.times) H5Dset_extent(t.get(), &keep);
  const hsize_t gap_size[2] = {w.gaps_flushed, 2};
  H5Dset_extent(w.gaps.get(), gap_size);
  w.failure = what + " after " + std::to_string(keep) + " rows (" + reason + ")";
  // Rewritten in place: these need no new space. Closing writes the cut-back extents.
  WriteStatus(w.status.get(), "write failed: " + w.failure);
  w.CloseAll();
  *error = w.failure;
  return false;
}

bool Hdf5Writer::Close(bool complete, const std::string& status, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty()) {
    *error = w.failure;
    return false;
  }
  if (!w.file.ok()) return true;
  // The rows first: the file says it is complete only once they are in it.
  if (!Flush(true, error)) return false;
  const uint8_t flag = complete ? 1 : 0;
  bool ok =
      H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &flag) >= 0 &&
      WriteStatus(w.status.get(), status);
  w.datasets.clear();
  w.times.clear();
  w.gaps.Reset();
  w.complete.Reset();
  w.status.Reset();
  w.group.Reset();
  ok = H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) >= 0 && ok;
  const std::string reason = ok ? "" : FailureReason();
  w.Closed();
  w.file.Reset();
  w.lock.Release();
  if (!ok) *error = "finishing the file failed (" + reason + ")";
  return ok;
}

bool Hdf5Writer::Finish(std::string* error) {
  return Close(true, "complete", error);
}

bool Hdf5Writer::Finish(const std::string& note, std::string* error) {
  return Close(true, note.empty() ? "complete" : "complete, " + note, error);
}

bool Hdf5Writer::FinishIncomplete(const std::string& reason, std::string* error) {
  return Close(false, "incomplete: " + reason, error);
}

bool Hdf5Writer::SetStatus(const std::string& text, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  if (!WriteStatus(w.status.get(), text)) return Fail("writing the status failed", error);
  w.dirty = true;
  return true;
}

void Hdf5Writer::HoldFlushes() {
  impl_->held = true;
}

bool Hdf5Writer::Flush(std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  return Flush(true, error);
}

}  // namespace qxa
