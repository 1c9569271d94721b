// Every fixed text of the system layer, in one place. The texts are part of the
// observable behaviour (operators and applications grep logs for them), so
// they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace SysText {

// Polling
constexpr const char* TIME_WENT_BACKWARDS = "time went backwards by ";
// Together with TIME_WENT_BACKWARDS around an amount it reads, for 5, "time went backwards by 5
// ms"; the leading space keeps the number apart from the unit.
constexpr const char* TIME_WENT_BACKWARDS_UNIT = " ms";

// TCP
constexpr const char* CONNECT_SOCKET = "socket() in sys_tcp_connect errno: ";
// The send and receive texts differ only in that one word, so a search for "failed size: " finds a
// failure on either buffer, with the size that was asked for written after it.
constexpr const char* SET_SEND_SIZE = "set_send_sockopt() failed size: ";
constexpr const char* SET_RECV_SIZE = "set_recv_sockopt() failed size: ";
constexpr const char* CONNECT_BLOCKING = "sys_so_set_blocking() in sys_tcp_connect errno:";
constexpr const char* CONNECT_NODELAY = "Error setting TCP_NODELAY for connected tcp socket ";
constexpr const char* CONNECT_POLL = "sys_poll1_complete() in sys_tcp_connect errno: ";
constexpr const char* CONNECT_SO_ERROR = "sys_so_get_so_error() in sys_tcp_connect errno: ";
// A text with no value to follow: it says itself that the result becomes -1 when the socket's
// pending error reads as none.
constexpr const char* CONNECT_NO_ERROR = "OS reported no error on socket, set to -1";
constexpr const char* CONNECT_REBLOCK = "sys_so_set_blocking() in sys_tcp_connect errno: ";
// Starts with a space so that it can stand after the error number of CONNECT_REBLOCK and still
// read as a sentence of its own.
constexpr const char* CONNECT_REBLOCK_TAIL = " Could not set socket to blocking after connect.";
constexpr const char* ASYNC_SOCKET = "sys_tcp_connect_async socket() errno:";
constexpr const char* ASYNC_BLOCKING = "sys_so_set_blocking() in sys_tcp_connect_async errno:";
constexpr const char* SERVER_SOCKET = "sys_tcp_server_open socket() errno:";
constexpr const char* SERVER_REUSE = "sys_tcp_server_open() SO_REUSEADDR errno:";
// The texts that end in an open parenthesis (the bind and listen texts of TCP, Unix and UDP) pair
// with ERRNO_TAIL, as in "sys_tcp_server_open bind(" + what was bound + ") errno:" + the number.
constexpr const char* SERVER_BIND = "sys_tcp_server_open bind(";
constexpr const char* SERVER_LISTEN = "sys_tcp_server_open listen(";
constexpr const char* ACCEPT_NODELAY = "Error setting TCP_NODELAY for accepted tcp socket ";
constexpr const char* EPHEMERAL_OPEN = "sys_tcp_server_open() in allocate_ephemeral errno:";
constexpr const char* EPHEMERAL_NAME = "sys_getsockname() in allocatate_ephemeral errno:";
constexpr const char* UNIX_BIND = "sys_unix_server_open bind(";
constexpr const char* UNIX_LISTEN = "sys_unix_server_open listen(";
constexpr const char* UNIX_PATH_TOO_LONG = "sys_unix_server_open path too long: ";
constexpr const char* PIPE_SERVER = "sys_tcp_server_open() in sys_tcp_pipe_open errno:";
constexpr const char* PIPE_NAME = "sys_getsockname() in sys_tcp_pipe_open errno:";
constexpr const char* PIPE_BLOCKING = "sys_so_set_blocking() in sys_tcp_pipe_open errno:";
constexpr const char* PIPE_CONNECT = "sys_tcp_connect() in sys_tcp_pipe_open errno:";
constexpr const char* PIPE_ACCEPT = "sys_tcp_accept() in sys_tcp_pipe_open errno:";
// Ends with "from " and a space, so what refused connection came from can follow it directly.
constexpr const char* PIPE_FOREIGN = "sys_tcp_pipe_open refused a connection from ";
constexpr const char* ERRNO_TAIL = ") errno:";
// ERRNO_MID and E_MID lead an error number in texts that have no parenthesis to close.
constexpr const char* ERRNO_MID = " errno:";
constexpr const char* E_MID = " e:";

// UDP and multicast
constexpr const char* UDP_OPEN_SOCKET = "socket() in sys_udp_open() errno:";
constexpr const char* UDP_OPEN_REUSE = "sys_udp_open() SO_REUSEADDR errno:";
constexpr const char* UDP_OPEN_BIND = "sys_udp_open() bind(";
constexpr const char* UDP_BIND_SOCKET = "sys_udp_open socket() errno:";
constexpr const char* UDP_BIND_REUSE = "sys_udp_open SO_REUSEADDR errno:";
constexpr const char* UDP_BIND_BIND = "sys_udp_open bind(";
constexpr const char* MCAST_JOIN = "sys_mcast_join() join ";
constexpr const char* MCAST_UNJOIN = "sys_mcast_unjoin() unjoin ";
// A one-character joiner, so two values written on either side of it read as one token; MCAST_FD
// then names the socket, as in " fd=7".
constexpr const char* MCAST_IFACE_SEP = "-";
constexpr const char* MCAST_FD = " fd=";
constexpr const char* MCAST_ERRNO = "errno:";

// Names
constexpr const char* RESOLVE_ASSERTION =
    "Assertion Failed: (hp && !s_error) || (!hp && (s_error || h_error))";
constexpr const char* GETHOSTNAME_FAILED = "sys_gethostname() errno: ";
// Unlike GETHOSTNAME_FAILED it says "err = ", so the two failures are told apart in a log search.
constexpr const char* GETPEERNAME_FAILED = "sys_getpeername() err = ";

// SOCKS
constexpr const char* SOCKS_NO_PROXY = "SOCKS proxy server address not specified";
constexpr const char* SOCKS_NO_DEST = "SOCKS destination address not specified";
constexpr const char* SOCKS_BAD_PROXY = "Could not determine SOCKS proxy server address";
// For a port that was not given at all; SOCKS_BAD_DEST_PORT is the text for one that was given but
// lies out of range.
constexpr const char* SOCKS_NO_DEST_PORT = "Destination port not specified";
constexpr const char* SOCKS_BAD_DEST_PORT = "Destination port out of range";
constexpr const char* SOCKS_CONNECT = "Couldn't connect to SOCKS server, err: ";
constexpr const char* SOCKS_REJECTED = "SOCKS request rejected";
constexpr const char* SOCKS_IDENTD = "SOCKS gateway requires identd";
// 255 is the most that the one-byte length fields of SOCKS 5 can carry, for user names and
// passwords here and for host names in SOCKS_5_HOST_TOO_LONG.
constexpr const char* SOCKS_CRED_TOO_LONG =
    "SOCKS usernames/passwords cannot exceed 255 characters";
constexpr const char* SOCKS_AUTH_UNACCEPTABLE = "Specified authentication method(s) unacceptable";
constexpr const char* SOCKS_AUTH_REQUIRED = "Server requires authentication but none supplied.";
constexpr const char* SOCKS_5_HOST_TOO_LONG =
    "SOCKS destination host names cannot exceed 255 characters";
constexpr const char* SOCKS_5_NO_PORT = "Cannot connect to SOCKS server without port specified";
constexpr const char* SOCKS_5_BOUND_UNKNOWN = "Cannot determine SOCKS server's bound address";

// Processes
constexpr const char* PROC_NO_PATH = "no path given for create process";
// PROC_FORK and PROC_FORK_FAILED stand on either side of what was forked, with the error number
// after, as in "fork " + name + " failed, err: " + 11.
constexpr const char* PROC_FORK = "fork ";
constexpr const char* PROC_FORK_FAILED = " failed, err: ";
constexpr const char* PROC_DUP_2 = "dup2 error ";
constexpr const char* PROC_ENV = "Error when assigning environment variables: ";
// Joins a key and its value with spaces around the sign, as in "NAME = value", inside PROC_ENV.
constexpr const char* PROC_ENV_ASSIGN = " = ";
constexpr const char* PROC_CLOSE = "Error when closing files: ";
constexpr const char* PROC_CHDIR = "chdir ";
constexpr const char* PROC_CHDIR_ERR = " err: ";
// PROC_EXEC and PROC_EXEC_END bracket the error number, as in " failed to start, err[2] ", with a
// trailing space for what follows.
constexpr const char* PROC_EXEC = " failed to start, err[";
constexpr const char* PROC_EXEC_END = "] ";
constexpr const char* QUOTE = "\"";
// The user's text carries the error and then, after PROC_USERNAME_UID, the real user id that was
// looked up; the functions themselves return "error", and these texts only go to the log.
constexpr const char* PROC_USERNAME = "sys_getusername() e:";
constexpr const char* PROC_USERNAME_UID = " uid: ";
constexpr const char* PROC_EXENAME = "sys_getexename() e:";

}  // namespace SysText
}  // namespace vorn
