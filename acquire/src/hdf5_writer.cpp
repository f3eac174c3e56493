// The HDF5 writer, on the HDF5 C library.
#include <hdf5.h>

#include <algorithm>

#include "quenlix_hdf5.h"
#include "quenlix_output.h"

namespace qxa {

namespace {

// Why the last HDF5 call failed, as the system said it ("File too large", "No space left on
// device"), from HDF5's error stack; a guess when the stack names no system error. Read it
// before any other HDF5 call, which clears the stack.
std::string FailureReason() {
  std::string reason;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        auto* r = static_cast<std::string*>(out);
        const std::string desc = e->desc != nullptr ? e->desc : "";
        const std::string key = "error message = '";
        const size_t at = desc.find(key);
        if (r->empty() && at != std::string::npos) {
          const size_t end = desc.find('\'', at + key.size());
          *r = desc.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
        }
        return 0;
      },
      &reason);
  return reason.empty() ? "is the disk full?" : reason;
}

using Clock = std::chrono::steady_clock;
// Rows per chunk: a single run's blocks are whole chunks; a ring run's smaller chunks fill
// sooner, so readers see whole chunks often.
constexpr hsize_t kChunkRows = 16384;
constexpr hsize_t kRingChunkRows = 4096;
constexpr auto kFlushInterval = std::chrono::seconds(1);
// The /status string's fixed length: rewritten in place, it needs no new space in the file,
// so it can still be written when the disk is full.
constexpr size_t kStatusBytes = 255;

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
  return SetString(object, name, value.dump());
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

// A fixed-length string type of kStatusBytes, NUL padded.
Id StatusType() {
  Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type.get(), kStatusBytes);
  H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

bool WriteStatus(hid_t dataset, const std::string& text) {
  std::string value = text.substr(0, kStatusBytes);
  // Never a character cut in half.
  if (text.size() > kStatusBytes) {
    while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0xC0) == 0x80) {
      value.pop_back();
    }
    if (!value.empty() && static_cast<unsigned char>(value.back()) >= 0xC0) value.pop_back();
  }
  value.resize(kStatusBytes, '\0');
  Id type = StatusType();
  return H5Dwrite(dataset, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, value.data()) >= 0;
}

}  // namespace

void Hdf5SkipCleanupAtExit() {
  H5dont_atexit();
}

struct Hdf5Writer::Impl {
  OutputLock lock;  // held from before the file is created until it is closed
  Id file;
  std::vector<Id> datasets;
  Id gaps;
  Id complete;
  Id status;
  hsize_t channels = 0;
  hsize_t chunk_rows = 0;
  bool compressed = false;
  bool cached = false;  // ring runs keep partial chunks in the cache; single runs write through
  hsize_t rows = 0;     // rows of every board appended
  hsize_t rows_flushed = 0;  // rows of every board in the file as of the last good flush
  hsize_t gap_count = 0;
  hsize_t gaps_flushed = 0;
  std::string failure;  // the error of a failed write; nothing is written after it
  Clock::time_point last_flush = Clock::now();

  // Closes the data sets and the file and lets other writers have it.
  void CloseAll() {
    datasets.clear();
    gaps.Reset();
    complete.Reset();
    status.Reset();
    file.Reset();
    lock.Release();
  }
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
  Impl& w = *impl_;
  if (w.file.ok() || !w.failure.empty()) {
    *error = "this writer already wrote a file";
    return false;
  }
  const Settings& s = run.settings;
  w.channels = s.channels.size();
  w.chunk_rows = s.ring ? kRingChunkRows : kChunkRows;
  w.compressed = compression > 0;
  w.cached = s.ring;
  // Locked before HDF5 truncates it: a second run never destroys the first one's file.
  if (!w.lock.Acquire(path, error)) return false;
  Id access(H5Pcreate(H5P_FILE_ACCESS));
  // Closing the file closes everything in it, also after a failed write.
  H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  // Readers while writing, and after a kill, need the newest file format.
  H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  w.file = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()));
  if (!w.file.ok()) {
    *error = "cannot create " + path + " (is its folder there and writable?)";
    w.lock.Release();
    return false;
  }
  const hid_t f = w.file.get();
  nlohmann::ordered_json described;
  if (run.start_time_utc.empty()) {
    RunDescription stamped = run;
    StampRun(&stamped);
    described = ToJson(stamped);
  } else {
    described = ToJson(run);
  }
  bool ok = SetString(f, "format", kHdf5Format);
  for (const char* field : kFileFields) ok = ok && SetField(f, field, described[field]);
  const hsize_t start[2] = {0, w.channels};
  const hsize_t unlimited[2] = {H5S_UNLIMITED, w.channels};
  const hsize_t chunk[2] = {w.chunk_rows, w.channels};
  for (size_t b = 0; ok && b < run.boards.size(); ++b) {
    Id space(H5Screate_simple(2, start, unlimited));
    Id create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(create.get(), 2, chunk);
    if (compression > 0) {
      H5Pset_shuffle(create.get());
      H5Pset_deflate(create.get(), static_cast<unsigned>(compression));
    }
    const std::string name = "board_" + std::to_string(run.boards[b].id);
    // A single run is appended in blocks of whole chunks: they go straight to the file, not
    // through a cache. A ring run appends what each read brings, so its partial chunks are
    // kept in the (default) cache until they fill.
    Id dataset_access(H5Pcreate(H5P_DATASET_ACCESS));
    if (!s.ring) H5Pset_chunk_cache(dataset_access.get(), 0, 0, 1.0);
    Id dataset(H5Dcreate2(f, name.c_str(), H5T_STD_U16LE, space.get(), H5P_DEFAULT, create.get(),
                          dataset_access.get()));
    const hid_t d = dataset.get();
    ok = dataset.ok();
    for (const char* field : kBoardFields) ok = ok && SetField(d, field, described[field]);
    for (const char* field : kIdentityFields) {
      ok = ok && SetField(d, field, described["boards"][b][field]);
    }
    w.datasets.push_back(std::move(dataset));
  }
  if (ok) {
    const hsize_t none[2] = {0, 2};
    const hsize_t grow[2] = {H5S_UNLIMITED, 2};
    const hsize_t gap_chunk[2] = {256, 2};
    Id space(H5Screate_simple(2, none, grow));
    Id create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(create.get(), 2, gap_chunk);
    w.gaps = Id(
        H5Dcreate2(f, "gaps", H5T_STD_I64LE, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT));
    Id scalar(H5Screate(H5S_SCALAR));
    w.complete = Id(H5Dcreate2(f, "complete", H5T_STD_U8LE, scalar.get(), H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT));
    Id status_type = StatusType();
    w.status = Id(H5Dcreate2(f, "status", status_type.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT,
                             H5P_DEFAULT));
    const uint8_t no = 0;
    ok = w.gaps.ok() && w.complete.ok() && w.status.ok() &&
         H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &no) >= 0 &&
         WriteStatus(w.status.get(), "writing");
  }
  // Starting SWMR writing flushes the layout: from here on the file opens.
  if (ok) ok = H5Fstart_swmr_write(f) >= 0;
  if (!ok) {
    const std::string reason = FailureReason();
    w.CloseAll();
    *error = "writing the layout of " + path + " failed (" + reason + ")";
    return false;
  }
  w.last_flush = Clock::now();
  return true;
}

bool Hdf5Writer::Append(const uint16_t* const* boards, int64_t rows, std::string* error) {
  Impl& w = *impl_;
  if (!w.failure.empty() || !w.file.ok()) {
    *error = w.failure.empty() ? "the file is not open" : w.failure;
    return false;
  }
  if (rows <= 0) return true;
  const hsize_t n = static_cast<hsize_t>(rows);
  const hsize_t size[2] = {w.rows + n, w.channels};
  const hsize_t offset[2] = {w.rows, 0};
  const hsize_t count[2] = {n, w.channels};
  Id memory(H5Screate_simple(2, count, nullptr));
  // Every data set is extended before its rows reach the file; a failure cuts them back.
  for (size_t b = 0; b < w.datasets.size(); ++b) {
    const hid_t d = w.datasets[b].get();
    if (H5Dset_extent(d, size) < 0) return Fail("extending the data set failed", error);
    Id space(H5Dget_space(d));
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr);
    if (H5Dwrite(d, H5T_NATIVE_UINT16, memory.get(), space.get(), H5P_DEFAULT, boards[b]) < 0) {
      return Fail("writing the samples failed", error);
    }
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
  // A gap is there for readers at once.
  w.last_flush = Clock::time_point{};
  return FlushIfDue(error);
}

bool Hdf5Writer::FlushIfDue(std::string* error) {
  // Written through, a single run's rows are in the file already: flushing the metadata with
  // them keeps every row after a failure or a kill. A ring run's partial chunks would be
  // written again and again: at most once a second.
  if (impl_->cached && Clock::now() - impl_->last_flush < kFlushInterval) return true;
  return Flush(error);
}

bool Hdf5Writer::Flush(std::string* error) {
  Impl& w = *impl_;
  w.last_flush = Clock::now();
  if (H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) < 0) return Fail("flushing the file failed", error);
  w.rows_flushed = w.rows;
  w.gaps_flushed = w.gap_count;
  return true;
}

bool Hdf5Writer::Fail(const std::string& what, std::string* error) {
  Impl& w = *impl_;
  const std::string reason = FailureReason();
  // Rows past the last good flush may be missing from the file (their chunks not written) or
  // half there: the data sets are cut back to the rows known to be in it, so that no reader
  // takes unwritten rows for samples. A compressed chunk rewritten since that flush may have
  // moved to space that was never written: then its rows go too.
  hsize_t keep = w.rows_flushed;
  if (w.compressed && w.rows > keep) keep -= keep % w.chunk_rows;
  const hsize_t size[2] = {keep, w.channels};
  for (Id& d : w.datasets) H5Dset_extent(d.get(), size);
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
  if (!Flush(error)) return false;
  const uint8_t flag = complete ? 1 : 0;
  bool ok =
      H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &flag) >= 0 &&
      WriteStatus(w.status.get(), status);
  w.datasets.clear();
  w.gaps.Reset();
  w.complete.Reset();
  w.status.Reset();
  ok = H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) >= 0 && ok;
  const std::string reason = ok ? "" : FailureReason();
  w.file.Reset();
  w.lock.Release();
  if (!ok) *error = "finishing the file failed (" + reason + ")";
  return ok;
}

bool Hdf5Writer::Finish(std::string* error) {
  return Close(true, "complete", error);
}

bool Hdf5Writer::FinishIncomplete(const std::string& reason, std::string* error) {
  return Close(false, "incomplete: " + reason, error);
}

}  // namespace qxa
