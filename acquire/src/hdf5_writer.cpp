// The HDF5 writer, on the HDF5 C library.
#include <hdf5.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "quenlix_hdf5.h"

namespace qxa {

namespace {

using Clock = std::chrono::steady_clock;
// Rows per chunk: a single run's blocks are whole chunks; a ring run's smaller chunks fill
// sooner, so readers see whole chunks often.
constexpr hsize_t kChunkRows = 16384;
constexpr hsize_t kRingChunkRows = 4096;
constexpr auto kFlushInterval = std::chrono::seconds(1);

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
bool SetNumbers(hid_t object, const char* name, hid_t type, const std::vector<T>& values) {
  const hsize_t n = values.size();
  Id space(n == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr));
  Id attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  return attribute.ok() && H5Awrite(attribute.get(), type, values.data()) >= 0;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string HostName() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace

void Hdf5SkipCleanupAtExit() {
  H5dont_atexit();
}

std::string SettingsJson(const Settings& s) {
  const nlohmann::json j = {
      {"channels", s.channels},
      {"range", s.range},
      {"range_volts", RangeVolts(s.range)},
      {"input_mode", s.input_mode == 1 ? "differential" : "single_ended"},
      {"code", s.ad_code == 1 ? "twos_complement" : "straight_binary"},
      {"trigger", kTriggerKinds[s.trigger].name},
      {"trigger_source", kTriggerKinds[s.trigger].source},
      {"trigger_type", kTriggerKinds[s.trigger].type},
      {"level_low", s.level_low},
      {"level_high", s.level_high},
      {"pre_trigger_memory_code", s.memory_code},
      {"clock_source", s.clock_source},
      {"period_us", s.period_us},
      {"external_clock_hz", s.ext_freq_hz},
      {"external_divider", s.ext_divider},
      {"scan_interval_us", s.scan_interval_us},
      {"transfer_size_code", s.transfer_code},
      {"event_mask", s.event_mask},
      {"ring", s.ring},
  };
  return j.dump();
}

struct Hdf5Writer::Impl {
  Id file;
  std::vector<Id> datasets;
  Id gaps;
  Id complete;
  hsize_t channels = 0;
  hsize_t rows = 0;
  hsize_t gap_count = 0;
  bool swmr = false;
  Clock::time_point last_flush = Clock::now();
};

Hdf5Writer::Hdf5Writer() : impl_(std::make_unique<Impl>()) {
  // Failures are reported through the return values, not printed by the library.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Hdf5Writer::~Hdf5Writer() {
  // A file not finished (a failure) is closed as it is: its complete flag says 0.
  Impl& w = *impl_;
  if (!w.file.ok()) return;
  for (Id& d : w.datasets) d.Drop();
  w.gaps.Drop();
  w.complete.Drop();
  H5Fclose(w.file.get());
  w.file.Drop();
}

bool Hdf5Writer::Create(const std::string& path, const RunDescription& run, std::string* error) {
  Impl& w = *impl_;
  const Settings& s = run.settings;
  w.channels = s.channels.size();
  w.swmr = s.ring;
  Id access(H5Pcreate(H5P_FILE_ACCESS));
  // Closing the file closes everything in it, also after a failed write.
  H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  // Readers while writing need the newest file format.
  if (w.swmr) H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  w.file = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()));
  if (!w.file.ok()) {
    *error = "cannot create " + path + " (is its folder there and writable?)";
    return false;
  }
  const hid_t f = w.file.get();
  nlohmann::json boards = nlohmann::json::array();
  for (size_t b = 0; b < run.ids.size(); ++b) {
    boards.push_back({{"id", run.ids[b]},
                      {"serial_number", b < run.serials.size() ? run.serials[b] : ""},
                      {"firmware_version", b < run.firmware.size() ? run.firmware[b] : -1}});
  }
  int32_t library_version = 0;
  Quenlix_Get_LibVer(&library_version);
  bool ok =
      SetString(f, "format", "quenlix-hdf5 1") && SetString(f, "tool", run.tool) &&
      SetNumbers(f, "library_version", H5T_NATIVE_INT32, std::vector<int32_t>{library_version}) &&
      SetString(f, "start_time_utc", UtcNow()) && SetString(f, "host_name", HostName()) &&
      SetString(f, "invocation", run.invocation) && SetString(f, "settings", SettingsJson(s)) &&
      SetString(f, "boards", boards.dump());
  const double scale = RangeVolts(s.range) / 32768.0;
  const hsize_t start[2] = {0, w.channels};
  const hsize_t unlimited[2] = {H5S_UNLIMITED, w.channels};
  const hsize_t chunk[2] = {w.swmr ? kRingChunkRows : kChunkRows, w.channels};
  for (size_t b = 0; ok && b < run.ids.size(); ++b) {
    Id space(H5Screate_simple(2, start, unlimited));
    Id create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(create.get(), 2, chunk);
    if (run.compression > 0) {
      H5Pset_shuffle(create.get());
      H5Pset_deflate(create.get(), static_cast<unsigned>(run.compression));
    }
    const std::string name = "board_" + std::to_string(run.ids[b]);
    // A single run is appended in blocks of whole chunks: they go straight to the file, not
    // through a cache. A ring run appends what each read brings, so its partial chunks are
    // kept in the (default) cache until they fill.
    Id dataset_access(H5Pcreate(H5P_DATASET_ACCESS));
    if (!w.swmr) H5Pset_chunk_cache(dataset_access.get(), 0, 0, 1.0);
    Id dataset(H5Dcreate2(f, name.c_str(), H5T_STD_U16LE, space.get(), H5P_DEFAULT, create.get(),
                          dataset_access.get()));
    const hid_t d = dataset.get();
    ok =
        dataset.ok() &&
        SetNumbers(d, "channels", H5T_NATIVE_INT32,
                   std::vector<int32_t>(s.channels.begin(), s.channels.end())) &&
        SetNumbers(d, "sample_period_s", H5T_NATIVE_DOUBLE, std::vector<double>{run.period_s}) &&
        SetNumbers(
            d, "first_row_time_s", H5T_NATIVE_DOUBLE,
            std::vector<double>{0.0 - static_cast<double>(run.trigger_row) * run.period_s}) &&
        SetNumbers(d, "trigger_row", H5T_NATIVE_INT64, std::vector<int64_t>{run.trigger_row}) &&
        SetNumbers(d, "range_volts", H5T_NATIVE_DOUBLE, std::vector<double>{RangeVolts(s.range)}) &&
        SetString(d, "code", s.ad_code == 1 ? "twos_complement" : "straight_binary") &&
        SetNumbers(d, "scale", H5T_NATIVE_DOUBLE, std::vector<double>{scale}) &&
        SetNumbers(d, "offset", H5T_NATIVE_DOUBLE,
                   std::vector<double>{s.ad_code == 1 ? 0.0 : 32768.0}) &&
        SetString(d, "units", "V") &&
        SetNumbers(d, "board_id", H5T_NATIVE_INT32, std::vector<int32_t>{run.ids[b]}) &&
        SetString(d, "serial_number", b < run.serials.size() ? run.serials[b] : "") &&
        SetNumbers(d, "firmware_version", H5T_NATIVE_INT32,
                   std::vector<int32_t>{b < run.firmware.size() ? run.firmware[b] : -1});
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
    const uint8_t no = 0;
    ok = w.gaps.ok() && w.complete.ok() &&
         H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &no) >= 0;
  }
  if (ok && w.swmr) ok = H5Fstart_swmr_write(f) >= 0;
  if (!ok) *error = "writing the layout of " + path + " failed";
  return ok;
}

bool Hdf5Writer::Append(const uint16_t* const* boards, int64_t rows, std::string* error) {
  Impl& w = *impl_;
  if (rows <= 0) return true;
  const hsize_t n = static_cast<hsize_t>(rows);
  const hsize_t size[2] = {w.rows + n, w.channels};
  const hsize_t offset[2] = {w.rows, 0};
  const hsize_t count[2] = {n, w.channels};
  Id memory(H5Screate_simple(2, count, nullptr));
  for (size_t b = 0; b < w.datasets.size(); ++b) {
    const hid_t d = w.datasets[b].get();
    if (H5Dset_extent(d, size) < 0) {
      *error = "extending the data set failed (is the disk full?)";
      return false;
    }
    Id space(H5Dget_space(d));
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr);
    if (H5Dwrite(d, H5T_NATIVE_UINT16, memory.get(), space.get(), H5P_DEFAULT, boards[b]) < 0) {
      *error = "writing the samples failed (is the disk full?)";
      return false;
    }
  }
  w.rows += n;
  return FlushIfDue(error);
}

bool Hdf5Writer::AddGap(int64_t first, int64_t lost, std::string* error) {
  Impl& w = *impl_;
  const hsize_t size[2] = {w.gap_count + 1, 2};
  const hsize_t offset[2] = {w.gap_count, 0};
  const hsize_t count[2] = {1, 2};
  const int64_t row[2] = {first, lost};
  Id memory(H5Screate_simple(2, count, nullptr));
  if (H5Dset_extent(w.gaps.get(), size) < 0) {
    *error = "recording a gap failed";
    return false;
  }
  Id space(H5Dget_space(w.gaps.get()));
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr);
  if (H5Dwrite(w.gaps.get(), H5T_NATIVE_INT64, memory.get(), space.get(), H5P_DEFAULT, row) < 0) {
    *error = "recording a gap failed";
    return false;
  }
  ++w.gap_count;
  // A gap is there for readers at once.
  w.last_flush = Clock::time_point{};
  return FlushIfDue(error);
}

bool Hdf5Writer::FlushIfDue(std::string* error) {
  Impl& w = *impl_;
  if (!w.swmr || Clock::now() - w.last_flush < kFlushInterval) return true;
  w.last_flush = Clock::now();
  if (H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) < 0) {
    *error = "flushing the file failed (is the disk full?)";
    return false;
  }
  return true;
}

bool Hdf5Writer::Finish(std::string* error) {
  Impl& w = *impl_;
  if (!w.file.ok()) return true;
  const uint8_t yes = 1;
  bool ok = H5Dwrite(w.complete.get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &yes) >= 0;
  w.datasets.clear();
  w.gaps.Reset();
  w.complete.Reset();
  ok = H5Fflush(w.file.get(), H5F_SCOPE_LOCAL) >= 0 && ok;
  w.file.Reset();
  if (!ok) *error = "finishing the file failed (is the disk full?)";
  return ok;
}

}  // namespace qxa
