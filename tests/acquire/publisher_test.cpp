// The published block's header, byte for byte as docs/redis.md's table gives it, and the Redis
// URLs the publisher takes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "quenlix_publish.h"

namespace {

using qxa::BlockHeader;

BlockHeader Sample() {
  BlockHeader h;
  h.board = 3;
  h.flags = qxa::kBlockFirstOfRun;
  h.channels = 2;
  h.epoch = 0x0102030405060708;
  h.seq = 9;
  h.first_scan = -5;
  h.lost_scans = 0x1122;
  h.publish_time_ns = 0x0A0B0C0D0E0F1011;
  h.rows = 3;
  h.host = "lab-7";
  return h;
}

// Little-endian bytes of `value`, `n` of them.
std::string Le(uint64_t value, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return s;
}

TEST(BlockHeader, EncodesTheDocumentedOffsets) {
  std::string out;
  qxa::EncodeBlockHeader(Sample(), &out);
  ASSERT_EQ(out.size(), 72u);  // 64 fixed bytes, "lab-7" padded to 8
  EXPECT_EQ(out.substr(0, 4), "QXB1");
  const struct {
    size_t offset, bytes;
    uint64_t value;
  } fields[] = {
      {4, 2, 1},
      {6, 2, 72},
      {8, 2, 3},
      {10, 2, qxa::kBlockFirstOfRun},
      {12, 2, 2},
      {14, 2, 5},
      {16, 8, 0x0102030405060708},
      {24, 8, 9},
      {32, 8, static_cast<uint64_t>(int64_t{-5})},
      {40, 8, 0x1122},
      {48, 8, 0x0A0B0C0D0E0F1011},
      {56, 4, 3},
      {60, 4, 0},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(out.substr(f.offset, f.bytes), Le(f.value, f.bytes)) << "offset " << f.offset;
  }
  EXPECT_EQ(out.substr(64), std::string("lab-7\0\0\0", 8));
}

TEST(BlockHeader, DecodesWhatItEncodesAndRefusesWhatIsNotABlock) {
  std::string entry;
  qxa::EncodeBlockHeader(Sample(), &entry);
  const std::string samples = Le(0x00010002, 4) + Le(0x00030004, 4) + Le(0x00050006, 4);
  BlockHeader h;
  size_t offset = 0;
  std::string error;
  ASSERT_TRUE(qxa::DecodeBlock(entry + samples, &h, &offset, &error)) << error;
  EXPECT_EQ(offset, 72u);
  EXPECT_EQ(h.board, 3);
  EXPECT_EQ(h.epoch, 0x0102030405060708u);
  EXPECT_EQ(h.seq, 9u);
  EXPECT_EQ(h.first_scan, -5);
  EXPECT_EQ(h.lost_scans, 0x1122u);
  EXPECT_EQ(h.rows, 3u);
  EXPECT_EQ(h.host, "lab-7");

  std::string other_version = entry + samples;
  other_version[4] = 2;
  const struct {
    std::string entry;
    const char* error;
  } cases[] = {
      {"QXB1", "shorter than a header"},
      {"QXB2" + entry.substr(4) + samples, "no QXB1 mark"},
      {other_version, "version 2"},
      {entry + samples.substr(1), "bytes of samples"},
      {entry.substr(0, 6) + Le(4000, 2) + entry.substr(8) + samples, "does not fit"},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(qxa::DecodeBlock(c.entry, &h, &offset, &error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(RedisUrl, ReadsHostPortAndUserAndRefusesAPassword) {
  unsetenv("QUENLIX_REDIS_PASSWORD");
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"redis://127.0.0.1:6400", "127.0.0.1", 6400, "", nullptr},
      {"redis://lab-7", "lab-7", 6379, "", nullptr},
      {"redis://acq@lab-7:7000/", "lab-7", 7000, "acq", nullptr},
      {"redis://[::1]:7001", "::1", 7001, "", nullptr},
      {"redis://acq:secret@lab-7", "", 0, "", "QUENLIX_REDIS_PASSWORD"},
      {"http://lab-7", "", 0, "", "expected redis://"},
      {"redis://:6379", "", 0, "", "no host"},
      {"redis://lab-7:0", "", 0, "", "port 1-65535"},
      {"redis://lab-7:x", "", 0, "", "port 1-65535"},
      {"redis://lab-7/0", "", 0, "", "no path"},
  };
  for (const auto& c : cases) {
    qxa::RedisAddress a;
    std::string error;
    const bool ok = qxa::ParseRedisUrl(c.url, &a, &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.url << ": " << error;
    if (c.error == nullptr) {
      EXPECT_EQ(a.host, c.host) << c.url;
      EXPECT_EQ(a.port, c.port) << c.url;
      EXPECT_EQ(a.user, c.user) << c.url;
      EXPECT_EQ(a.password, "") << c.url;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.url << ": " << error;
    }
  }
  setenv("QUENLIX_REDIS_PASSWORD", "pw", 1);
  qxa::RedisAddress a;
  std::string error;
  EXPECT_TRUE(qxa::ParseRedisUrl("redis://lab-7", &a, &error));
  EXPECT_EQ(a.password, "pw");
  unsetenv("QUENLIX_REDIS_PASSWORD");
}

TEST(StreamHost, TakesPrintableUtf8NamesAndShowsARefusedOneSafely) {
  const struct {
    std::string name;
    const char* shown;  // nullptr: taken; else what the error shows of it
  } cases[] = {
      {"lab1", nullptr},
      {"r\xC3\xA4ume-2.b", nullptr},          // UTF-8 letters
      {"\xE5\xAE\x9F\xE9\xA8\x93", nullptr},  // Japanese
      {"\xF0\x9F\x94\xAC", nullptr},          // beyond the BMP
      {std::string(255, 'h'), nullptr},
      {"", "''"},
      {std::string(256, 'h'), "up to 255 bytes"},
      {"a:b", "'a:b'"},
      {"a/b", "'a/b'"},
      {"a b", "'a b'"},
      {std::string("a\0b", 3), "'a\\u0000b'"},
      {"a\x1B[31m", "'a\\u001b[31m'"},
      {"a\x7F", "'a\x7F'"},
      {"\xFF", "'\xEF\xBF\xBD'"},    // not UTF-8: shown as U+FFFD
      {"a\xC3", "'a\xEF\xBF\xBD'"},  // cut off
      {"\xC0\xAF", "'"},             // overlong
      {"\xED\xA0\x80", "'"},         // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", "'"},     // beyond U+10FFFF
      {"a\xC2\x85", "'"},            // a C1 control character
  };
  for (const auto& c : cases) {
    std::string error;
    const bool ok = qxa::CheckStreamHost(c.name, &error);
    EXPECT_EQ(ok, c.shown == nullptr) << c.name << ": " << error;
    if (c.shown != nullptr) {
      EXPECT_NE(error.find(c.shown), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find("UTF-8 without ':', '/', spaces or control characters"),
                std::string::npos)
          << error;
    }
  }
}

// A loopback port nothing listens on: connecting to it is refused at once.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(Publisher, WithoutRedisKeepsTheNewestBlocksAndCountsEveryDrop) {
  qxa::PublisherOptions options;
  options.address.port = ClosedPort();
  options.url = "redis://127.0.0.1:" + std::to_string(options.address.port);
  options.stream_host = "t";
  std::mutex mutex;
  std::vector<std::string> lines;
  qxa::Publisher publisher(options, [&](const std::string& line) {
    const std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  qxa::RunDescription run;
  run.settings.channels = qxa::FirstChannels(16);
  run.boards = {{0, "A", 1}, {1, "B", 1}};
  run.sample_period_s = 1;  // slow: the queue has its least size, 1 MiB
  publisher.Start(run);
  EXPECT_EQ(publisher.prefix(), "qx:t:");
  const std::vector<uint16_t> block(1024 * 16, 7);
  constexpr int kBlocks = 80;
  for (int i = 0; i < kBlocks; ++i) {
    publisher.Publish(i % 2, i / 2 * 1024, 1024, 16, 0, block.data());
  }
  // Each entry: a header of 72 bytes and 32,768 of samples; 31 of them fit in 1 MiB.
  EXPECT_EQ(publisher.stats().dropped, kBlocks - 31);
  publisher.Finish(run, {0, 0}, 0.2);
  const qxa::PublisherStats stats = publisher.stats();
  EXPECT_EQ(stats.dropped, kBlocks);  // what was still queued at the end, too
  EXPECT_EQ(stats.published, 0);
  EXPECT_EQ(stats.outages, 1);
  EXPECT_FALSE(stats.connected);
  const std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot reach Redis at " + options.url), std::string::npos) << lines[0];
}

TEST(Publisher, AwaitRoomGivesUpOnARedisThatIsGoneAndOutsideARun) {
  qxa::PublisherOptions options;
  options.address.port = ClosedPort();
  options.url = "redis://127.0.0.1:" + std::to_string(options.address.port);
  options.stream_host = "t";
  qxa::Publisher publisher(options);
  const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(publisher.AwaitRoom(1024, 16, never));  // not started
  qxa::RunDescription run;
  run.settings.channels = qxa::FirstChannels(16);
  run.boards = {{0, "A", 1}};
  run.sample_period_s = 1;  // the queue has its least size, 1 MiB: 31 of these blocks
  publisher.Start(run);
  const std::vector<uint16_t> block(1024 * 16, 7);
  for (int i = 0; i < 31; ++i) publisher.Publish(0, i * 1024, 1024, 16, 0, block.data());
  // No room for a 32nd: the wait ends when the publisher finds no server, not in an hour.
  EXPECT_FALSE(publisher.AwaitRoom(1024, 16, never));
  EXPECT_EQ(publisher.stats().outages, 1);
  EXPECT_EQ(publisher.stats().dropped, 0);
  publisher.Finish(run, {0}, 0.2);
  EXPECT_FALSE(publisher.AwaitRoom(1024, 16, never));  // finished
}

}  // namespace
