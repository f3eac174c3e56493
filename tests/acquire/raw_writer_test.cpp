// quenlix-acq's raw writer with rows placed in its file buffer: one board's rows copied there
// by the reader, mixed with rows from other memory, make the same bytes as rows written from
// anywhere; several boards' rows are interleaved, so that writer takes them from elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "writers.h"

namespace {

constexpr int kChannels = 4;

uint16_t Word(int64_t row, int k) {
  return static_cast<uint16_t>(row * 40503 + k * 7);
}

qxa::RunDescription OneBoard(int boards = 1) {
  qxa::RunDescription run;
  run.settings.channels = {0, 1, 2, 3};
  run.sample_period_s = 64e-6;
  for (int b = 0; b < boards; ++b) run.boards.push_back({b, "", -1});
  return run;
}

class RawPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlix-raw-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

struct Piece {
  int64_t rows;
  bool placed;
};

// Rows placed (some placed twice, some past the 1 MiB buffer, some none) and rows from the
// caller's memory: the file holds every row once, in order, and nothing else.
TEST_F(RawPlacement, PlacedRowsAndOthersMakeTheFileInOrder) {
  const std::string path = (dir_ / "run.bin").string();
  auto writer = acq::MakeRawWriter(path);
  std::string error;
  const qxa::RunDescription run = OneBoard();
  ASSERT_TRUE(writer->Open(run, &error) && writer->Begin(run, &error)) << error;
  ASSERT_TRUE(writer->Places());
  const Piece pieces[] = {{100, true}, {50, false}, {0, true},      {200000, true}, {1, false},
                          {7, true},   {0, false},  {131072, true}, {40000, false}};
  int64_t row = 0;
  for (const Piece& p : pieces) {
    std::vector<uint16_t> own;
    const uint16_t* rows = nullptr;
    if (p.placed) {
      writer->Place(p.rows / 2 + 1);  // placed again below: the last room is the one written
      const std::vector<uint16_t*> room = writer->Place(p.rows);
      ASSERT_EQ(room.size(), 1u);
      for (int64_t i = 0; i < p.rows * kChannels; ++i) {
        room[0][i] = Word(row + i / kChannels, static_cast<int>(i % kChannels));
      }
      rows = room[0];
    } else {
      for (int64_t i = 0; i < p.rows * kChannels; ++i) {
        own.push_back(Word(row + i / kChannels, static_cast<int>(i % kChannels)));
      }
      rows = own.data();
    }
    ASSERT_TRUE(writer->Write(&rows, p.rows)) << writer->WriteError();
    row += p.rows;
  }
  qxa::RunDescription ended = run;
  ended.complete = true;
  ASSERT_TRUE(writer->Finish(ended, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), static_cast<size_t>(row) * kChannels * 2);
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    const auto w = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    ASSERT_EQ(w, Word(static_cast<int64_t>(i) / kChannels, static_cast<int>(i % kChannels)))
        << "row " << i / kChannels;
  }
}

// Several boards' rows are interleaved in the file: that writer has no room of its own.
TEST_F(RawPlacement, SeveralBoardsAreNotPlaced) {
  const std::string path = (dir_ / "two.bin").string();
  auto writer = acq::MakeRawWriter(path);
  std::string error;
  const qxa::RunDescription run = OneBoard(2);
  ASSERT_TRUE(writer->Open(run, &error) && writer->Begin(run, &error)) << error;
  EXPECT_FALSE(writer->Places());
  EXPECT_TRUE(writer->Place(10).empty());
}

}  // namespace
