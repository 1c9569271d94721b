// vorn::HttpServerConnection: the framework's non-blocking HTTP/1.0 and
// HTTP/1.1 server connection, one object per accepted socket on a Selector2.
//
// It parses one request at a time from the TCP base's input (header up to
// 1 MiB, Content-Length or chunked bodies, "Expect: 100-continue"), refuses
// what it cannot parse with an HTTP/1.0 error response that closes the
// connection, and hands each request to the derived class through on_header
// and on_body (or, for classes that want it whole, on_request). The derived
// class answers with send and send_body; the connection chooses the framing
// and keep-alive, completes the response and then reads the next request or
// closes. A request that arrives before the previous response is complete is
// kept unread and served, from a deferred call of the loop, once that
// response is done and whoever completed it has returned. Everything runs on the
// loop's thread. The HTTP service's connection derives from this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpServerLimits.h>
#include <vorn/HttpResponse2.h>
#include <vorn/TcpConnection2.h>

namespace vorn {

class QRVQD_API HttpServerConnection : public TcpServerConnection2 {
 public:
  // A header block without its end after this many bytes is refused (the
  // default of limits().max_header_size).
  static constexpr size_t MAX_HEADER_SIZE = HttpServerLimits::DEFAULT_MAX_HEADER_SIZE;
  // Chunk data is handed over as it arrives, whatever the chunk's size; a
  // chunk-size line without its end after this many bytes is refused, as
  // are trailers longer than MAX_TRAILERS.
  static constexpr size_t MAX_CHUNK_LINE = 4096;
  static constexpr size_t MAX_TRAILERS = 65536;
  // Headers up to this size never count against the shared header budget,
  // nor bodies up to this size against the shared body budget.
  static constexpr size_t FREE_HEADER_BYTES = 8192;
  static constexpr size_t FREE_BODY_BYTES = 8192;
  // A request sent ahead is not read while more than this many response
  // bytes wait for the client: a client that pipelines without reading
  // cannot make the output queue grow without bound.
  static constexpr size_t MAX_QUEUED_OUTPUT = 1048576;

  HttpServerConnection();
  ~HttpServerConnection() override;

  // Writes status line, headers, rsp's body and `size` bytes at `body` as the
  // first piece. COMPLETE: that is all; CONTINUE: more follows through
  // send_body; ERROR: the response is abandoned and the connection closes.
  // Once per request; 22 when no request is outstanding or a header was
  // already sent. Otherwise 0 or the write error.
  int send(const HttpResponse2& rsp, const void* body, size_t size, HttpContentStatus status);
  // A further piece after send; any status but CONTINUE and ERROR marks it
  // the last. 22 before send or after the response completed.
  int send_body(const void* body, size_t size, HttpContentStatus status);
  // The whole response in one call.
  int send_response(const HttpResponse2& rsp) {
    return send(rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
  }
  // The response's header (and its own body) with the given status.
  int send_header(const HttpResponse2& rsp, HttpContentStatus status) {
    return send(rsp, nullptr, 0, status);
  }

  // Time limits, body limit and linger of this connection (see
  // HttpServerLimits.h); the defaults until set.
  void set_limits(const HttpServerLimits& limits);
  const HttpServerLimits& limits() const;
  // A count of incomplete-header bytes shared by the connections of one
  // server, held below limits().max_header_bytes; null: not shared.
  void share_header_bytes(size_t* total) { m_header_share.total = total; }
  // The same for bytes of bodies held for handlers that take them whole,
  // held below limits().max_body_bytes.
  void share_body_bytes(size_t* total) { m_body_share.total = total; }
  // A request body is being read (its header handed over, its end not yet
  // in); body_rate() is what it has averaged, in bytes a second.
  bool reading_body() const {
    return m_request_outstanding && m_header_deserialized && !m_request_body_complete &&
           !m_body_paused;
  }
  uint64_t body_rate() const;
  // A body being read that, past its first second, has averaged less than
  // limits().min_body_rate, the time the server itself stopped reading not
  // counted; never while the rate is off.
  bool body_below_min_rate() const;
  // Closes at once without flushing; a request under way learns of it as
  // of a client gone (on_body with ERROR, or on_cancel).
  void drop(int err);
  // No request under way: waiting for the next one, or for the rest of
  // its header, or reading the rest of a body whose request was answered
  // already, only to drop it; since wait_started_ms (monotonic ms).
  bool idle_or_in_header() const {
    return !m_request_outstanding && (!m_header_deserialized || !m_request_body_complete);
  }
  uint64_t wait_started_ms() const;

  // Sets "X-Qrva-Request-Key" of the current request.
  void set_request_key(const std::string& key);
  bool request_outstanding() const { return m_request_outstanding; }
  // The current request's version (the request object itself carries none).
  HttpVersion request_version() const { return m_req_version; }
  // Every later response closes its connection.
  void set_shutdown() { m_shutdown = true; }
  bool shutdown_set() const { return m_shutdown; }
  // The error with which the peer's side ended the connection, 0 before.
  int error_code() const { return m_error_code; }
  const HttpRequest2& request() const { return m_req; }

 protected:
  void on_open() override;
  void on_close(int err) override;
  void on_data(void* data, size_t len, size_t* consumed) override;

  // Called once per request with the whole body (by the default on_header
  // and on_body).
  virtual void on_request(const HttpRequest2& req);
  // The peer went away after the whole request had arrived.
  virtual void on_cancel(int err);
  // The request header, possibly with all or part of the body. The default
  // calls on_request when the status is COMPLETE.
  virtual void on_header(const HttpRequest2& req, HttpContentStatus status);
  // A further body piece; (nullptr, 0, ERROR) when the peer went away while
  // the body was arriving, or sent a malformed piece after the header was
  // handed over (the connection is then closed unanswered, error 71). The
  // default appends the piece to the request's body and calls on_request on
  // the last one.
  virtual void on_body(const char* data, size_t n, HttpContentStatus status);

  // Whether the current request's body is handed over whole (and so held
  // to limits().max_body_size). A class that streams bodies says false.
  virtual bool body_limited() const { return true; }
  // Whether the body handed over so far has not been taken yet: reading
  // stops until it has (polled). Asked after each body piece.
  virtual bool body_lagging() const { return false; }
  // Answers a body beyond the limit with 413 and a close, on the derived
  // class's behalf; the default sends it through send. A body refused for
  // the shared budget is answered with 503 instead (body_budget_spent()).
  // Both are refusals, HTTP/1.0 like every other one.
  virtual void refuse_body();
  bool body_budget_spent() const { return m_body_budget_spent; }

  // Ends the current response: resets for the next request (serving one
  // already buffered) or closes when a close is pending. Returns err.
  int complete_response(int err);

  HttpRequest2 m_req;
  HttpTransferEncoding m_rsp_transfer_encoding;
  HttpConnectionType m_req_connection_type;
  HttpVersion m_req_version;
  size_t m_req_bytes_needed;
  uint64_t m_rsp_content_length;
  uint64_t m_rsp_content_written;
  int m_error_code;
  bool m_header_deserialized;
  bool m_close_pending;
  bool m_request_outstanding;
  bool m_request_body_complete;
  bool m_shutdown;
  bool m_compress_rsp;

 private:
  struct Resume;
  class Watch;
  friend class Watch;

  int deserialize_header(char* src, size_t len, size_t* consumed);
  int send_100_continue();
  void handle_bad_request(const char* data, size_t len, HttpStatus status, const char* reason);
  void log_bad_request(const char* data, size_t len, const char* reason);
  int send_content(const void* body, size_t size, bool last);
  void deliver_header(HttpContentStatus status);
  void report_unread(const char* data, size_t len, bool awaiting_response);
  void schedule_resume();
  static void on_resume(Selector2* loop, void* closure);
  int next_piece(const char* p, size_t len, size_t* used, const char** piece, size_t* n,
                 bool* complete);
  bool over_body_limit(uint64_t more) const;
  void on_wait_expired(int wait);
  void on_write_stalled();
  void on_pause_poll();
  void after_write();
  void end_with_refusal();

  // Where the search for the header's end resumes after an incomplete
  // header, so a slow sender does not make every read rescan it all.
  size_t m_header_scan_from;
  // Set while on_data runs: a response completed inside a hook lets on_data
  // itself go on with the next buffered request.
  bool m_in_on_data;
  // The flag of the innermost running call that may lose the connection
  // (a hook, a read resumed); the destructor sets it, so that the caller
  // stops touching a connection a hook deleted.
  bool* m_gone_flag;
  // The pending deferred call that serves a request held back behind the
  // last response; null when none is pending.
  Resume* m_resume;
  std::unique_ptr<Watch> m_watch;
  // This connection's part of a byte count shared by the connections of
  // one server; of each header or body, only what lies beyond its free
  // first bytes is counted.
  struct ByteShare {
    size_t* total = nullptr;  // null: not shared
    size_t counted = 0;       // what this connection has added to *total
    // Whether `held` bytes fit under `limit` with what the others hold.
    bool allows(uint64_t held, size_t free, size_t limit) const;
    void count(uint64_t held, size_t free);
    void release();
  };
  // Incomplete-header bytes, and body bytes held for handlers that take
  // bodies whole.
  ByteShare m_header_share;
  ByteShare m_body_share;
  bool m_body_budget_spent;
  // Body bytes of the current request, and what is left of the chunk being
  // read (with its CR LF still owed once the data is in).
  uint64_t m_body_received;
  uint64_t m_chunk_left;
  bool m_chunk_crlf;
  // Reading stopped until a lagging handler has taken the body.
  bool m_body_paused;
};

}  // namespace vorn
