// Publishing a run's blocks to Redis Streams, so that readers on other hosts get them while
// the run goes. The acquisition thread hands each block to a Publisher, which copies it into a
// bounded queue and returns: one thread of the publisher's own sends the queue to Redis. When
// Redis is slow or gone, the oldest queued blocks are dropped and counted, the run goes on and
// the publisher connects again by itself.
//
// Streams, HOST being the publishing machine's name (or one the user gives):
//   qx:HOST:bNN   one per board (NN its ID, two digits): an entry per block, one field "d",
//                 a BlockHeader then the samples as 16-bit little-endian words, scan by scan
//   qx:HOST:ctl   the run's start (its description, qxa::ToJson), its end, and a heartbeat
//                 about once a second
// Every entry carries the publisher's epoch (random, new at each start) and each board's
// sequence number, given before the queue: a block dropped by the publisher or trimmed by
// Redis before a reader got it shows as a gap in the sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quenlix_acquisition.h"
#include "quenlix_run.h"

namespace qxa {

// Where Redis is, from a URL "redis://[USER@]HOST[:PORT]" (port 6379 when not given). The
// password never comes from the URL (a command line is visible to every user of the machine):
// it is read from the environment variable QUENLIX_REDIS_PASSWORD.
struct RedisAddress {
  std::string host = "127.0.0.1";  // host name or address
  int port = 6379;                 // TCP port
  std::string user;                // empty: AUTH with the password alone (or none)
  std::string password;            // empty: no AUTH
};

// Reads `url` into `address` (the password from QUENLIX_REDIS_PASSWORD). False with `error`
// saying what is wrong: another scheme, a password in the URL, no host, a bad port.
bool ParseRedisUrl(std::string_view url, RedisAddress* address, std::string* error);

// Checks `name` as the HOST of the stream names: 1 to 255 bytes of UTF-8 without ':', '/',
// white space or control characters (a block's header holds the name, which readers decode as
// UTF-8; '/' would make two hosts one group in a central HDF5 store). False with `error`
// saying what was expected and what was given (control characters escaped, bytes that are not
// UTF-8 as U+FFFD).
bool CheckStreamHost(std::string_view name, std::string* error);

// Checks `seconds` as the time each board's stream keeps: a finite number above 0. False with
// `error` saying what was expected.
bool CheckTrimSeconds(double seconds, std::string* error);

// The fixed part of an entry's header; the host name's bytes follow it, padded with zeros to
// a multiple of 8, then the samples. Every number is little-endian. See the README's table.
inline constexpr size_t kBlockHeaderFixedBytes = 64;
inline constexpr uint16_t kBlockFormatVersion = 1;
inline constexpr uint16_t kBlockEndOfRun = 1;    // flags bit 0: the board's last entry of the run
inline constexpr uint16_t kBlockFirstOfRun = 2;  // flags bit 1: the board's first entry

// The wait at the end of a run for the publisher to send what is queued (Publisher::Finish):
// a Redis that does not answer delays the end of the run by no more than this.
inline constexpr double kPublishDrainSeconds = 3;

// What an entry's header says.
struct BlockHeader {
  uint16_t board = 0;           // board ID
  uint16_t flags = 0;           // kBlockEndOfRun, kBlockFirstOfRun
  uint16_t channels = 0;        // channels of a row
  uint64_t epoch = 0;           // the run's, the same in every entry of one run
  uint64_t seq = 0;             // per board, from 0
  int64_t first_scan = 0;       // scan number of the first row, counted from the trigger scan
  uint64_t lost_scans = 0;      // the board's running count of scans it lost (ring overwrites)
  int64_t publish_time_ns = 0;  // when the block was queued, ns since the Unix epoch
  uint32_t rows = 0;            // rows of samples that follow
  std::string host;             // at most 65535 bytes
};

// Bytes of the header of `header` (fixed part, host, padding): where the samples start.
size_t BlockHeaderBytes(const BlockHeader& header);

// Appends the header of `header` to `out`.
void EncodeBlockHeader(const BlockHeader& header, std::string* out);

// Reads an entry's value: its header into `header` and where its samples start into
// `samples_offset`. False with `error` when it is not one: too short, another magic or
// version, a header length that does not fit, or a sample count that is not rows x channels.
bool DecodeBlock(std::string_view entry, BlockHeader* header, size_t* samples_offset,
                 std::string* error);

// How a publisher is set up.
struct PublisherOptions {
  RedisAddress address;     // the server
  std::string url;          // as the user wrote it, for messages
  std::string stream_host;  // HOST in the stream names; empty: this machine's host name
  // Each board's stream keeps about this many seconds of data (XADD MINID ~: entries older
  // than this, by the entry ids' milliseconds, are trimmed).
  double trim_seconds = 60;
  // The queue holds about this many seconds of the run's data (at least kMinQueueBytes).
  double queue_seconds = 2;
  static constexpr size_t kMinQueueBytes = size_t{1} << 20;  // the queue's least size
};

// What a publisher did.
struct PublisherStats {
  int64_t published = 0;   // data entries Redis took
  int64_t dropped = 0;     // data entries dropped: queue full, or lost with a connection
  int64_t outages = 0;     // times Redis could not be reached (at the start or after a loss)
  bool connected = false;  // connected to Redis now
};

// Sends blocks to Redis from a thread of its own. Publish and Finish belong to one thread (the
// acquisition's); stats() may be called from any.
class Publisher {
 public:
  // Called on the publisher's thread with a line about an outage or a reconnection.
  using Report = std::function<void(const std::string& line)>;

  // A publisher to `options.address`, saying its outages through `report` (none when empty).
  // Nothing is connected or sent before Start.
  explicit Publisher(PublisherOptions options, Report report = {});
  // Stops the thread without waiting for the queue (Finish first sends it).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the thread for the run `run` (its boards, channels and period known; they size the
  // queue and the trim) and begins connecting. The start entry, with `run` as JSON, is sent
  // first on every connection. Called once.
  void Start(const RunDescription& run);
  // Queues a copy of `rows` x `channels` words of board `board` whose first row is scan
  // `first_scan`; `lost_scans` is the board's running count of lost scans. Takes the next
  // sequence number of the board, drops the oldest queued blocks when the queue would
  // exceed its size, and never waits on the network. A block of no rows (scans lost at the
  // end) is not sent: it only moves the board's next scan, which the end-of-run entry tells.
  // `board` is 0-255; ignored before Start and after Finish.
  void Publish(int board, int64_t first_scan, int64_t rows, int64_t channels, int64_t lost_scans,
               const uint16_t* samples);
  // Waits until the queue has room for a block of `rows` x `channels` words (or is empty) while
  // Redis takes what is queued, so that data handed over faster than the queue is sent (a
  // single run's memory, read once the run ended) arrives whole. True when there is room;
  // false, at once, when Redis is gone (not reached, or the connection lost) or the publisher
  // is not running, and when `deadline` passes first: Publish then drops the oldest blocks.
  // It waits on the network: never call it from a thread that samples.
  bool AwaitRoom(int64_t rows, int64_t channels, std::chrono::steady_clock::time_point deadline);
  // Queues an end-of-run entry of no rows for every board of `run` (its first_scan the scan
  // after the board's last block, its lost count `lost_scans[b]` in the order of run.boards)
  // and the control stream's end entry with `run` as it ended; waits at most `drain_seconds`
  // for the queue to be sent, then stops the thread: what is left is dropped and counted.
  // Nothing without Start; once only.
  void Finish(const RunDescription& run, const std::vector<int64_t>& lost_scans,
              double drain_seconds);
  // What was published and dropped so far, the outages, and whether it is connected now.
  PublisherStats stats() const;
  // "qx:HOST:" (the stream names' start), once Start has run.
  const std::string& prefix() const { return prefix_; }
  // The random number every entry of this publisher carries.
  uint64_t epoch() const { return epoch_; }

 private:
  struct Item {
    std::vector<std::string> args;  // the XADD command (control entries)
    std::string command;            // a block's XADD, in Redis's protocol (args empty then)
    std::string stream;             // the stream it goes to
    bool data = false;              // a block (dropped when the queue is full); else control
    bool resend = false;            // sent again when the connection was lost before its reply
    size_t bytes = 0;
  };
  // Publish with `flags` added to the header's.
  void Queue(int board, int64_t first_scan, int64_t rows, int64_t channels, int64_t lost_scans,
             const uint16_t* samples, uint16_t flags);
  void Enqueue(Item item);
  void Run();
  // Sends `batch` on the connection; false when the connection failed (the entries that end
  // the run and were not answered are then queued again).
  bool Send(std::vector<Item>& batch);
  bool Connect();
  void Disconnect();
  Item Control(const char* type, const RunDescription* run);
  void Say(const std::string& line);

  PublisherOptions options_;
  Report report_;
  std::string prefix_;
  std::string host_;
  uint64_t epoch_ = 0;
  double scans_per_second_ = 0;
  size_t capacity_ = PublisherOptions::kMinQueueBytes;
  std::string start_json_;
  std::vector<uint64_t> next_seq_;  // by board ID
  std::vector<int64_t> next_scan_;  // by board ID: the scan after the last one queued

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool stopping_ = false;  // Finish: send what is queued, then stop
  bool abandon_ = false;   // stop now
  bool sending_ = false;   // a batch taken from the queue is being sent
  bool down_ = false;      // Redis could not be reached, or the connection was lost
  std::chrono::steady_clock::time_point down_since_;
  PublisherStats stats_;
  std::thread thread_;

  // The publisher thread's own.
  void* context_ = nullptr;        // redisContext
  bool announced_ = false;         // the start entry was sent on this connection
  bool refusal_said_ = false;      // a block was refused, and said
  bool end_refusal_said_ = false;  // an entry that ends the run was refused, and said
};

// The publisher as a run's sink (Acquisition): it starts at Begin with the run's description
// (the boards known, before the settings are sent), queues every block it is handed, and at
// End queues each board's end-of-run entry and the control stream's end with the run as it
// ended, waits at most kPublishDrainSeconds for Redis, and stops. A single run read whole at
// its end is queued in pieces of kRunBlockRows rows, each waiting for room while Redis takes
// the queue (Publisher::AwaitRoom): a history larger than the queue arrives whole unless Redis
// is gone or slower than the run took to sample. It never fails a run: Redis being slow or
// gone costs blocks (counted in stats()), not the run.
class PublisherSink : public Sink {
 public:
  // `report` is told the publisher's lines about outages, on its thread.
  explicit PublisherSink(PublisherOptions options, Publisher::Report report = {});
  bool Begin(const RunDescription& run, Failure* failure) override;
  bool Block(const SinkBlock& block, Failure* failure) override;
  bool End(const RunDescription& run, Failure* failure) override;

  // "qx:HOST:" and the epoch of the run's entries, once begun ("" and 0 before).
  const std::string& prefix() const { return prefix_; }
  uint64_t epoch() const { return epoch_; }
  // What the publisher did so far (all zero before Begin); after End, what it did in all.
  PublisherStats stats() const;

 private:
  PublisherOptions options_;
  Publisher::Report report_;
  std::unique_ptr<Publisher> publisher_;
  const RunDescription* run_ = nullptr;
  std::string prefix_;
  uint64_t epoch_ = 0;
  PublisherStats final_{};
};

}  // namespace qxa
