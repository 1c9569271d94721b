// Connection layer and bookkeeping of the blocking client HttpClient3: the
// peer's host text and address, a named success/failure counter, one TCP
// socket with bounded waits, and the request outcome statistics.
#pragma once

#include <vorn/detail/http_constants.h>
#include <vorn/sys/networking.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace vorn {
namespace detail {

// Pairs the host text as given with the address it resolved to; a new object and one after clear()
// both hold an empty host and ip_address(0, 0).
class PeerAddress {
 public:
  PeerAddress() : m_ip(0, 0) {}
  const std::string& host() const { return m_host; }
  const ip_address& ip() const { return m_ip; }
  void clear() {
    m_host.clear();
    m_ip = ip_address(0, 0);
  }
  // Resolves "host[:port]"; on failure `out` is unchanged.
  static int sys_parse_ip_port(PeerAddress* out, const std::string& host,
                               unsigned short default_port);

 private:
  std::string m_host;
  ip_address m_ip;
};

std::ostream& operator<<(std::ostream& os, const PeerAddress& p);

// Two signed 64-bit tallies under a fixed name; the total is summed on each call rather than
// stored, so 3 successes and 1 failure give 4. Increments are plain ++ with no locking.
class SuccessFailureCounter {
 public:
  explicit SuccessFailureCounter(const std::string& name)
      : m_name(name), m_success(0), m_failure(0) {}
  const std::string& get_name() const { return m_name; }
  void increment_success_count() { ++m_success; }
  void increment_failure_count() { ++m_failure; }
  int64_t get_success_count() const { return m_success; }
  int64_t get_failure_count() const { return m_failure; }
  int64_t get_total_count() const { return m_success + m_failure; }

 private:
  std::string m_name;
  int64_t m_success;
  int64_t m_failure;
};

std::ostream& operator<<(std::ostream& os, const SuccessFailureCounter& c);

// One socket whose waits are bounded by max_inactivity_ms; a descriptor of -1 is the only state
// is_closed() treats as closed, and copying is deleted so no two objects hold the same descriptor.
class HttpClientSocket {
 public:
  HttpClientSocket();
  ~HttpClientSocket();
  HttpClientSocket(const HttpClientSocket&) = delete;
  HttpClientSocket& operator=(const HttpClientSocket&) = delete;

  int connect(const PeerAddress& peer, int max_inactivity_ms);
  void close();
  bool is_closed() const { return m_sock == -1; }
  const PeerAddress& peer_address() const { return m_peer_address; }
  const SuccessFailureCounter& connect_counter() const { return m_connect_counter; }
  int write_complete(const void* buf, int size, int max_inactivity_ms);
  int poll_for_read(int max_inactivity_ms);
  int read(void* buf, int size, int* nread);
  int get_so_error(int* so_error);
  // Bytes or an end of stream waiting on an idle connection.
  bool has_input();

 private:
  int connect_impl(const PeerAddress& peer, int max_inactivity_ms);

  sys_socket_t m_sock;
  PeerAddress m_peer_address;
  SuccessFailureCounter m_connect_counter;
};

// Counts outcomes two ways: a success/failure tally named "request counts", and one counter per
// HttpStatus seen, kept in status order by the map.
class RequestStats {
 public:
  typedef std::map<HttpStatus, int64_t> status_count_map_t;
  RequestStats() : m_requests("request counts") {}
  void increment_success_count() { m_requests.increment_success_count(); }
  void increment_error_count() { m_requests.increment_failure_count(); }
  // operator[] inserts a missing status at 0 before the increment, so the first response with a
  // given status stores 1, and a status never seen has no entry at all.
  void response_status(HttpStatus s) { ++m_status_counts[s]; }
  const SuccessFailureCounter& requests() const { return m_requests; }
  const status_count_map_t& status_counts() const { return m_status_counts; }
  void print() const;
  // The text print() traces.
  std::string to_string() const;

 private:
  SuccessFailureCounter m_requests;
  status_count_map_t m_status_counts;
};

}  // namespace detail
}  // namespace vorn
