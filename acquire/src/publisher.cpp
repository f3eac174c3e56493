/*
 * Packs blocks of samples into binary entries and sends them to Redis streams from a thread of its
 * own; it also parses the server's address and decodes such entries. Start fixes the stream names
 * and queue capacity, then starts the thread. Publish builds a complete XADD command and puts it
 * in a bounded queue; Run connects, takes batches off the queue and passes them to Send, which
 * pairs replies with items by their order. The queue, its byte count, the statistics and the state
 * flags are shared under mutex_, with wake_ signalling changes. Finish queues the end entries,
 * waits for the queue to drain and joins the thread.
 */
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "quenlix_publish.h"

namespace qxa {

static_assert(std::endian::native == std::endian::little,
              "samples are published as they lie in memory: little-endian words");

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'B', '1'};
// The control stream keeps its start entries for long after them: heartbeats come once a
// second.
constexpr int64_t kControlMaxLen = 100000;
// The pause between connection attempts. Only abandon_ cuts it short, not a normal stop.
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kHeartbeat = std::chrono::seconds(1);
// A batch closes at whichever limit is reached first. The byte limit is tested before an item is
// added, so the last item may take the batch past it, and a heartbeat may come on top of the 64
// items.
constexpr size_t kBatchItems = 64;
constexpr size_t kBatchBytes = size_t{4} << 20;
// How long a command may take to be sent and answered before the server counts as lost.
constexpr int kCommandSeconds = 2;

// Appends the low byte first: a uint16_t of 0x0102 goes out as 02 01. Shifting the unsigned form
// gives negative values their two's complement bytes.
template <typename T>
void Put(std::string* out, T value) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out->push_back(static_cast<char>(u & 0xFF));
    u = static_cast<U>(u >> 8);
  }
}

// The reverse of Put: starts at the highest byte and shifts down to the one at `at`. There is no
// bounds check, so the caller must know that `at + sizeof(T)` lies within `in`.
template <typename T>
T Get(std::string_view in, size_t at) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = sizeof(T); i-- > 0;) {
    u = static_cast<U>((u << 8) | static_cast<unsigned char>(in[at + i]));
  }
  return static_cast<T>(u);
}

// Wall-clock time, because it goes into entries and is compared with the server's entry ids. Waits
// and intervals use steady_clock instead.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string MachineName() {
  // Zeroed and filled to one byte less than its size, so the name ends in a zero even if
  // gethostname cuts it short.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
}

// Writes every byte of `parts` to the connected socket `fd` (blocking, with the connection's
// send timeout); false with `why` when the connection fails or times out.
bool WriteAll(int fd, std::vector<iovec>& parts, std::string* why) {
  size_t first = 0;
  while (first < parts.size()) {
    msghdr message{};
    message.msg_iov = parts.data() + first;
    // sendmsg refuses more than IOV_MAX pieces in one call; the outer loop sends the rest.
    message.msg_iovlen = std::min<size_t>(parts.size() - first, IOV_MAX);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      *why = errno == EAGAIN || errno == EWOULDBLOCK
                 ? "not taken within " + std::to_string(kCommandSeconds) + " s"
                 : std::strerror(errno);
      return false;
    }
    // Past what was sent whole; into the part sent in part.
    for (; first < parts.size() && static_cast<size_t>(sent) >= parts[first].iov_len; ++first) {
      sent -= static_cast<ssize_t>(parts[first].iov_len);
    }
    if (first < parts.size()) {
      // With parts of 10 and 20 bytes and 15 sent, the loop above passes the first part and leaves
      // `sent` at 5, so the second now starts 5 bytes in with 15 to go. The caller's vector is
      // changed by this and cannot be sent again.
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= static_cast<size_t>(sent);
    }
  }
  return true;
}

redisContext* Ctx(void* p) {
  return static_cast<redisContext*>(p);
}

}  // namespace

// Builds the result in a local and moves it to `*address` only on success, so a rejected URL
// leaves the caller's address as it was. A port that is not given keeps RedisAddress's default.
bool ParseRedisUrl(std::string_view url, RedisAddress* address, std::string* error) {
  constexpr std::string_view kScheme = "redis://";
  RedisAddress a;
  if (!url.starts_with(kScheme)) {
    *error = "expected redis://HOST[:PORT], got '" + std::string(url) + "'";
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    *error = "expected redis://HOST[:PORT] with no path, got '" + std::string(url) + "'";
    return false;
  }
  // The last '@' divides user from host, so a user name may itself contain one.
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = rest.substr(0, at);
    if (user.find(':') != std::string_view::npos) {
      *error =
          "a password does not go in the URL (every user of the machine can read a command "
          "line): put it in QUENLIX_REDIS_PASSWORD";
      return false;
    }
    a.user = user;
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (rest.starts_with('[')) {  // [IPv6]:port
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      *error = "unclosed '[' in '" + std::string(url) + "'";
      return false;
    }
    // The brackets are dropped: "[::1]:6380" gives the host "::1" and leaves ":6380" for the port.
    a.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    a.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) {
    *error = "no host in '" + std::string(url) + "'";
    return false;
  }
  // The second test catches a colon with nothing after it: "host:" is an error, not a request for
  // the default port.
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    int64_t p = 0;
    if (!ParseWhole(port, 1, 65535, &p)) {
      *error = "expected a port 1-65535 in '" + std::string(url) + "'";
      return false;
    }
    a.port = static_cast<int>(p);
  }
  if (const char* password = std::getenv("QUENLIX_REDIS_PASSWORD")) a.password = password;
  *address = std::move(a);
  return true;
}

namespace {

// True when `text` is UTF-8 without control characters: readers decode the header's host as
// UTF-8 and find it again in the stream names, and messages print it.
bool PrintableUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = c;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 could only begin overlong forms and are left to the final else, which is why the
      // range check below has no case for two-byte sequences.
      more = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (more > text.size() - i - 1) return false;  // cut off
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates, beyond U+10FFFF, and C1 control characters.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code < 0xA0)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

}  // namespace

// The name becomes the middle part of "qx:<host>:b00", so a ':' in it would blur where the host
// ends. In the error message the quotes that JSON puts around the text are cut off again.
bool CheckStreamHost(std::string_view name, std::string* error) {
  if (name.empty() || name.size() > 255 ||
      name.find_first_of(": \t\n\r\v\f/") != std::string_view::npos || !PrintableUtf8(name)) {
    // As JSON writes it: control characters escaped, bytes that are not UTF-8 as U+FFFD.
    const std::string shown = DumpJson(nlohmann::json(std::string(name)));
    *error =
        "expected a name of up to 255 bytes of UTF-8 without ':', '/', spaces or control "
        "characters, got '" +
        shown.substr(1, shown.size() - 2) + "'";
    return false;
  }
  return true;
}

bool CheckTrimSeconds(double seconds, std::string* error) {
  // NaN compares false with everything and would pass `<= 0` alone, hence the separate finiteness
  // test.
  if (!std::isfinite(seconds) || seconds <= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    *error = std::string("expected a duration in seconds above 0, got ") + text;
    return false;
  }
  return true;
}

namespace {

// `text` as a bulk string of Redis's protocol: $<bytes>\r\n<text>\r\n.
void AppendBulk(const std::string& text, std::string* out) {
  *out += '$';
  *out += std::to_string(text.size());
  *out += "\r\n";
  *out += text;
  *out += "\r\n";
}

}  // namespace

// The host is padded to a multiple of 8 bytes: a name of 5 bytes takes 8, one of 9 takes 16, and
// one of 8 stays at 8.
size_t BlockHeaderBytes(const BlockHeader& header) {
  return kBlockHeaderFixedBytes + (header.host.size() + 7) / 8 * 8;
}

// Appends to whatever `out` already holds, so the padding is measured from `start`. The fields
// before the host take 4 + 6 x 2 + 5 x 8 + 2 x 4 = 64 bytes; DecodeBlock reads them at fixed
// offsets, so a change of order or width must be made in both.
void EncodeBlockHeader(const BlockHeader& h, std::string* out) {
  const size_t start = out->size();
  out->append(kMagic, sizeof kMagic);
  Put<uint16_t>(out, kBlockFormatVersion);
  Put<uint16_t>(out, static_cast<uint16_t>(BlockHeaderBytes(h)));
  Put<uint16_t>(out, h.board);
  Put<uint16_t>(out, h.flags);
  Put<uint16_t>(out, h.channels);
  Put<uint16_t>(out, static_cast<uint16_t>(h.host.size()));
  Put<uint64_t>(out, h.epoch);
  Put<uint64_t>(out, h.seq);
  Put<int64_t>(out, h.first_scan);
  Put<uint64_t>(out, h.lost_scans);
  Put<int64_t>(out, h.publish_time_ns);
  Put<uint32_t>(out, h.rows);
  Put<uint32_t>(out, 0);  // reserved
  out->append(h.host);
  out->resize(start + BlockHeaderBytes(h), '\0');
}

// Checks lengths before it reads what depends on them, and sets `*h` and `*samples_offset` only
// when the whole entry is consistent.
bool DecodeBlock(std::string_view entry, BlockHeader* h, size_t* samples_offset,
                 std::string* error) {
  if (entry.size() < kBlockHeaderFixedBytes) {
    *error = "shorter than a header (" + std::to_string(entry.size()) + " bytes)";
    return false;
  }
  if (entry.substr(0, 4) != std::string_view(kMagic, 4)) {
    *error = "not a block (no QXB1 mark)";
    return false;
  }
  const auto version = Get<uint16_t>(entry, 4);
  if (version != kBlockFormatVersion) {
    *error = "block format version " + std::to_string(version) + " is not known";
    return false;
  }
  const size_t header_bytes = Get<uint16_t>(entry, 6);
  const size_t host_bytes = Get<uint16_t>(entry, 14);
  // The header may be longer than its fields and host, since padding follows the host. The samples
  // are found from this stored length, not from a recomputed one.
  if (header_bytes < kBlockHeaderFixedBytes + host_bytes || header_bytes > entry.size()) {
    *error = "a header length of " + std::to_string(header_bytes) + " bytes does not fit";
    return false;
  }
  BlockHeader r;
  r.board = Get<uint16_t>(entry, 8);
  r.flags = Get<uint16_t>(entry, 10);
  r.channels = Get<uint16_t>(entry, 12);
  r.epoch = Get<uint64_t>(entry, 16);
  r.seq = Get<uint64_t>(entry, 24);
  r.first_scan = Get<int64_t>(entry, 32);
  r.lost_scans = Get<uint64_t>(entry, 40);
  r.publish_time_ns = Get<int64_t>(entry, 48);
  r.rows = Get<uint32_t>(entry, 56);
  r.host = entry.substr(kBlockHeaderFixedBytes, host_bytes);
  // Widening `rows` first keeps the product in 64 bits: 32-bit rows times 16-bit channels times 2
  // cannot overflow there. The subtraction cannot wrap either, as header_bytes was checked against
  // the entry's size.
  if (entry.size() - header_bytes != uint64_t{r.rows} * r.channels * 2) {
    *error = std::to_string(entry.size() - header_bytes) + " bytes of samples for " +
             std::to_string(r.rows) + " rows x " + std::to_string(r.channels) + " channels";
    return false;
  }
  *h = std::move(r);
  *samples_offset = header_bytes;
  return true;
}

Publisher::Publisher(PublisherOptions options, Report report)
    : options_(std::move(options)), report_(std::move(report)) {
  std::random_device random;
  // Sequence numbers begin at 0 in Start, so this random number is what tells one publisher's
  // blocks from another's in the same stream.
  epoch_ = (uint64_t{random()} << 32) ^ random();
}

// Abandons what is still queued, where Finish would give it time to drain. The connection is
// closed only after the join, because the thread uses it until then.
Publisher::~Publisher() {
  {
    const std::lock_guard lock(mutex_);
    abandon_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  Disconnect();
}

void Publisher::Start(const RunDescription& run) {
  host_ = !options_.stream_host.empty() ? options_.stream_host : MachineName();
  prefix_ = "qx:" + host_ + ":";
  scans_per_second_ = run.sample_period_s > 0 ? 1 / run.sample_period_s : 0;
  const double bytes_per_second = scans_per_second_ * 2.0 *
                                  static_cast<double>(run.settings.channels.size()) *
                                  static_cast<double>(std::max<size_t>(run.boards.size(), 1));
  // For example, 2 boards of 16 channels at 10000 scans/s make 10000 x 2 x 16 x 2 = 640000
  // bytes/s, so a queue_seconds of 10 asks for 6.4 MB. kMinQueueBytes is the floor, also when the
  // sample period is unknown and the rate comes out as 0.
  capacity_ = std::max(PublisherOptions::kMinQueueBytes,
                       static_cast<size_t>(options_.queue_seconds * bytes_per_second));
  next_seq_.assign(256, 0);
  next_scan_.assign(256, 0);
  // Kept as text because Run announces the run again on every new connection.
  start_json_ = DumpJson(ToJson(run));
  // Started last: Run reads the fields set above without a lock.
  thread_ = std::thread(&Publisher::Run, this);
}

void Publisher::Publish(int board, int64_t first_scan, int64_t rows, int64_t channels,
                        int64_t lost_scans, const uint16_t* samples) {
  Queue(board, first_scan, rows, channels, lost_scans, samples, 0);
}

// Runs on the caller's thread and changes next_seq_ and next_scan_ without a lock, so calls to
// Publish and Finish must not overlap.
void Publisher::Queue(int board, int64_t first_scan, int64_t rows, int64_t channels,
                      int64_t lost_scans, const uint16_t* samples, uint16_t flags) {
  if (!thread_.joinable()) return;
  if (rows == 0 && (flags & kBlockEndOfRun) == 0) {
    next_scan_[board & 0xFF] = first_scan;  // scans lost at the very end: none to send
    return;
  }
  BlockHeader h;
  h.board = static_cast<uint16_t>(board & 0xFF);
  // Numbered before the queue can drop the block, so a dropped block shows to readers as a gap in
  // the sequence.
  h.seq = next_seq_[h.board]++;
  h.flags = static_cast<uint16_t>(flags | (h.seq == 0 ? kBlockFirstOfRun : 0));
  h.channels = static_cast<uint16_t>(channels);
  h.epoch = epoch_;
  h.first_scan = first_scan;
  // The scan after this block. Finish gives it as the first scan of the board's end entry.
  next_scan_[h.board] = first_scan + rows;
  h.lost_scans = static_cast<uint64_t>(lost_scans);
  h.publish_time_ns = NowNs();
  h.rows = static_cast<uint32_t>(rows);
  // The header stores the host's length in 16 bits.
  h.host = host_.substr(0, 65535);
  // Entries older than trim_seconds go: blocks differ in length (a few rows to thousands),
  // so only a bound on the entries' age keeps that much of the data. Entry ids are the Redis
  // server's milliseconds, which a publisher's clock (kept by NTP) agrees with closely enough.
  const double trim_ms = std::min(options_.trim_seconds * 1000.0, 9.0e15);
  // The cap on trim_ms keeps the conversion to int64_t in range, and the floor of 0 stops a very
  // long trim time from giving a negative entry id.
  const int64_t oldest_ms = std::max<int64_t>(0, NowNs() / 1000000 - static_cast<int64_t>(trim_ms));
  char key[16];
  std::snprintf(key, sizeof key, "b%02d", h.board);
  Item item;
  item.stream = prefix_ + key;
  const size_t words = static_cast<size_t>(rows * channels);
  const size_t value_bytes = BlockHeaderBytes(h) + words * 2;
  item.bytes = value_bytes;
  // XADD <stream> MINID ~ <oldest> * d <header and samples>, in Redis's protocol as the
  // connection sends it: the samples are copied once, here, out of the caller's memory.
  const std::string oldest = std::to_string(oldest_ms);
  std::string& out = item.command;
  out.reserve(value_bytes + item.stream.size() + oldest.size() + 96);
  // The 8 counts the arguments that follow: XADD, the stream, MINID, ~, the oldest id, *, d and
  // the value. It must change along with them.
  out += "*8\r\n$4\r\nXADD\r\n";
  AppendBulk(item.stream, &out);
  out += "$5\r\nMINID\r\n$1\r\n~\r\n";
  AppendBulk(oldest, &out);
  out += "$1\r\n*\r\n$1\r\nd\r\n$";
  // Redis reads exactly this many bytes as the value, so the number must equal the encoded header
  // plus the samples, or the rest of the connection would be misread.
  out += std::to_string(value_bytes);
  out += "\r\n";
  EncodeBlockHeader(h, &out);
  if (words > 0) out.append(reinterpret_cast<const char*>(samples), words * 2);
  out += "\r\n";
  // An end-of-run entry is never dropped: a reader waits for it.
  item.data = (flags & kBlockEndOfRun) == 0;
  item.resend = !item.data;
  Enqueue(std::move(item));
}

// Lets a caller wait until a block of this size would fit without pushing out older ones. It
// reserves nothing: the answer holds only until something else is queued. While the server is out
// of reach it returns false at once instead of using up the deadline.
bool Publisher::AwaitRoom(int64_t rows, int64_t channels,
                          std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return false;
  BlockHeader h;
  h.host = host_.substr(0, 65535);
  const size_t bytes =
      BlockHeaderBytes(h) + static_cast<size_t>(std::max<int64_t>(0, rows)) *
                                static_cast<size_t>(std::max<int64_t>(0, channels)) * 2;
  std::unique_lock lock(mutex_);
  // An empty queue counts as room even for a block larger than the capacity, which could otherwise
  // never be admitted; Enqueue keeps such a block too.
  const auto room = [&] { return queue_.empty() || queued_bytes_ + bytes <= capacity_; };
  wake_.wait_until(lock, deadline, [&] { return abandon_ || stopping_ || down_ || room(); });
  return !abandon_ && !stopping_ && !down_ && room();
}

void Publisher::Enqueue(Item item) {
  {
    const std::lock_guard lock(mutex_);
    queued_bytes_ += item.bytes;
    queue_.push_back(std::move(item));
    // The oldest blocks go first; the newest always stays, even when alone it is larger.
    auto it = queue_.begin();
    // With a capacity of 100, an end entry of 40, a block of 50 and a new block of 30 make 120:
    // the end entry is passed over, the 50 is dropped and 70 remain. The end is computed anew on
    // each pass because erasing invalidates iterators.
    while (queued_bytes_ > capacity_ && it != queue_.end() - 1) {
      if (it->data) {
        queued_bytes_ -= it->bytes;
        ++stats_.dropped;
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  wake_.notify_all();
}

// Leaves `command` empty and fills `args`, by which Send knows that hiredis still has to format
// the entry. Callers may append further field and value pairs.
Publisher::Item Publisher::Control(const char* type, const RunDescription* run) {
  Item item;
  item.stream = prefix_ + "ctl";
  item.args = {"XADD",
               prefix_ + "ctl",
               "MAXLEN",
               "~",
               std::to_string(kControlMaxLen),
               "*",
               "type",
               type,
               "epoch",
               std::to_string(epoch_),
               "time_ns",
               std::to_string(NowNs())};
  if (run != nullptr) item.args.insert(item.args.end(), {"run", DumpJson(ToJson(*run))});
  for (const std::string& a : item.args) item.bytes += a.size();
  return item;
}

void Publisher::Finish(const RunDescription& run, const std::vector<int64_t>& lost_scans,
                       double drain_seconds) {
  if (!thread_.joinable()) return;
  for (size_t b = 0; b < run.boards.size(); ++b) {
    const int board = run.boards[b].id;
    Queue(board, next_scan_[board & 0xFF], 0, static_cast<int64_t>(run.settings.channels.size()),
          b < lost_scans.size() ? lost_scans[b] : 0, nullptr, kBlockEndOfRun);
  }
  Item end = Control("end", &run);
  end.resend = true;
  Enqueue(std::move(end));
  std::unique_lock lock(mutex_);
  // Set only after the end entries are queued: Run leaves once it sees stopping_ with an empty
  // queue, and could otherwise exit before sending them.
  stopping_ = true;
  wake_.notify_all();
  const auto limit = std::chrono::duration<double>(drain_seconds);
  // An empty queue is not enough, since the last batch has left it but may not be answered yet;
  // sending_ covers that time. The limit bounds this wait only: the join below still waits for a
  // batch under way.
  if (!wake_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; })) {
    abandon_ = true;
  }
  // Run needs the mutex to finish, so joining with it held would never return.
  lock.unlock();
  wake_.notify_all();
  thread_.join();
  Disconnect();
}

PublisherStats Publisher::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

// Connect and Send call this on the publisher's thread, at times with mutex_ held, so the report
// function must not call back into methods that take that lock, such as stats().
void Publisher::Say(const std::string& line) {
  if (report_) report_(line);
}

bool Publisher::Connect() {
  const timeval connect_limit{0, 500000};
  redisContext* c =
      redisConnectWithTimeout(options_.address.host.c_str(), options_.address.port, connect_limit);
  // From here on an empty `why` means success.
  std::string why = c == nullptr ? "out of memory" : (c->err != 0 ? c->errstr : "");
  if (c != nullptr && c->err == 0) {
    const timeval command_limit{kCommandSeconds, 0};
    // Applies to both directions of the socket: WriteAll and the reading of replies in Send rely
    // on it to give up.
    redisSetTimeout(c, command_limit);
    const RedisAddress& a = options_.address;
    // A server that wants a password it was not given says so here, once, not at every block.
    auto* reply = static_cast<redisReply*>(
        a.password.empty()
            ? redisCommand(c, "PING")
            : (a.user.empty() ? redisCommand(c, "AUTH %s", a.password.c_str())
                              : redisCommand(c, "AUTH %s %s", a.user.c_str(), a.password.c_str())));
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      why = reply == nullptr
                ? c->errstr
                : std::string(a.password.empty() ? "" : "AUTH refused: ") + reply->str +
                      (a.password.empty() ? " (set QUENLIX_REDIS_PASSWORD)" : "");
    }
    if (reply != nullptr) freeReplyObject(reply);
  }
  if (!why.empty()) {
    if (c != nullptr) redisFree(c);
    const std::lock_guard lock(mutex_);
    // Only the first failure of an outage is counted and reported; the retries that follow stay
    // silent. After a lost connection Send has already set down_, so the same outage is not
    // counted twice.
    if (!down_) {
      down_ = true;
      down_since_ = std::chrono::steady_clock::now();
      ++stats_.outages;
      Say("cannot reach Redis at " + options_.url + " (" + why +
          "): blocks are queued, the oldest dropped, until it answers");
    }
    wake_.notify_all();  // a caller waiting for room waits no more
    return false;
  }
  context_ = c;
  // Makes Run send a start entry as the first thing on this connection.
  announced_ = false;
  const std::lock_guard lock(mutex_);
  stats_.connected = true;
  if (down_) {
    down_ = false;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - down_since_).count();
    char line[160];
    std::snprintf(line, sizeof line, " after %.1f s; %lld blocks dropped so far", seconds,
                  static_cast<long long>(stats_.dropped));
    Say("connected to Redis at " + options_.url + " again" + line);
  }
  return true;
}

// May be called repeatedly. The null context is also what makes Run connect again.
void Publisher::Disconnect() {
  if (context_ != nullptr) redisFree(Ctx(context_));
  context_ = nullptr;
}

// Writes all commands in one go and then reads one reply for each, in the same order, which saves
// a round trip per block. On false the connection is of no more use and Run closes it.
bool Publisher::Send(std::vector<Item>& batch) {
  redisContext* c = Ctx(context_);
  // What was not answered is taken as lost: it may have reached Redis or not, a reader tells
  // from the sequence numbers.
  const auto lost = [&](size_t first, const std::string& why) {
    const std::lock_guard lock(mutex_);
    for (size_t j = first; j < batch.size(); ++j) stats_.dropped += batch[j].data ? 1 : 0;
    // A reader skips an entry it got twice by its sequence number.
    for (size_t j = batch.size(); j-- > first;) {
      if (!batch[j].resend) continue;
      queued_bytes_ += batch[j].bytes;
      queue_.push_front(std::move(batch[j]));
    }
    stats_.connected = false;
    down_ = true;
    down_since_ = std::chrono::steady_clock::now();
    ++stats_.outages;
    Say("lost Redis at " + options_.url + " (" + why +
        "): blocks are queued, the oldest dropped, until it answers again");
    return false;
  };
  // The batch goes to the socket from where it lies: a block's command as the caller's
  // samples were copied into it, the control entries as hiredis formats them.
  std::vector<std::unique_ptr<char, void (*)(char*)>> formatted;
  std::vector<iovec> parts;
  parts.reserve(batch.size());
  for (const Item& item : batch) {
    if (!item.command.empty()) {
      // iovec has no const form; sendmsg only reads from it.
      parts.push_back({const_cast<char*>(item.command.data()), item.command.size()});
      continue;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& a : item.args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    char* command = nullptr;
    const long long bytes = redisFormatCommandArgv(&command, static_cast<int>(argv.size()),
                                                   argv.data(), lengths.data());
    if (bytes < 0) return lost(0, "out of memory");
    formatted.emplace_back(command, redisFreeCommand);
    parts.push_back({command, static_cast<size_t>(bytes)});
  }
  std::string why;
  if (!WriteAll(c->fd, parts, &why)) return lost(0, why);
  for (size_t i = 0; i < batch.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(c, &r) != REDIS_OK || r == nullptr) {
      // hiredis words a read that timed out as the socket's EAGAIN.
      const bool late =
          c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
      // Items before `i` have had their replies and are already counted, so only the rest is given
      // up or queued again.
      return lost(i, late ? "no answer within " + std::to_string(kCommandSeconds) + " s"
                          : std::string(c->errstr));
    }
    auto* reply = static_cast<redisReply*>(r);
    const bool refused = reply->type == REDIS_REPLY_ERROR;
    // Only the first refusal is reported, but each refused block still counts as dropped below.
    if (refused && batch[i].data && !refusal_said_) {
      refusal_said_ = true;
      Say("Redis at " + options_.url + " refused a block: " + reply->str);
    } else if (refused && !batch[i].data && batch[i].resend && !end_refusal_said_) {
      // A reader waits for a board's end entry and the control stream's end: without them
      // it cannot tell the run ended, nor how.
      end_refusal_said_ = true;
      Say("Redis at " + options_.url + " refused the run's end in " + batch[i].stream +
          " (readers will not see the run end): " + reply->str);
    }
    freeReplyObject(reply);
    const std::lock_guard lock(mutex_);
    if (batch[i].data) ++(refused ? stats_.dropped : stats_.published);
  }
  return true;
}

// The thread's loop: connect if needed, gather a batch, add a heartbeat when due, send. It ends
// when abandon_ is set, or when stopping_ is set and nothing is left to send.
void Publisher::Run() {
  // A write to a connection Redis closed must fail with EPIPE, not end the process: the
  // signal is blocked on this thread, where hiredis writes.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Named, so that top -H and the benchmark tell its CPU from the acquisition's.
  pthread_setname_np(pthread_self(), "qx-publisher");
  auto next_heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
  for (;;) {
    if (context_ == nullptr && !Connect()) {
      std::unique_lock lock(mutex_);
      // A normal stop does not end the retries: the end entries may still get through until Finish
      // runs out of time and sets abandon_.
      if (wake_.wait_for(lock, kRetry, [this] { return abandon_; })) break;
      continue;
    }
    std::vector<Item> batch;
    if (!announced_) {
      batch.push_back(Control("start", nullptr));
      batch.back().args.insert(batch.back().args.end(), {"run", start_json_});
      // Set before the entry is sent. If the sending fails, the next Connect clears it and the
      // start is announced again.
      announced_ = true;
    }
    {
      std::unique_lock lock(mutex_);
      if (abandon_) break;
      if (queue_.empty() && batch.empty()) {
        if (stopping_) break;
        // Wakes for the heartbeat at the latest, so an idle run still shows signs of life.
        wake_.wait_until(lock, next_heartbeat,
                         [this] { return abandon_ || stopping_ || !queue_.empty(); });
      }
      size_t bytes = 0;
      while (!queue_.empty() && batch.size() < kBatchItems && bytes < kBatchBytes) {
        bytes += queue_.front().bytes;
        queued_bytes_ -= queue_.front().bytes;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Set under the same lock that emptied the queue, so Finish cannot find the queue empty and
      // sending_ false while a batch is in hand.
      sending_ = !batch.empty();
    }
    if (std::chrono::steady_clock::now() >= next_heartbeat) {
      // Counted from now and not from the time it was due, so a long outage is not followed by a
      // burst of heartbeats.
      next_heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
      PublisherStats s = stats();
      Item beat = Control("heartbeat", nullptr);
      beat.args.insert(beat.args.end(),
                       {"published", std::to_string(s.published), "dropped",
                        std::to_string(s.dropped), "outages", std::to_string(s.outages)});
      batch.push_back(std::move(beat));
    }
    const bool sent = batch.empty() || Send(batch);
    if (!sent) Disconnect();
    {
      const std::lock_guard lock(mutex_);
      // Cleared only after Send has put unanswered end entries back in the queue, so Finish goes
      // on waiting for them.
      sending_ = false;
    }
    wake_.notify_all();
  }
  const std::lock_guard lock(mutex_);
  // Blocks left behind by an abandoned run count as dropped; after a normal stop the queue is
  // already empty.
  for (const Item& item : queue_) stats_.dropped += item.data ? 1 : 0;
  queue_.clear();
  queued_bytes_ = 0;
  sending_ = false;
  wake_.notify_all();
}

}  // namespace qxa
