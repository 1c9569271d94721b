// vorn::HttpServerLimits: what the server connections grant one client,
// so that slow, silent or greedy clients cannot hold a server's memory,
// descriptors or time. HttpService applies them to every connection it
// accepts (set_server_limits); HttpConnection2 takes them per connection.
// A time of 0 turns that limit off; a size is a byte count taken
// literally, so a size of 0 grants nothing (never "unlimited").
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct HttpServerLimits {
  static constexpr unsigned DEFAULT_HEADER_TIMEOUT_MS = 30000;
  static constexpr unsigned DEFAULT_IDLE_TIMEOUT_MS = 60000;
  static constexpr unsigned DEFAULT_BODY_TIMEOUT_MS = 30000;
  static constexpr unsigned DEFAULT_WRITE_TIMEOUT_MS = 60000;
  static constexpr unsigned DEFAULT_LINGER_MS = 2000;
  static constexpr uint64_t DEFAULT_MAX_BODY_SIZE = 16 * 1048576ull;
  static constexpr size_t DEFAULT_MAX_HEADER_BYTES = 64 * 1048576;
  static constexpr size_t DEFAULT_MAX_HEADER_SIZE = 1048576;
  static constexpr unsigned DEFAULT_MIN_BODY_RATE = 1024;
  static constexpr size_t DEFAULT_MAX_BODY_BYTES = 256 * 1048576;

  // A request header must be complete this long after its first byte (or,
  // on a new connection, after the connection opened): 30 s. A partial
  // header is then answered with 408, and the connection closes.
  unsigned header_timeout_ms = DEFAULT_HEADER_TIMEOUT_MS;
  // A keep-alive connection may wait this long for its next request: 60 s.
  unsigned idle_timeout_ms = DEFAULT_IDLE_TIMEOUT_MS;
  // Longest silence while a request body is being read: 30 s. Time during
  // which the server itself has stopped reading does not count.
  unsigned body_timeout_ms = DEFAULT_BODY_TIMEOUT_MS;
  // Bytes a second a request body must average: 1 KiB. A body may take
  // body_timeout_ms plus one second for every min_body_rate bytes that
  // have arrived; a client still short of that is only trickling, and its
  // connection is dropped like one that fell silent. Time during which the
  // server has stopped reading does not count. 0 turns the rate off, as
  // does a body_timeout_ms of 0.
  unsigned min_body_rate = DEFAULT_MIN_BODY_RATE;
  // Longest time queued response bytes may go without any being taken by
  // the client: 60 s; then the connection is dropped. A byte is taken when
  // it leaves the connection's buffer, or when the host's send queue goes
  // down as the client's system acknowledges it.
  unsigned write_timeout_ms = DEFAULT_WRITE_TIMEOUT_MS;
  // After the last byte of a closing connection, input is read and dropped
  // for at most this long before the socket closes, so that unread input
  // does not make the kernel reset the connection under the response: 2 s.
  unsigned linger_ms = DEFAULT_LINGER_MS;
  // Largest request body handed to a handler whole: 16 MiB. A longer one is
  // answered with 413 and the connection closes, before more than this is
  // buffered. 0 refuses every body byte (an empty body passes). Handlers
  // that stream the body are not limited.
  uint64_t max_body_size = DEFAULT_MAX_BODY_SIZE;
  // Connections of one service open at once: 0 (the default) means three
  // quarters of the process's descriptor limit. One already closed that
  // still lingers (linger_ms) or flushes its output counts until its
  // socket is closed. At the limit, the linger of one whose output is all
  // sent ends first; one still flushing its output is never cut for it.
  // Else a new connection takes the place of the one that has waited
  // longest without a request under way (a header only partly sent, or the
  // rest of a body whose request was answered, counts as none); one still
  // delivering its last answer is closed after it and keeps its place till
  // then, so the next one goes too. Else the one whose body arrives slowest
  // below min_body_rate (judged past its first second) makes room; else
  // the new one is refused, closed unanswered. A request being answered, or
  // a body that keeps the rate, is never cut for it.
  size_t max_connections = 0;
  // Bytes of incomplete request headers all connections of one service may
  // hold together: 64 MiB. The first 8 KiB of each header are always
  // granted; a header that would grow the total beyond it is refused.
  size_t max_header_bytes = DEFAULT_MAX_HEADER_BYTES;
  // Bytes of request bodies held for handlers that take them whole, all
  // connections of one service together: 256 MiB. The first 8 KiB of each
  // body are always granted; a body that would grow the total beyond it is
  // answered with 503 and the connection closes.
  size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // Largest request header of one request: 1 MiB. A longer one is answered
  // with 400 and the connection closes. Blank lines before the request line
  // are dropped as they arrive and do not count; header_timeout_ms bounds
  // how long a client may go on sending them.
  size_t max_header_size = DEFAULT_MAX_HEADER_SIZE;
};

}  // namespace vorn
