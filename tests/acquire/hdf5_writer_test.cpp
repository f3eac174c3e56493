// The HDF5 writer: rows appended in every way a run hands them over (one call, small blocks,
// blocks placed in its chunk buffers, chunks crossed), read back word by word through HDF5's C
// library; compressed chunks byte for byte what HDF5's own shuffle and deflate filters write;
// a file that was not finished marked so, with every row appended; a run gone on with in a
// group of an existing file, also after its writer was killed.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenlix_hdf5.h"

namespace {

constexpr int kBoards = 2;
constexpr int kChannels = 4;

// The word of channel k of row r of board b.
uint16_t Word(int b, int64_t r, int k) {
  return static_cast<uint16_t>(r * 7919 + k * 31 + b * 0x1000 + (r >> 5));
}

// Board b's rows [first, first + n).
std::vector<uint16_t> Rows(int b, int64_t first, int64_t n) {
  std::vector<uint16_t> rows(static_cast<size_t>(n) * kChannels);
  for (int64_t i = 0; i < n * kChannels; ++i) {
    rows[i] = Word(b, first + i / kChannels, static_cast<int>(i % kChannels));
  }
  return rows;
}

qxa::RunDescription Described(bool ring) {
  qxa::RunDescription run;
  run.tool = "hdf5-writer-test";
  run.settings.channels = {0, 1, 2, 3};
  run.settings.ring = ring;
  run.sample_period_s = 64e-6;
  run.boards = {{0, "A", 1}, {1, "B", 1}};
  return run;
}

class Hdf5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterized test's name has a slash: it must not make a folder inside, which the
    // tear-down would leave behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlix-hdf5-test-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Appends rows [first, first + n) of every board, placed in the writer's buffers or from
  // memory of the test's own.
  static void Append(qxa::Hdf5Writer& writer, int64_t first, int64_t n, bool placed) {
    std::string error;
    std::vector<std::vector<uint16_t>> own;
    std::vector<const uint16_t*> rows;
    if (placed) {
      const std::vector<uint16_t*> room = writer.Place(n);
      ASSERT_EQ(room.size(), static_cast<size_t>(kBoards));
      // Placing again gives the same room.
      ASSERT_EQ(writer.Place(n), room);
      for (int b = 0; b < kBoards; ++b) {
        const std::vector<uint16_t> data = Rows(b, first, n);
        std::copy(data.begin(), data.end(), room[b]);
        rows.push_back(room[b]);
      }
    } else {
      for (int b = 0; b < kBoards; ++b) own.push_back(Rows(b, first, n));
      for (const auto& o : own) rows.push_back(o.data());
    }
    ASSERT_TRUE(writer.Append(rows.data(), n, &error)) << error;
  }

  // Every board's data set holds rows [0, rows) and the file says how it ended; of the run in
  // `group` when there is one.
  static void ExpectFile(const std::string& path, int64_t rows, uint8_t complete,
                         const std::string& status, const std::string& group = "") {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << path;
    const std::string in = (group.empty() ? "run" : group) + "/";
    for (int b = 0; b < kBoards; ++b) {
      const std::string name = in + "board_" + std::to_string(b) + "/input";
      const hid_t d = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
      // The time axis has a row for every row.
      const hid_t time =
          H5Dopen2(file, (in + "board_" + std::to_string(b) + "/time").c_str(), H5P_DEFAULT);
      ASSERT_GE(time, 0) << name;
      const hid_t time_space = H5Dget_space(time);
      hsize_t timed = 0;
      H5Sget_simple_extent_dims(time_space, &timed, nullptr);
      EXPECT_EQ(timed, static_cast<hsize_t>(rows)) << name;
      H5Sclose(time_space);
      H5Dclose(time);
      ASSERT_GE(d, 0) << name;
      const hid_t space = H5Dget_space(d);
      hsize_t dims[2] = {};
      H5Sget_simple_extent_dims(space, dims, nullptr);
      H5Sclose(space);
      EXPECT_EQ(dims[0], static_cast<hsize_t>(rows)) << name;
      EXPECT_EQ(dims[1], static_cast<hsize_t>(kChannels)) << name;
      std::vector<uint16_t> data(dims[0] * dims[1]);
      if (!data.empty()) {
        EXPECT_GE(H5Dread(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
      }
      const std::vector<uint16_t> expected = Rows(b, 0, static_cast<int64_t>(dims[0]));
      for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i], expected[i]) << name << " row " << i / kChannels;
      }
      H5Dclose(d);
    }
    uint8_t flag = 255;
    const hid_t c = H5Dopen2(file, (in + "complete").c_str(), H5P_DEFAULT);
    H5Dread(c, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &flag);
    H5Dclose(c);
    EXPECT_EQ(flag, complete);
    char text[256] = {};
    const hid_t s = H5Dopen2(file, (in + "status").c_str(), H5P_DEFAULT);
    const hid_t type = H5Dget_type(s);
    H5Dread(s, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, text);
    H5Tclose(type);
    H5Dclose(s);
    EXPECT_EQ(std::string(text), status);
    H5Fclose(file);
  }

  std::filesystem::path dir_;
};

// Blocks of a run: how many rows, and whether they are placed in the writer's buffers.
struct Piece {
  int64_t rows;
  bool placed;
  bool gap_first = false;  // a gap is recorded first: a ring file is flushed at once
};

struct AppendCase {
  const char* name;
  bool ring;  // chunks of 4,096 rows, else 16,384
  int compression;
  std::vector<Piece> pieces;
};

void PrintTo(const AppendCase& c, std::ostream* os) {
  *os << c.name;
}

class Appends : public Hdf5Test, public ::testing::WithParamInterface<AppendCase> {};

// Whatever the blocks, the file holds every row; a compressed file's chunks are the bytes
// HDF5's own filters make of the same rows.
TEST_P(Appends, EveryRowIsReadBackAndChunksAreHdf5sOwn) {
  const AppendCase& c = GetParam();
  const std::string path = Path("run.h5");
  int64_t rows = 0;
  {
    qxa::Hdf5Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, Described(c.ring), c.compression, &error)) << error;
    for (const Piece& p : c.pieces) {
      if (p.gap_first) {
        ASSERT_TRUE(writer.AddGap(rows, 1, &error)) << error;
      }
      Append(writer, rows, p.rows, p.placed);
      ASSERT_FALSE(HasFatalFailure());
      rows += p.rows;
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  ExpectFile(path, rows, 1, "complete");
  if (c.compression == 0) return;

  // The same rows through HDF5's filter pipeline, into a file of the same layout.
  const std::string reference = Path("reference.h5");
  const hsize_t chunk_rows = c.ring ? 4096 : 16384;
  const hid_t file = H5Fcreate(reference.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hsize_t dims[2] = {static_cast<hsize_t>(rows), kChannels};
  // A chunk per channel: a reader of one channel reads its chunks alone.
  const hsize_t chunk[2] = {chunk_rows, 1};
  const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(create, 2, chunk);
  H5Pset_shuffle(create);
  H5Pset_deflate(create, static_cast<unsigned>(c.compression));
  const hid_t written = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  for (int b = 0; b < kBoards; ++b) {
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const std::string name = "board_" + std::to_string(b);
    const hid_t d =
        H5Dcreate2(file, name.c_str(), H5T_STD_U16LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
    const std::vector<uint16_t> data = Rows(b, 0, rows);
    ASSERT_GE(H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
    H5Dflush(d);
    const hid_t ours = H5Dopen2(written, ("run/" + name + "/input").c_str(), H5P_DEFAULT);
    for (hsize_t k = 0; k < (dims[0] + chunk_rows - 1) / chunk_rows * kChannels; ++k) {
      const hsize_t at = k / kChannels * chunk_rows;
      const hsize_t offset[2] = {at, k % kChannels};
      hsize_t expected_size = 0, size = 0;
      ASSERT_GE(H5Dget_chunk_storage_size(d, offset, &expected_size), 0);
      ASSERT_GE(H5Dget_chunk_storage_size(ours, offset, &size), 0);
      ASSERT_EQ(size, expected_size)
          << name << " chunk at row " << at << " channel " << k % kChannels;
      std::vector<char> expected_bytes(expected_size), bytes(size);
      uint32_t expected_mask = 1, mask = 1;
      ASSERT_GE(H5Dread_chunk(d, H5P_DEFAULT, offset, &expected_mask, expected_bytes.data()), 0);
      ASSERT_GE(H5Dread_chunk(ours, H5P_DEFAULT, offset, &mask, bytes.data()), 0);
      EXPECT_EQ(mask, expected_mask);
      EXPECT_TRUE(bytes == expected_bytes) << name << " chunk at row " << at;
    }
    H5Dclose(ours);
    H5Dclose(d);
    H5Sclose(space);
  }
  H5Fclose(written);
  H5Pclose(create);
  H5Fclose(file);
}

constexpr int64_t kSingle = 16384;
constexpr int64_t kRing = 4096;

INSTANTIATE_TEST_SUITE_P(
    Table, Appends,
    ::testing::Values(
        AppendCase{"OneCallOfTwoAndAHalfChunks", false, 1, {{kSingle * 5 / 2, false}}},
        AppendCase{"OneCallUncompressed", false, 0, {{kSingle * 5 / 2, false}}},
        // As a paced run hands them over: the chunk in part is written and written again.
        AppendCase{"SmallBlocks", false, 1, std::vector<Piece>(300, Piece{100, false})},
        AppendCase{"SmallBlocksUncompressed", false, 0, std::vector<Piece>(300, Piece{100, false})},
        // As ReadSingleRunAsItGoes places them: the pieces of one chunk, then whole chunks.
        AppendCase{"PlacedPiecesOfChunks",
                   false,
                   1,
                   {{5000, true}, {kSingle - 5000, true}, {kSingle, true}, {77, true}}},
        // A ring stream's blocks cross chunks: what is past the last chunk filled stays.
        AppendCase{"RingPlacedAcrossChunks", true, 1, std::vector<Piece>(40, Piece{700, true})},
        AppendCase{"RingPlacedAcrossChunksUncompressed", true, 0,
                   std::vector<Piece>(40, Piece{700, true})},
        AppendCase{"RingMixed",
                   true,
                   6,
                   {{1, false},
                    {kRing - 1, true},
                    {kRing + 1, false},
                    {3 * kRing, false},
                    {kRing - 2, true},
                    {2 * kRing + 5, true},
                    {3, false}}},
        // Flushed between blocks: the chunk in part is written, then filled and written whole.
        AppendCase{"RingFlushedBetweenBlocks",
                   true,
                   1,
                   {{1000, true},
                    {1000, true, true},
                    {3000, false, true},
                    {500, true, true},
                    {kRing, true, true},
                    {10, false, true}}},
        AppendCase{"NoRows", false, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  bool finish_incomplete;  // else the writer is destroyed unfinished
  const char* status;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class Unfinished : public Hdf5Test, public ::testing::WithParamInterface<EndCase> {};

// A run cut short leaves a file marked incomplete, with every row appended: also the rows of
// a compressed chunk in part that no flush had written yet.
TEST_P(Unfinished, IsMarkedSoAndKeepsEveryRow) {
  const EndCase& c = GetParam();
  const std::string path = Path("cut.h5");
  {
    qxa::Hdf5Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, Described(false), 1, &error)) << error;
    Append(writer, 0, kSingle + 300, false);
    Append(writer, kSingle + 300, 20, true);
    ASSERT_FALSE(HasFatalFailure());
    if (c.finish_incomplete) {
      ASSERT_TRUE(writer.FinishIncomplete("interrupted", &error)) << error;
      // Finished: nothing more is taken.
      const uint16_t* rows[kBoards] = {};
      EXPECT_FALSE(writer.Append(rows, 1, &error));
    }
  }
  ExpectFile(path, kSingle + 320, 0, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unfinished,
    ::testing::Values(EndCase{"FinishIncomplete", true, "incomplete: interrupted"},
                      EndCase{"DestroyedUnfinished", false,
                              "incomplete: the writer was closed before the run finished"}),
    [](const auto& info) { return std::string(info.param.name); });

// A complete run finished with a note keeps /complete 1 and says the note after "complete";
// an empty note says "complete" alone.
TEST_F(Hdf5Test, FinishWithANoteSaysItAfterComplete) {
  const std::pair<std::string, std::string> cases[] = {
      {"100 scans missing on the way", "complete, 100 scans missing on the way"}, {"", "complete"}};
  for (const auto& [note, status] : cases) {
    const std::string path = Path("noted.h5");
    std::filesystem::remove(path);
    qxa::Hdf5Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, Described(false), 1, &error)) << error;
    Append(writer, 0, 300, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(writer.Finish(note, &error)) << error;
    ExpectFile(path, 300, 1, status);
  }
}

struct GoOnCase {
  const char* name;
  bool ring;
  int compression;
  int64_t first;  // rows written before
  int64_t keep;   // rows the caller says are in the file (-1: all)
  int64_t then;   // rows appended after the reopening
  bool killed;    // the first writer was killed with the file open
};

void PrintTo(const GoOnCase& c, std::ostream* os) {
  *os << c.name;
}

class GoesOn : public Hdf5Test, public ::testing::WithParamInterface<GoOnCase> {};

// A run in a group is gone on with where the caller says, in the chunks and filters the group
// has: the last chunk in part is taken back and filled; rows past `keep` are cut off; a file
// left open by a killed writer opens again.
TEST_P(GoesOn, FromTheRowsKeptWithoutARowTwiceOrMissing) {
  const GoOnCase& c = GetParam();
  const std::string path = Path("central.h5");
  std::string error;
  if (c.killed) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qxa::Hdf5Writer writer;
      std::string child_error;
      const bool ok =
          writer.Open(path, "host", Described(c.ring), c.compression, -1, -1, &child_error);
      std::vector<std::vector<uint16_t>> own;
      std::vector<const uint16_t*> rows;
      for (int b = 0; b < kBoards; ++b) own.push_back(Rows(b, 0, c.first));
      for (const auto& o : own) rows.push_back(o.data());
      // Ended as a kill would: nothing closed, HDF5's mark of an open file left in it.
      // A gap is flushed at once, with the rows before it.
      _exit(ok && writer.Append(rows.data(), c.first, &child_error) &&
                    writer.AddGap(c.first, 1, &child_error)
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    qxa::Hdf5Writer writer;
    ASSERT_TRUE(writer.Open(path, "host", Described(c.ring), c.compression, -1, -1, &error))
        << error;
    Append(writer, 0, c.first, false);
    ASSERT_TRUE(writer.AddGap(0, 5, &error)) << error;
    ASSERT_TRUE(writer.FinishIncomplete("more to come", &error)) << error;
  }
  // Another run beside it in the same file is left as it is.
  {
    qxa::Hdf5Writer other;
    ASSERT_TRUE(other.Open(path, "other", Described(false), 0, -1, -1, &error)) << error;
    Append(other, 0, 10, false);
    ASSERT_TRUE(other.Finish(&error)) << error;
  }
  const int64_t kept = c.keep < 0 ? c.first : c.keep;
  {
    qxa::Hdf5Writer writer;
    // The compression asked for now is not the group's: the group's wins.
    ASSERT_TRUE(
        writer.Open(path, "host", Described(c.ring), c.compression > 0 ? 0 : 3, c.keep, 0, &error))
        << error;
    EXPECT_EQ(writer.rows(), kept);
    EXPECT_EQ(writer.gaps(), 0);
    Append(writer, kept, c.then, false);
    ASSERT_TRUE(writer.SetNote("where", "after row " + std::to_string(kept + c.then), &error));
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  ExpectFile(path, kept + c.then, 1, "complete", "host");
  ExpectFile(path, 10, 1, "complete", "other");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoesOn,
    ::testing::Values(
        GoOnCase{"RingInPartOfAChunk", true, 1, kRing + 700, -1, 2 * kRing, false},
        GoOnCase{"RingUncompressedCutBack", true, 0, 3 * kRing + 5, kRing + 9, 100, false},
        GoOnCase{"SingleCutBackToAWholeChunk", false, 6, kSingle + 300, kSingle, 77, false},
        GoOnCase{"NothingKept", true, 1, 500, 0, 4500, false},
        GoOnCase{"AfterAKill", true, 1, 2 * kRing + 11, kRing + 3, kRing, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hdf5Test, GoingOnRefusesWhatItCannotContinueAndLeavesTheFileAlone) {
  std::string error;
  const std::string text = Path("text.h5");
  std::ofstream(text) << "not HDF5";
  qxa::Hdf5Writer writer;
  EXPECT_FALSE(writer.Open(text, "host", Described(true), 1, -1, -1, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  std::ifstream in(text);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not HDF5");

  EXPECT_FALSE(writer.Open(Path("a.h5"), "a/b", Described(true), 1, -1, -1, &error));
  EXPECT_NE(error.find("plain name"), std::string::npos) << error;

  const std::string path = Path("central.h5");
  {
    qxa::Hdf5Writer first;
    ASSERT_TRUE(first.Open(path, "host", Described(true), 1, -1, -1, &error)) << error;
    ASSERT_TRUE(first.Finish(&error)) << error;
  }
  qxa::RunDescription fewer = Described(true);
  fewer.settings.channels = {0, 1};
  qxa::Hdf5Writer second;
  EXPECT_FALSE(second.Open(path, "host", fewer, 1, -1, -1, &error));
  EXPECT_NE(error.find("no data set board_0 of 2 channels"), std::string::npos) << error;
  ExpectFile(path, 0, 1, "complete", "host");
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Hdf5Test, GoingOnInAFileOfAnOlderFormatNamesTheFormatAndLeavesItAlone) {
  // Made as most programs make HDF5 files: the library's default, oldest superblock.
  const std::string path = Path("other.h5");
  {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t group = H5Gcreate2(file, "theirs", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(group);
    H5Fclose(file);
  }
  const std::string before = Contents(path);
  for (const char* group : {"host", "theirs"}) {
    qxa::Hdf5Writer writer;
    std::string error;
    EXPECT_FALSE(writer.Open(path, group, Described(true), 1, -1, -1, &error));
    EXPECT_NE(error.find("older HDF5 file format (superblock version 0"), std::string::npos)
        << error;
    EXPECT_NE(error.find("h5repack -L"), std::string::npos) << error;
    EXPECT_EQ(error.find("disk"), std::string::npos) << error;
  }
  EXPECT_EQ(Contents(path), before);
  // A writer after the refusals has the file: nothing stayed locked.
  const std::string fresh = Path("fresh.h5");
  qxa::Hdf5Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Open(fresh, "host", Described(true), 1, -1, -1, &error)) << error;
  ASSERT_TRUE(writer.Finish(&error)) << error;
  ExpectFile(fresh, 0, 1, "complete", "host");
}

}  // namespace

namespace {

// A group as writers of format 2 laid it out: a data set per board in the group, in chunks of
// every channel.
void WriteFormat2Group(const std::string& path, int64_t rows) {
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
  const hid_t group = H5Gcreate2(file, "old", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[2] = {static_cast<hsize_t>(rows), kChannels};
  const hsize_t unlimited[2] = {H5S_UNLIMITED, kChannels};
  const hsize_t chunk[2] = {4096, kChannels};
  const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(create, 2, chunk);
  H5Pset_shuffle(create);
  H5Pset_deflate(create, 1);
  for (int b = 0; b < kBoards; ++b) {
    const hid_t space = H5Screate_simple(2, dims, unlimited);
    const hid_t d = H5Dcreate2(group, ("board_" + std::to_string(b)).c_str(), H5T_STD_U16LE, space,
                               H5P_DEFAULT, create, H5P_DEFAULT);
    const std::vector<uint16_t> data = Rows(b, 0, rows);
    H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
    H5Dclose(d);
    H5Sclose(space);
  }
  const hsize_t none[2] = {0, 2};
  const hsize_t grow[2] = {H5S_UNLIMITED, 2};
  const hsize_t gap_chunk[2] = {256, 2};
  const hid_t gap_create = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(gap_create, 2, gap_chunk);
  const hid_t gap_space = H5Screate_simple(2, none, grow);
  H5Dclose(
      H5Dcreate2(group, "gaps", H5T_STD_I64LE, gap_space, H5P_DEFAULT, gap_create, H5P_DEFAULT));
  const hid_t scalar = H5Screate(H5S_SCALAR);
  H5Dclose(
      H5Dcreate2(group, "complete", H5T_STD_U8LE, scalar, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  const hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, 255);
  H5Tset_strpad(text, H5T_STR_NULLPAD);
  H5Tset_cset(text, H5T_CSET_UTF8);
  H5Dclose(H5Dcreate2(group, "status", text, scalar, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  for (const hid_t id : {text, scalar, gap_space}) H5Idec_ref(id);
  H5Pclose(gap_create);
  H5Pclose(create);
  H5Gclose(group);
  H5Fclose(file);
  H5Pclose(access);
}

}  // namespace

// A store's file of format 2 goes on in the layout its group has: rows follow in its chunks of
// every channel, and no time axis is added to it.
TEST_F(Hdf5Test, GoingOnInAGroupOfFormat2KeepsItsLayout) {
  const std::string path = Path("old.h5");
  WriteFormat2Group(path, 5000);
  std::string error;
  {
    qxa::Hdf5Writer writer;
    ASSERT_TRUE(writer.Open(path, "old", Described(true), 1, -1, -1, &error)) << error;
    EXPECT_EQ(writer.rows(), 5000);
    Append(writer, 5000, 3000, false);
    ASSERT_TRUE(writer.AddGap(8000, 4, &error)) << error;
    Append(writer, 8000, 100, true);
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (int b = 0; b < kBoards; ++b) {
    const std::string name = "old/board_" + std::to_string(b);
    const hid_t d = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    ASSERT_GE(d, 0) << name;
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2] = {};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    H5Sclose(space);
    ASSERT_EQ(dims[0], 8100u) << name;
    std::vector<uint16_t> data(dims[0] * dims[1]);
    H5Dread(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
    EXPECT_TRUE(data == Rows(b, 0, 8100)) << name;
    const hid_t create = H5Dget_create_plist(d);
    hsize_t chunk[2] = {};
    H5Pget_chunk(create, 2, chunk);
    EXPECT_EQ(chunk[1], static_cast<hsize_t>(kChannels)) << name;
    H5Pclose(create);
    H5Dclose(d);
  }
  EXPECT_LE(H5Lexists(file, "old/time", H5P_DEFAULT), 0);
  H5Fclose(file);
}

// The time axes say the time of every row: rows after a gap are later by the scans lost, also
// in a run gone on with in its group.
TEST_F(Hdf5Test, TimeAxesCountTheScansLostBeforeEachRow) {
  const std::string path = Path("ring.h5");
  qxa::RunDescription run = Described(true);
  run.sample_period_s = 0.5;
  std::string error;
  {
    qxa::Hdf5Writer writer;
    ASSERT_TRUE(writer.Open(path, "host", run, 1, -1, -1, &error)) << error;
    Append(writer, 0, 5000, false);
    ASSERT_TRUE(writer.AddGap(5000, 10, &error)) << error;
    Append(writer, 5000, 100, true);
    ASSERT_TRUE(writer.FinishIncomplete("more to come", &error)) << error;
  }
  {
    qxa::Hdf5Writer writer;
    ASSERT_TRUE(writer.Open(path, "host", run, 1, 5050, 1, &error)) << error;
    ASSERT_TRUE(writer.AddGap(5060, 3, &error)) << error;
    ASSERT_TRUE(writer.AddGap(5063, 2, &error)) << error;
    Append(writer, 5050, 20, false);
    ASSERT_TRUE(writer.Finish(&error)) << error;
  }
  std::vector<double> expected;
  for (int64_t r = 0; r < 5070; ++r)
    expected.push_back((r + (r >= 5000 ? 10 : 0) + (r >= 5050 ? 5 : 0)) * 0.5);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (int b = 0; b < kBoards; ++b) {
    const std::string name = "host/board_" + std::to_string(b) + "/time";
    const hid_t t = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    ASSERT_GE(t, 0) << name;
    std::vector<double> seconds(5070);
    const hid_t space = H5Dget_space(t);
    ASSERT_EQ(H5Sget_simple_extent_npoints(space), 5070) << name;
    H5Sclose(space);
    H5Dread(t, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, seconds.data());
    EXPECT_TRUE(seconds == expected) << name;
    H5Dclose(t);
  }
  H5Fclose(file);
}
