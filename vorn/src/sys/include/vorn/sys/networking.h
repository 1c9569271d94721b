// Descriptor, socket, polling, name-resolution, UDP multicast and SOCKS
// wrappers of the framework. Every other component touches descriptors only
// through these functions.
//
// One error convention for every function returning `int`: 0 is success;
// otherwise the thread's errno right after the failing call (-1 when errno
// was 0); a single read or write that moves 0 bytes for a non-empty request
// returns 32 (SYS_ERROR_ECLOSED); limits that pass return 110. Addresses and
// ports are IPv4 values in host byte order at every interface.
#pragma once

#include <iosfwd>
#include <string>

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

namespace vorn {

typedef int sys_socket_t;

const sys_socket_t SYS_INVALID_SOCKET = -1;
const unsigned SYS_LOCALHOST = 0x7F000001u;
const int SYS_MAX_SOCKET_BUFFER_SIZE = 0x20000;
const int SYS_MAX_IP_PORT_STRING = 24;
const unsigned char SOCKS_PROTOCOL_4 = 4;
const unsigned char SOCKS_PROTOCOL_5 = 5;

// The platform's own error numbers, named.
const int SYS_ERROR_E2BIG = 7;
const int SYS_ERROR_EINTR = 4;
const int SYS_ERROR_EINPROGRESS = 115;
const int SYS_ERROR_EBADF = 9;
const int SYS_ERROR_EWOULDBLOCK = 11;
const int SYS_ERROR_EACCESS = 13;
const int SYS_ERROR_EEXIST = 17;
const int SYS_ERROR_EINVAL = 22;
const int SYS_ERROR_ELIMIT = 24;
const int SYS_ERROR_ECLOSED = 32;
const int SYS_ERROR_ELOOP = 40;
const int SYS_ERROR_EPROTO = 71;
const int SYS_ERROR_EOPNOTSUPP = 95;
const int SYS_ERROR_EAFNOSUPPORT = 97;
const int SYS_ERROR_ENETUNREACH = 101;
const int SYS_ERROR_ECONNABORTED = 103;
const int SYS_ERROR_ECONNRESET = 104;
const int SYS_ERROR_ETIMEDOUT = 110;
const int SYS_ERROR_ECONNREFUSED = 111;
const int SYS_ERROR_EHOSTUNREACH = 113;
const int SYS_ERROR_ESTALE = 116;

// An IPv4 address and port, both in host order.
struct QRVQD_API ip_address {
  unsigned addr;
  unsigned short port;
  ip_address(unsigned a, unsigned short p) : addr(a), port(p) {}
};

// Laid out exactly like the platform's poll entry: sys_poll hands the array
// to poll() unchanged. Bits: readable 1, priority 2, writable 4, error 8,
// hang-up 16.
struct sys_poll_sock_t {
  sys_socket_t sock;
  short events;
  short events_ready;
};

// ---- Reading and writing --------------------------------------------------

QRVQD_API int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
QRVQD_API int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// send() without SIGPIPE: a vanished peer gives 32 instead of a signal.
QRVQD_API int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes,
                               int* bytes_written);
// Until all bytes moved; interruptions are retried; counts are reported on failure too.
QRVQD_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
QRVQD_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                 int* bytes_written);
// As above, waiting at most `max_inactivity_ms` for each portion (0: no wait,
// negative: no limit); 110 when a wait runs out.
QRVQD_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                                int max_inactivity_ms);
QRVQD_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                 int* bytes_written, int max_inactivity_ms);
QRVQD_API int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                        int* bytes_written, int max_inactivity_ms);

// ---- Descriptors, pipes and addresses ----------------------------------------

// -1 is accepted and gives 0 without a call.
QRVQD_API int sys_close_socket(sys_socket_t sock);
QRVQD_API int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block);
// Closes both ends; 0, else (read-end result << 16) | write-end result.
QRVQD_API int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable);
// Pass descriptor `s` over a connected local stream socket.
QRVQD_API int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
// Receive one descriptor (marked close-on-exec); 22 with *s = -1 when the
// message carried none.
QRVQD_API int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);
QRVQD_API int sys_getsockname(sys_socket_t sock, unsigned* local_address,
                              unsigned short* local_port);
QRVQD_API int sys_getpeername(sys_socket_t sock, unsigned* peer_address, unsigned short* peer_port);
// Peer host name by reverse look-up (numeric text when the address has no
// name); a failed look-up returns the resolver's own (negative) code.
QRVQD_API int sys_getpeername(sys_socket_t sock, std::string* peer_hostname,
                              unsigned short* peer_port);

// ---- Socket options (getters write only on success) ---------------------------

QRVQD_API int sys_so_set_mcast_if(sys_socket_t sock, unsigned iface_ip);
QRVQD_API int sys_so_get_mcast_if(sys_socket_t sock, unsigned* iface_ip);
QRVQD_API int sys_so_get_so_error(sys_socket_t sock, int* error);
QRVQD_API int sys_so_set_ttl(sys_socket_t sock, int ttl);
QRVQD_API int sys_so_get_ttl(sys_socket_t sock, int* ttl);
QRVQD_API int sys_so_set_recv_size(sys_socket_t sock, int size);
QRVQD_API int sys_so_get_recv_size(sys_socket_t sock, int* size);
QRVQD_API int sys_so_set_send_size(sys_socket_t sock, int size);
QRVQD_API int sys_so_get_send_size(sys_socket_t sock, int* size);
QRVQD_API int sys_so_set_blocking(sys_socket_t sock, bool should_block);
QRVQD_API int sys_so_get_blocking(sys_socket_t sock, bool* block_mode);
QRVQD_API int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
QRVQD_API int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode);
QRVQD_API int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
QRVQD_API int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
QRVQD_API int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);
QRVQD_API int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
QRVQD_API int sys_so_set_timestamp(sys_socket_t sock);

// ---- Polling -------------------------------------------------------------------

// A descriptor in error state is reported ready for everything asked, so the
// caller's next call surfaces the error. A time-out is 0 with no events.
QRVQD_API int sys_poll1(sys_socket_t sock, int events_of_interest, int* events_ready,
                        int max_wait_time_in_ms);
QRVQD_API int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready,
                       int max_wait_time_in_ms);
// As sys_poll1, but signals do not shorten the total wait.
QRVQD_API int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                                 int max_wait_time_in_ms);

// ---- TCP -------------------------------------------------------------------------

// Buffer sizes of 0 mean SYS_MAX_SOCKET_BUFFER_SIZE. `max_wait_ms` > 0 bounds
// the connect; the socket is blocking afterwards either way.
QRVQD_API int sys_tcp_connect(sys_socket_t* sock, unsigned ip_address, unsigned short port,
                              int max_wait_ms, int send_size, int recv_size);
// A non-blocking socket whose connect is done or under way.
QRVQD_API int sys_tcp_connect_async(sys_socket_t* sock, unsigned ip_address, unsigned short port,
                                    int send_size, int recv_size);
// Listening socket on ip:port (0 = any address / a free port), backlog 128.
QRVQD_API int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag,
                                  unsigned ip, int send_size, int recv_size);
QRVQD_API int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned* peer_ip,
                             unsigned short* peer_port);
// A port that was free a moment ago; nothing reserves it.
QRVQD_API int allocate_ephemeral_port(unsigned short* port_out);
// Listening local stream socket on the file-system path `port`.
QRVQD_API int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag);
// A connected pair of TCP sockets on 127.0.0.1 (wake-up channel, child
// stdio): *sock1 the connecting end, *sock2 the accepted end.
QRVQD_API int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);

// ---- UDP and multicast --------------------------------------------------------------

QRVQD_API int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
QRVQD_API int sys_udp_bind(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag);
QRVQD_API int sys_mcast_join(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip);
QRVQD_API int sys_mcast_unjoin(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip);
QRVQD_API int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                         unsigned to_ip, unsigned short to_port);
// A 0-byte datagram is a success with count 0.
QRVQD_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                           unsigned* from_ip, unsigned short* from_port);
// Also the receive time: the kernel's stamp when sys_so_set_timestamp is on,
// else the time of the call.
QRVQD_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                           unsigned* from_ip, unsigned short* from_port, long* sec,
                           unsigned* usecs);

// ---- Names and addresses -------------------------------------------------------------

// Decimal text (digits at the start; above 65535 is 22) or a service name
// ("name", "name/proto"; tcp tried before udp).
QRVQD_API int sys_name_to_port(const char* port_string, unsigned short* port);
QRVQD_API unsigned short sys_name_to_port_w_default(const char* port_string,
                                                    unsigned short default_port);
// Dotted quad or host name (first IPv4 address); resolver failures map to
// errno values (unknown host 2).
QRVQD_API int sys_name_to_ip(const char* host_string, unsigned* ip_address);
QRVQD_API unsigned sys_name_to_ip_w_default(const char* host_string, unsigned default_ip);
// "host:port" or "host" (then `def_port`, which must not be 0). Returns the
// address error, else the port error, else 0.
QRVQD_API int sys_parse_ip_port(const char* input_string, unsigned* ip, unsigned short* port,
                                unsigned short def_port);
// `dest` needs SYS_MAX_IP_PORT_STRING bytes; results are the text lengths.
QRVQD_API int sys_ip_to_string(unsigned ip, char* dest);
QRVQD_API int sys_ip_port_to_string(unsigned ip, unsigned short port, char* dest);
QRVQD_API std::string sys_ip_to_string(unsigned ip);
QRVQD_API std::string sys_ip_port_to_string(unsigned ip, unsigned short port);
// The dotted quad, with ":port" when the port is not 0.
QRVQD_API std::ostream& operator<<(std::ostream& os, const ip_address& val);
// The host name, always terminated within `namelen`; "localhost" and the
// error number when it cannot be read.
QRVQD_API int sys_gethostname(char* name, int namelen);
QRVQD_API std::string sys_gethostname();
// "peer-host:port" of a connected socket, or "" when it cannot be named.
QRVQD_API std::string sys_get_peer_hostname_port(sys_socket_t sock);

// ---- SOCKS client connections ---------------------------------------------------------

// Connect through a SOCKS 4/4a proxy. `proxy_addr` is "host:port",
// `dest_addr` "host:port"; the socket is blocking on success.
QRVQD_API int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr,
                                     const char* dest_addr, const char* uname,
                                     int max_inactivity_ms);
// Connect through a SOCKS 5 proxy, with user name and password when both are
// given; `*bound_addr` (when not null) receives the proxy's bound address.
QRVQD_API int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr,
                                     const char* dest_addr, const char* uname, const char* pass,
                                     int max_inactivity_ms, std::string* bound_addr);
// `version` 4 uses SOCKS 4/4a, anything else SOCKS 5.
QRVQD_API int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr,
                                    const char* dest_addr, int version, const char* uname,
                                    const char* pass, int max_inactivity_ms,
                                    std::string* bound_addr);

}  // namespace vorn
