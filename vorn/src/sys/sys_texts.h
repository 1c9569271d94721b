// Every log text of the system layer, in one place so they can be audited.
#pragma once

namespace vorn {
namespace sys_texts {

// Polling
constexpr const char* time_went_backwards = "time went backwards by ";
// The two texts frame a count of milliseconds: the first ends in a space and the second begins
// with one, so they read as "time went backwards by N ms".
constexpr const char* time_went_backwards_unit = " ms";

// TCP
constexpr const char* connect_socket = "socket() in sys_tcp_connect errno: ";
// This text and the next end in "size: ", so the requested buffer size follows them directly.
constexpr const char* set_send_size = "set_send_sockopt() failed size: ";
constexpr const char* set_recv_size = "set_recv_sockopt() failed size: ";
// The errno value is appended straight after the colon, with no space in between.
constexpr const char* connect_blocking = "sys_so_set_blocking() in sys_tcp_connect errno:";
constexpr const char* connect_nodelay = "Error setting TCP_NODELAY for connected tcp socket ";
constexpr const char* connect_poll = "sys_poll1_complete() in sys_tcp_connect errno: ";
constexpr const char* connect_so_error = "sys_so_get_so_error() in sys_tcp_connect errno: ";
constexpr const char* connect_no_error = "OS reported no error on socket, set to -1";
// The errno value goes between this text and connect_reblock_tail, which begins with its own
// space.
constexpr const char* connect_reblock = "sys_so_set_blocking() in sys_tcp_connect errno: ";
constexpr const char* connect_reblock_tail = " Could not set socket to blocking after connect.";
constexpr const char* async_socket = "sys_tcp_connect_async socket() errno:";
constexpr const char* async_blocking = "sys_so_set_blocking() in sys_tcp_connect_async errno:";
constexpr const char* server_socket = "sys_tcp_server_open socket() errno:";
constexpr const char* server_reuse = "sys_tcp_server_open() SO_REUSEADDR errno:";
// Each text ending in "bind(" or "listen(" opens a parenthesis for the address or count that
// follows; errno_tail then closes it and introduces the error number.
constexpr const char* server_bind = "sys_tcp_server_open bind(";
constexpr const char* server_listen = "sys_tcp_server_open listen(";
constexpr const char* accept_nodelay = "Error setting TCP_NODELAY for accepted tcp socket ";
constexpr const char* ephemeral_open = "sys_tcp_server_open() in allocate_ephemeral errno:";
constexpr const char* ephemeral_name = "sys_getsockname() in allocatate_ephemeral errno:";
constexpr const char* unix_bind = "sys_unix_server_open bind(";
constexpr const char* unix_listen = "sys_unix_server_open listen(";
constexpr const char* unix_path_too_long = "sys_unix_server_open path too long: ";
constexpr const char* pipe_server = "sys_tcp_server_open() in sys_tcp_pipe_open errno:";
constexpr const char* pipe_name = "sys_getsockname() in sys_tcp_pipe_open errno:";
constexpr const char* pipe_blocking = "sys_so_set_blocking() in sys_tcp_pipe_open errno:";
constexpr const char* pipe_connect = "sys_tcp_connect() in sys_tcp_pipe_open errno:";
constexpr const char* pipe_accept = "sys_tcp_accept() in sys_tcp_pipe_open errno:";
// The address of the refused peer follows this text.
constexpr const char* pipe_foreign = "sys_tcp_pipe_open refused a connection from ";
// These are shared joining pieces: errno_tail closes a parenthesis opened by a bind or listen
// text, while errno_mid and e_mid put a labelled error number after other values.
constexpr const char* errno_tail = ") errno:";
constexpr const char* errno_mid = " errno:";
constexpr const char* e_mid = " e:";

// UDP and multicast
constexpr const char* udp_open_socket = "socket() in sys_udp_open() errno:";
constexpr const char* udp_open_reuse = "sys_udp_open() SO_REUSEADDR errno:";
// As with the TCP texts, these "bind(" texts are closed by errno_tail once the address has been
// written.
constexpr const char* udp_open_bind = "sys_udp_open() bind(";
constexpr const char* udp_bind_socket = "sys_udp_open socket() errno:";
constexpr const char* udp_bind_reuse = "sys_udp_open SO_REUSEADDR errno:";
constexpr const char* udp_bind_bind = "sys_udp_open bind(";
// A join or unjoin text is followed by values joined with mcast_iface_sep, then mcast_fd and the
// descriptor number, and then mcast_errno and the error number.
constexpr const char* mcast_join = "sys_mcast_join() join ";
constexpr const char* mcast_unjoin = "sys_mcast_unjoin() unjoin ";
constexpr const char* mcast_iface_sep = "-";
constexpr const char* mcast_fd = " fd=";
constexpr const char* mcast_errno = "errno:";

// Names
constexpr const char* resolve_assertion =
    "Assertion Failed: (hp && !s_error) || (!hp && (s_error || h_error))";
constexpr const char* gethostname_failed = "sys_gethostname() errno: ";
constexpr const char* getpeername_failed = "sys_getpeername() err = ";

// SOCKS
constexpr const char* socks_no_proxy = "SOCKS proxy server address not specified";
constexpr const char* socks_no_dest = "SOCKS destination address not specified";
constexpr const char* socks_bad_proxy = "Could not determine SOCKS proxy server address";
constexpr const char* socks_no_dest_port = "Destination port not specified";
constexpr const char* socks_bad_dest_port = "Destination port out of range";
constexpr const char* socks_connect = "Couldn't connect to SOCKS server, err: ";
constexpr const char* socks_rejected = "SOCKS request rejected";
constexpr const char* socks_identd = "SOCKS gateway requires identd";
// SOCKS carries each of these lengths in a single byte, so 255 is the largest value that can be
// sent.
constexpr const char* socks_cred_too_long = "SOCKS usernames/passwords cannot exceed 255 characters";
constexpr const char* socks_auth_unacceptable = "Specified authentication method(s) unacceptable";
constexpr const char* socks_auth_required = "Server requires authentication but none supplied.";
// A SOCKS5 destination name is also sent behind a one-byte length, which is where this limit comes
// from.
constexpr const char* socks5_host_too_long = "SOCKS destination host names cannot exceed 255 characters";
constexpr const char* socks5_no_port = "Cannot connect to SOCKS server without port specified";
constexpr const char* socks5_bound_unknown = "Cannot determine SOCKS server's bound address";

// Processes
constexpr const char* proc_no_path = "no path given for create process";
// proc_fork and proc_fork_failed surround whatever names the start attempt, and the error number
// comes after them.
constexpr const char* proc_fork = "fork ";
constexpr const char* proc_fork_failed = " failed, err: ";
// This is the prefix for a stream that the child could not set up.
constexpr const char* proc_dup2 = "dup2 error ";
// A failing assignment is reported as this text, then the name, proc_env_assign, and the value.
constexpr const char* proc_env = "Error when assigning environment variables: ";
constexpr const char* proc_env_assign = " = ";
constexpr const char* proc_close = "Error when closing files: ";
// The directory follows "chdir ", and then proc_chdir_err introduces the error number.
constexpr const char* proc_chdir = "chdir ";
constexpr const char* proc_chdir_err = " err: ";
// This text begins with a space so that it can follow the program text; the error number sits
// between "err[" and proc_exec_end.
constexpr const char* proc_exec = " failed to start, err[";
constexpr const char* proc_exec_end = "] ";
constexpr const char* quote = "\"";
// proc_username_uid begins with a space so that the uid can follow the error number on the same
// line.
constexpr const char* proc_username = "sys_getusername() e:";
constexpr const char* proc_username_uid = " uid: ";
constexpr const char* proc_exename = "sys_getexename() e:";

} // namespace sys_texts
} // namespace vorn
