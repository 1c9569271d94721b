// The small synchronous TCP client of the authentication conversation:
// connect to "host:port", write a text, read a reply, each step bounded by
// its own time limit. One client serves one conversation and is then
// destroyed. Plain TCP, no TLS.
//
// The blocking calls drive a private Boost.Asio I/O context on the calling
// thread; a deadline timer closes the socket when a limit passes, which
// aborts the operation in progress. The connect limit is one absolute
// deadline shared by every resolved address.
//
// Replies are framed by JsonReplyFramer (read_json_object): a reply ends at
// the brace that closes its top-level object, braces inside strings do not
// count, a reply may not exceed kMaxReplyBytes, and anything but white space
// after the closing brace is refused. read_until keeps the plain "read up to
// a delimiter" form.
//
// Error policy: every network failure is returned as an Error (QD_E_INVAL for
// a host without port, QD_E_NO_CONN for connect, write and read failures,
// QD_E_PROTOCOL for a refused reply framing); a failure of the I/O context
// itself inside write or read is thrown as boost::system::system_error.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "Error.h"

namespace Quorvel {
namespace Datafeed {

// Finds the end of one JSON object in a byte stream fed in pieces. Tracks
// string literals (with escapes) and nesting, so a "}" inside a string or a
// nested object does not end the reply. Leading white space is skipped; a
// first other byte that is not "{" ends the framing at once as NOT_OBJECT
// (the caller hands what it has to the JSON parser, which refuses it).
class JsonReplyFramer {
 public:
  enum State { NEED_MORE, COMPLETE, NOT_OBJECT, TRAILING_BYTES, TOO_LARGE };

  explicit JsonReplyFramer(size_t max_bytes) : m_max_bytes(max_bytes) {}

  // Consumes `size` more bytes of the stream. Once the state is no longer
  // NEED_MORE it stays as it is, except that bytes other than white space
  // arriving after COMPLETE turn it into TRAILING_BYTES.
  State feed(const char* data, size_t size);

  State state() const { return m_state; }
  // Length of the reply: up to and including the closing brace once COMPLETE.
  size_t end() const { return m_end; }

 private:
  size_t m_max_bytes;
  size_t m_seen = 0;
  size_t m_end = 0;
  size_t m_depth = 0;
  bool m_started = false;
  bool m_in_string = false;
  bool m_escape = false;
  State m_state = NEED_MORE;
};

class BlockingTcpClient {
 public:
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  BlockingTcpClient();
  ~BlockingTcpClient();
  BlockingTcpClient(const BlockingTcpClient&) = delete;
  BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

  // `host` is a host, a colon and a port (or service name) in one text.
  Error connect(const std::string& host, boost::posix_time::time_duration timeout);
  // Sends every byte of `data`, nothing added.
  Error write(const std::string& data, boost::posix_time::time_duration timeout);
  // Reads until the input holds `ch`, then hands over everything received
  // (also bytes behind the delimiter); `data_out` stays empty on failure.
  Error read_until(char ch, boost::posix_time::time_duration timeout, std::string& data_out);
  // Reads one JSON object reply (see JsonReplyFramer) and hands it over.
  Error read_json_object(boost::posix_time::time_duration timeout, std::string& data_out);

 private:
  void check_deadline();
  void arm(const boost::posix_time::ptime& deadline);
  // Runs the I/O context until `m_result` is no longer would-block.
  void run_until_done();

  boost::asio::io_context m_io_service;
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::deadline_timer m_deadline;
  boost::asio::streambuf m_input_buffer;
  boost::system::error_code m_result;
  size_t m_transferred = 0;
};

}  // namespace Datafeed
}  // namespace Quorvel
