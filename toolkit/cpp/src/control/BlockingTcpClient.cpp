// Blocking connect, write and read over Boost.Asio with a deadline actor.
#include "private/BlockingTcpClient.h"

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "ControlTexts.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// Only the four JSON white-space bytes count as blank. They are skipped before the opening brace
// and are the only bytes allowed after the closing one.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Takes the time from the deadline timer's own clock, so comparisons with `expires_at()` and
// deadlines built from it use the same time base.
boost::posix_time::ptime now() { return boost::asio::deadline_timer::traits_type::now(); }

// A code no completed operation reports: the operation is still running.
const boost::system::error_code kWouldBlock = boost::asio::error::would_block;

}  // namespace

// ---- JsonReplyFramer ---------------------------------------------------------------

JsonReplyFramer::State JsonReplyFramer::feed(const char* data, size_t size) {
  // All parsing state lives in members, so a reply can arrive in pieces of any size. A split
  // inside a string or just after a backslash carries on correctly with the next call. `m_seen`
  // counts every byte fed across all calls.
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    ++m_seen;
    // Once the object is closed, only white space may follow. `{"a":1} \n` stays COMPLETE, while
    // `{"a":1}x` turns TRAILING_BYTES at the `x`.
    if (m_state == COMPLETE) {
      if (!is_blank(c)) m_state = TRAILING_BYTES;
      if (m_state != COMPLETE) return m_state;
      continue;
    }
    // TOO_LARGE, NOT_OBJECT and TRAILING_BYTES are final: each later byte is counted but otherwise
    // ignored.
    if (m_state != NEED_MORE) return m_state;
    // The size check runs only while the object is still open, so white space after completion is
    // never limited. Leading blanks do count. With a limit of 10, the eleven-byte `{"ab":"cd"}`
    // becomes TOO_LARGE on its closing brace.
    if (m_seen > m_max_bytes) {
      m_state = TOO_LARGE;
      return m_state;
    }
    // Before the object starts, any byte other than a blank or `{` ends framing as NOT_OBJECT,
    // with `m_end` marking that byte.
    if (!m_started) {
      if (is_blank(c)) continue;
      if (c != '{') {
        m_end = m_seen;
        m_state = NOT_OBJECT;
        return m_state;
      }
      m_started = true;
      m_depth = 1;
      continue;
    }
    // Inside a string, brackets and braces do not change the depth. A backslash shields the next
    // byte, so `\"` does not end the string.
    if (m_in_string) {
      if (m_escape) {
        m_escape = false;
      } else if (c == '\\') {
        m_escape = true;
      } else if (c == '"') {
        m_in_string = false;
      }
      continue;
    }
    // Braces and brackets share one depth counter and are not matched by kind, so `{[}]` frames as
    // complete; checking the structure is left to the parser.
    switch (c) {
      case '"':
        m_in_string = true;
        break;
      case '{':
      case '[':
        ++m_depth;
        break;
      case '}':
      case ']':
        // `m_end` is the byte count up to and including the bracket that brought the depth back to
        // zero.
        if (--m_depth == 0) {
          m_end = m_seen;
          // A "]" closing the outermost level is malformed: hand it to the
          // parser, which refuses it with the text.
          m_state = c == '}' ? COMPLETE : NOT_OBJECT;
          if (m_state == NOT_OBJECT) return m_state;
        }
        break;
      default:
        break;
    }
  }
  return m_state;
}

// ---- BlockingTcpClient ---------------------------------------------------------------

BlockingTcpClient::BlockingTcpClient() : m_socket(m_io_service), m_deadline(m_io_service) {
  // The deadline starts at infinity, so the actor's first check closes nothing. `check_deadline`
  // then keeps one wait pending for the client's whole life.
  m_deadline.expires_at(boost::posix_time::pos_infin);
  check_deadline();
}

// Error codes are taken and dropped so the destructor cannot throw.
BlockingTcpClient::~BlockingTcpClient() {
  boost::system::error_code ignored;
  m_deadline.cancel(ignored);
  m_socket.close(ignored);
}

// The deadline actor. It runs whenever its wait ends, either because the time passed or because
// `arm` reset the expiry and so cancelled the wait. It then waits again on whatever expiry is
// current.
void BlockingTcpClient::check_deadline() {
  if (m_deadline.expires_at() <= now()) {
    // Closing aborts whatever operation is running; it then fails with
    // operation_aborted.
    boost::system::error_code ignored;
    m_socket.close(ignored);
    // After closing, the expiry is pushed back to infinity, so the actor does not keep closing the
    // socket on every pass.
    m_deadline.expires_at(boost::posix_time::pos_infin);
  }
  // The wait's error code is ignored on purpose. Expiry and cancellation by a re-arm both land
  // here, and the time comparison above tells them apart.
  m_deadline.async_wait([this](const boost::system::error_code&) { check_deadline(); });
}

// Changing the expiry cancels the pending wait. The actor then re-waits with the new time, so no
// other bookkeeping is needed.
void BlockingTcpClient::arm(const boost::posix_time::ptime& deadline) {
  m_deadline.expires_at(deadline);
}

// Runs handlers one at a time until the current operation's handler replaces `kWouldBlock` with
// its result. When `run_one` returns 0 the service has stopped, and `restart` lets the next
// `run_one` proceed.
void BlockingTcpClient::run_until_done() {
  while (m_result == kWouldBlock) {
    if (m_io_service.run_one() == 0) m_io_service.restart();
  }
}

// `host` is split on every colon. For "h:9000" the first piece is the name and the second the
// service; any further pieces are ignored.
Error BlockingTcpClient::connect(const std::string& host,
                                 boost::posix_time::time_duration timeout) {
  std::vector<std::string> pieces;
  boost::split(pieces, host, boost::is_any_of(":"));
  if (pieces.size() < 2) {
    return Error(Error::QD_E_INVAL, ControlText::NO_PORT_FOUND + host);
  }
  try {
    boost::asio::ip::tcp::resolver resolver(m_io_service);
    // `resolve` reports failure by throwing, which the catch below turns into QD_E_NO_CONN.
    // `address_configured` limits results to address families configured on this host.
    auto endpoints =
        resolver.resolve(pieces[0], pieces[1], boost::asio::ip::tcp::resolver::address_configured);
    // One deadline for all addresses: a later address gets what is left.
    const boost::posix_time::ptime deadline = now() + timeout;
    // Starts as host_not_found, so an empty endpoint list is reported as such.
    boost::system::error_code last = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      // With a 10 s timeout, a first address that fails after 7 s leaves 3 s for the next one.
      // Once no time is left, the loop stops with operation_aborted.
      if (now() >= deadline) {
        last = boost::asio::error::operation_aborted;
        break;
      }
      boost::system::error_code ignored;
      // Each attempt starts from a closed socket, so one left over from a failed address cannot
      // interfere.
      m_socket.close(ignored);
      arm(deadline);
      m_result = kWouldBlock;
      m_socket.async_connect(entry.endpoint(),
                             [this](const boost::system::error_code& ec) { m_result = ec; });
      run_until_done();
      // The actor may have closed the socket just as the connect completed.
      if (!m_result && m_socket.is_open()) {
        arm(boost::posix_time::pos_infin);
        return Error::NoError;
      }
      // A success found on a closed socket is recorded as aborted rather than as success.
      last = m_result ? m_result : boost::system::error_code(boost::asio::error::operation_aborted);
    }
    // The deadline is disarmed on every exit so the actor cannot close the socket during a later
    // operation.
    arm(boost::posix_time::pos_infin);
    return Error(Error::QD_E_NO_CONN,
                 ControlText::UNABLE_TO_CONNECT + host + ": " + last.message());
  } catch (const std::exception& e) {
    return Error(Error::QD_E_NO_CONN, ControlText::UNABLE_TO_CONNECT + host + ": " + e.what());
  }
}

// `async_write` completes only when the whole string is sent or an error occurs. The deadline
// covers the whole write.
Error BlockingTcpClient::write(const std::string& data, boost::posix_time::time_duration timeout) {
  arm(now() + timeout);
  m_result = kWouldBlock;
  boost::asio::async_write(m_socket, boost::asio::buffer(data),
                           [this](const boost::system::error_code& ec, size_t) { m_result = ec; });
  run_until_done();
  // Disarmed before any return, so a timeout cannot fire between operations.
  arm(boost::posix_time::pos_infin);
  if (m_result)
    return Error(Error::QD_E_NO_CONN, ControlText::UNABLE_TO_WRITE + m_result.message());
  return Error::NoError;
}

// `async_read_until` may pull in bytes past `ch`. All buffered bytes are handed back and the
// buffer is emptied.
Error BlockingTcpClient::read_until(char ch, boost::posix_time::time_duration timeout,
                                    std::string& data_out) {
  data_out.clear();
  arm(now() + timeout);
  m_result = kWouldBlock;
  boost::asio::async_read_until(
      m_socket, m_input_buffer, ch,
      [this](const boost::system::error_code& ec, size_t) { m_result = ec; });
  run_until_done();
  arm(boost::posix_time::pos_infin);
  if (m_result) return Error(Error::QD_E_NO_CONN, ControlText::UNABLE_TO_READ + m_result.message());
  // Everything received goes out, also bytes behind the delimiter.
  const char* p = boost::asio::buffer_cast<const char*>(m_input_buffer.data());
  data_out.assign(p, m_input_buffer.size());
  m_input_buffer.consume(m_input_buffer.size());
  return Error::NoError;
}

// Reads exactly one JSON object. Bytes already buffered are framed first, then chunks of up to
// 4096 bytes are read until the framer leaves NEED_MORE. One deadline covers the whole reply, not
// each chunk.
Error BlockingTcpClient::read_json_object(boost::posix_time::time_duration timeout,
                                          std::string& data_out) {
  data_out.clear();
  JsonReplyFramer framer(kMaxReplyBytes);
  if (m_input_buffer.size() != 0) {
    framer.feed(boost::asio::buffer_cast<const char*>(m_input_buffer.data()),
                m_input_buffer.size());
  }
  arm(now() + timeout);
  while (framer.state() == JsonReplyFramer::NEED_MORE) {
    m_result = kWouldBlock;
    m_transferred = 0;
    m_socket.async_read_some(m_input_buffer.prepare(4096),
                             [this](const boost::system::error_code& ec, size_t n) {
                               m_result = ec;
                               m_transferred = n;
                             });
    run_until_done();
    // Received bytes are committed even on error, so the `consume` below discards them along with
    // the rest.
    m_input_buffer.commit(m_transferred);
    if (m_result) {
      arm(boost::posix_time::pos_infin);
      m_input_buffer.consume(m_input_buffer.size());
      return Error(Error::QD_E_NO_CONN, ControlText::UNABLE_TO_READ + m_result.message());
    }
    const char* p = boost::asio::buffer_cast<const char*>(m_input_buffer.data());
    // The chunk just committed is the tail of the buffer, so only those `m_transferred` bytes go
    // to the framer.
    framer.feed(p + m_input_buffer.size() - m_transferred, m_transferred);
  }
  arm(boost::posix_time::pos_infin);
  // Every exit empties the buffer, so the next reply is framed from its first byte. White space
  // after the object is handed out with it.
  const size_t buffered = m_input_buffer.size();
  const char* p = boost::asio::buffer_cast<const char*>(m_input_buffer.data());
  switch (framer.state()) {
    case JsonReplyFramer::TOO_LARGE:
      m_input_buffer.consume(buffered);
      return Error(Error::QD_E_PROTOCOL, ControlText::REPLY_TOO_LARGE +
                                             std::to_string(kMaxReplyBytes) +
                                             ControlText::REPLY_TOO_LARGE_2);
    case JsonReplyFramer::TRAILING_BYTES:
      m_input_buffer.consume(buffered);
      return Error(Error::QD_E_PROTOCOL, ControlText::REPLY_TRAILING_BYTES);
    default:
      // COMPLETE (perhaps with white space behind it) or NOT_OBJECT, which
      // the JSON parser refuses with the reply text.
      data_out.assign(p, buffered);
      m_input_buffer.consume(buffered);
      return Error::NoError;
  }
}

}  // namespace Datafeed
}  // namespace Quorvel
