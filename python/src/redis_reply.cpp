// quenlix._core.read_redis_reply: a RESP2 reply parsed as it arrives. A block's samples are
// received from the socket straight into the bytearray the reader keeps, where redis-py would
// copy them twice (into its parser's buffer, then into a bytes object).
#include "redis_reply.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace qxpy {

namespace {

using Clock = std::chrono::steady_clock;

// Redis refuses bulk strings longer than this (proto-max-bulk-len's default): a longer length
// is not a reply of a server.
constexpr int64_t kMaxBulk = int64_t{512} << 20;
// Nesting deeper than any reply of the commands read here is taken as a broken stream.
constexpr int kMaxDepth = 16;
constexpr size_t kBufferBytes = 64 << 10;
// Bytes read past a long string with it: room for the lines before the next one.
constexpr size_t kTailBytes = 512;

enum Status { kOk = 0, kErrorReply = 1, kBroken = 2, kTimedOut = 3 };

// Reads from the socket through a buffer; large payloads go past it, straight to their
// destination. Every wait and read runs without the GIL.
class SocketReader {
 public:
  SocketReader(int fd, double timeout_s)
      : fd_(fd),
        quiet_(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s))),
        deadline_(Clock::now() + quiet_),
        buffer_(kBufferBytes) {}

  // The next line, without its CRLF; false (status set) when it cannot be read.
  bool Line(std::string* line) {
    line->clear();
    for (;;) {
      const char* begin = buffer_.data() + begin_;
      const char* end = buffer_.data() + end_;
      const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      if (lf != nullptr) {
        line->append(begin, lf);
        begin_ += static_cast<size_t>(lf - begin) + 1;
        if (line->empty() || line->back() != '\r') return Broken("a line without CRLF");
        line->pop_back();
        return true;
      }
      line->append(begin, end);
      begin_ = end_;
      // Lines are type marks and numbers, or short status and error texts.
      if (line->size() > kBufferBytes) return Broken("a line longer than 64 KiB");
      // Small pieces first (the reply may be mostly long strings), larger ones while lines
      // and short strings go on.
      fill_ = std::min(2 * fill_, kBufferBytes);
      if (!Fill()) return false;
    }
  }

  // Exactly `n` bytes into `dest`: what the buffer holds, then the rest received into `dest`
  // itself, and in the same call what follows it (the next entry's lines) into the buffer.
  bool Exact(char* dest, size_t n) {
    if (n >= kTailBytes) {
      // A reply with long strings: what follows a line is mostly the next one's bytes, which
      // go straight to theirs once the line is read, not through the buffer.
      fill_ = kTailBytes;
    }
    size_t done = 0;
    for (;;) {
      const size_t held = std::min(n - done, end_ - begin_);
      std::memcpy(dest + done, buffer_.data() + begin_, held);
      begin_ += held;
      done += held;
      if (done == n) return true;
      if (n - done < kTailBytes) {
        if (!Fill()) return false;
        continue;
      }
      iovec parts[2] = {{dest + done, n - done}, {buffer_.data(), kTailBytes}};
      const ssize_t got = Receive(parts, 2);
      if (got <= 0) return false;
      const size_t taken = std::min(n - done, static_cast<size_t>(got));
      done += taken;
      begin_ = 0;
      end_ = static_cast<size_t>(got) - taken;
    }
  }

  bool Broken(const std::string& why) {
    Failed(kBroken, why);
    return false;
  }

  // Whether bytes past the reply were read: the server sends nothing before the next command,
  // so they are a stream out of step.
  bool Leftover() const { return begin_ != end_; }

  Status status() const { return status_; }
  const std::string& why() const { return why_; }

 private:
  bool Fill() {
    begin_ = end_ = 0;
    iovec part = {buffer_.data(), fill_};
    const ssize_t got = Receive(&part, 1);
    if (got <= 0) return false;
    end_ = static_cast<size_t>(got);
    return true;
  }

  // Some bytes into `parts` once the socket has any; <= 0 (status set) when none come in time.
  ssize_t Receive(iovec* parts, size_t count) {
    py::gil_scoped_release unlocked;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT);
      if (got > 0) {
        // A long reply over a slow link takes as long as it takes while bytes keep coming.
        deadline_ = Clock::now() + quiet_;
        return got;
      }
      if (got == 0) return Failed(kBroken, "the server closed the connection");
      if (errno == EINTR) {
        CheckSignals();
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed(kBroken, std::strerror(errno));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Failed(kTimedOut, "nothing more of the reply in time");
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000))) < 0) {
        if (errno != EINTR) return Failed(kBroken, std::strerror(errno));
        CheckSignals();
      }
    }
  }

  // Ctrl-C (a signal whose Python handler raises) ends the wait with that exception.
  static void CheckSignals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  ssize_t Failed(Status status, const std::string& why) {
    status_ = status;
    why_ = why;
    return -1;
  }

  int fd_;
  Clock::duration quiet_;  // the longest wait for the next bytes
  Clock::time_point deadline_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t fill_ = kTailBytes / 2;  // bytes a refill of the buffer asks for
  Status status_ = kOk;
  std::string why_;
};

bool ParseLength(std::string_view digits, int64_t* value) {
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// One reply (or element) into `out`; false with the reader's status set when it cannot be read.
// A top-level error reply sets `error` and leaves `out` empty.
bool ReadValue(SocketReader& in, size_t big, int depth, py::object* out, std::string* error) {
  std::string line;
  if (!in.Line(&line)) return false;
  if (line.empty()) return in.Broken("an empty line where a reply was due");
  const char type = line[0];
  const std::string_view rest = std::string_view(line).substr(1);
  int64_t n = 0;
  switch (type) {
    case '+':
      *out = py::bytes(rest.data(), rest.size());
      return true;
    case '-':
      if (depth == 0) {
        *error = std::string(rest);
      } else {
        *out = py::bytes(rest.data(), rest.size());
      }
      return true;
    case ':':
      if (!ParseLength(rest, &n)) return in.Broken("an integer reply that is not a number");
      *out = py::int_(n);
      return true;
    case '$': {
      if (!ParseLength(rest, &n) || n < -1 || n > kMaxBulk) {
        return in.Broken("a bulk string length out of range");
      }
      if (n == -1) {
        *out = py::none();
        return true;
      }
      const size_t size = static_cast<size_t>(n);
      char* dest = nullptr;
      if (size >= big) {
        PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (array == nullptr) throw py::error_already_set();
        *out = py::reinterpret_steal<py::object>(array);
        dest = PyByteArray_AS_STRING(array);
      } else {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (bytes == nullptr) throw py::error_already_set();
        *out = py::reinterpret_steal<py::object>(bytes);
        dest = PyBytes_AS_STRING(bytes);
      }
      // Nothing but this call holds the new object, so it is filled without the GIL.
      char crlf[2];
      if (!in.Exact(dest, size) || !in.Exact(crlf, 2)) return false;
      if (crlf[0] != '\r' || crlf[1] != '\n') return in.Broken("a bulk string without CRLF");
      return true;
    }
    case '*': {
      if (!ParseLength(rest, &n) || n < -1) return in.Broken("an array length out of range");
      if (n == -1) {
        *out = py::none();
        return true;
      }
      if (depth + 1 >= kMaxDepth) return in.Broken("arrays nested too deep");
      // Grown as elements arrive: a length the server sends is not trusted for an allocation.
      py::list items;
      for (int64_t i = 0; i < n; ++i) {
        py::object item;
        if (!ReadValue(in, big, depth + 1, &item, error)) return false;
        items.append(std::move(item));
      }
      *out = std::move(items);
      return true;
    }
    default:
      return in.Broken("a reply of unknown type '" + std::string(1, type) + "'");
  }
}

py::tuple ReadRedisReply(int fd, double timeout_s, size_t big) {
  if (fd < 0) throw py::value_error("fd must be an open socket, not " + std::to_string(fd));
  SocketReader in(fd, timeout_s);
  py::object value;
  std::string error;
  if (!ReadValue(in, big, 0, &value, &error) ||
      (in.Leftover() && !in.Broken("bytes past the end of the reply"))) {
    return py::make_tuple(static_cast<int>(in.status()), in.why());
  }
  if (!value) return py::make_tuple(static_cast<int>(kErrorReply), error);
  return py::make_tuple(static_cast<int>(kOk), value);
}

}  // namespace

void BindRedisReply(py::module_& m) {
  m.def("read_redis_reply", &ReadRedisReply, py::arg("fd"), py::arg("timeout_s"),
        py::arg("big") = 4096,
        "Reads one RESP2 reply from socket fd: (0, reply), (1, error text), (2, why the "
        "connection is broken) or (3, why: no bytes of it came for timeout_s seconds).");
}

}  // namespace qxpy
