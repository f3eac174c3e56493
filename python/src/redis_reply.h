// quenlix._core.read_redis_reply: one Redis reply read straight from a connection's socket, its
// large strings received into the bytearrays that hold them (the stream reader's fast path).
#pragma once

#include <pybind11/pybind11.h>

namespace qxpy {

// Adds to the extension module `m`:
//
//   read_redis_reply(fd, timeout_s, big=4096) -> (status, value)
//
// Reads one RESP2 reply from the connected socket `fd` (a redis-py connection's, after it sent
// the command), waiting at most `timeout_s` seconds for its first bytes and then for each next
// bytes of it (a long reply over a slow link takes as long as it takes). The reply is read whole
// or not at all:
//   status 0: value is the reply: bytes (simple and bulk strings shorter than `big` bytes),
//             bytearray (bulk strings of `big` bytes or more, received into it with no copy),
//             int, None (nil) or a list of these; an error nested in an array is bytes;
//   status 1: value is the error reply's text (str); the connection is still usable;
//   status 2: value says why the connection cannot be read (closed by the server, a socket
//             error, a reply that is not RESP2, bytes past the reply's end); the caller must
//             drop the connection;
//   status 3: no bytes of the reply came for `timeout_s` seconds; the caller must drop the
//             connection.
// The GIL is released while the socket is waited for and read.
void BindRedisReply(pybind11::module_& m);

}  // namespace qxpy
