// Every fixed text of the timer manager, event loops, adapters and TCP
// connections, in one place. The texts are part of the observable behaviour
// (operators grep logs and output for them), so they are kept exactly as they
// stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace NetText {

// Timer manager.
constexpr const char* TIME_WENT_BACK = "TimerManager: Time went back by ";
// Starts with a space, as TIME_WENT_BACK ends with one, so the amount streamed between them reads
// as one phrase, for example "TimerManager: Time went back by 5 ms".
constexpr const char* TIME_WENT_BACK_UNIT = " ms";

// Event loops, adapters and TCP connections.
constexpr const char* UNWATCH_READ = "EpollData::unwatch - OP_READ epoll_ctl failed err:";
// One unwatch text for each EpollData operation (OP_READ 1, OP_WRITE 2, OP_BOTH 3), so the log
// shows which registration failed to come off the epoll set. Each ends in "err:" with no space, so
// the error number follows directly.
constexpr const char* UNWATCH_WRITE = "EpollData::unwatch - OP_WRITE epoll_ctl failed err:";
constexpr const char* UNWATCH_BOTH = "EpollData::unwatch - OP_BOTH epoll_ctl failed err:";
constexpr const char* EPOLL_CREATE = "Failed to create epoll fd, error: ";
// Its wording differs from LOOP_DESTROYED below, so a log line shows which of the two texts was
// written.
constexpr const char* MANAGER_DESTROYED =
    "Selector destroyed with subscriptions, program may crash!!";
constexpr const char* PIPE_OPEN = "sys_pipe_open() err:";
constexpr const char* PIPE_REGISTER = "Selector::add_read_notify() err:";
constexpr const char* LOOP_DESTROYED =
    "Selector being destroyed with subscriptions,  this program may crash!!";
// A process forked without exec shares the parent's epoll set, as the EpollSocketManager banner
// explains; this text names a shutdown in that forked process.
constexpr const char* LOOP_IN_CHILD = "Selector being shutdown in child process";
constexpr const char* PIPE_WRITE =
    "Strange behavoir on Selector's internal pipe! sys_write() err  = ";
constexpr const char* PIPE_READ =
    "Strange behavoir on Selector's internal pipe! sys_read() err  = ";
// Dispatch belongs to one thread: the loop's owner, or the holder of the process-wide lock in
// locking mode.
constexpr const char* DISPATCH_THREADS = "Don't call Selector::dispatch() from multiple threads!";
constexpr const char* POLL_FAILED = "Selector: returned on errno ";
constexpr const char* SLOW_CALLBACKS = "Selector: Socket callbacks took ";
constexpr const char* LEAVING_LOOP = "Selector: leaving main loop with errno ";
// The default loop is the one a listener falls back to when given a null Selector2.
constexpr const char* DEFAULT_NOT_EMPTY =
    "Default selector contains registrations, unable to delete";

// TCP connections (texts of both generations), the inactivity monitor and
// the first-generation listener.
constexpr const char* WRITE_NO_CONNECTION = "Called write() when there is no connection";
constexpr const char* COMMIT_NO_CONNECTION = "Called commit_write() when there is no connection";
constexpr const char* ALREADY_CONNECTED =
    "Cannot make a connection when one is already established.";
// Opens a parenthesis that CONNECT_ASYNC_FAILED_ERR closes, so the connect target sits between
// them.
constexpr const char* CONNECT_ASYNC_FAILED = "sys_tcp_connect_async(";
constexpr const char* CONNECT_ASYNC_FAILED_ERR = ") err = ";
// watch_connect writes this when set_write fails, then the error, SOCKET_PART and the descriptor:
// err 9 on fd 7 reads "Selector::add_write_notify() err = 9 socket = 7".
constexpr const char* ADD_WRITE_NOTIFY = "Selector::add_write_notify() err = ";
// watch_connect's text for a failed set_read. That registration comes second, so the write
// registration is already in place and the caller must undo it.
constexpr const char* ADD_READ_NOTIFY = "Selector::add_read_notify() err = ";
constexpr const char* SOCKET_PART = " socket = ";
// A shorter form than ADD_READ_NOTIFY: the descriptor follows " s:" with no spaces.
constexpr const char* SETUP_READ_NOTIFY = "Selector::add_read_notify() err:";
constexpr const char* SETUP_READ_NOTIFY_SOCK = " s:";
constexpr const char* SET_BLOCKING = "sys_so_set_blocking() err = ";
constexpr const char* POLL_ERROR = "sys_poll() error, err:";
constexpr const char* CONNECT_NO_SO_ERROR = "TCP Connection failed, no error available so_opt e:";
constexpr const char* CONNECT_FAILED_E = "TCP Connection failed e:";
constexpr const char* CONNECT_STRANGE = "TcpConnection::on_connect strange behavior!";
constexpr const char* CONNECT_NO_EVENTS = "TcpConnection::on_connect triggered with no events!";
constexpr const char* CONNECT_FAILED = "TCP Connection failed";
constexpr const char* GETPEERNAME = "sys_getpeername() err = ";
constexpr const char* UNKNOWN_PEER = "unknown peer";
// The all-zero IPv4 address, used as text where a peer address is wanted.
constexpr const char* NO_PEER = "0.0.0.0";
// The texts from here down to SET_READ_ERR start with ")", so a peer name streamed after this "("
// reads as, for example, "(peer): connection closed".
constexpr const char* PEER_OPEN = "(";
constexpr const char* READ_BYTES = "): Read the following ";
constexpr const char* BYTES = " bytes";
constexpr const char* READ_ACCEPTABLE = "): sys_read() returned acceptable err = ";
constexpr const char* CONNECTION_CLOSED = "): connection closed";
constexpr const char* READ_ERR = ") - sys_read err: ";
constexpr const char* WRITE_ATTEMPT = "): Attempting write of ";
constexpr const char* WROTE_BYTES = "): Wrote the following ";
constexpr const char* WRITE_ACCEPTABLE = "): sys_write_socket() gave acceptable err = ";
constexpr const char* WRITE_ERR = ") - sys_write_socket err: ";
constexpr const char* SET_WRITE_ERR = ") - set_write err: ";
constexpr const char* SET_READ_ERR = ") - set_read err: ";
constexpr const char* PARSE_IP_PORT = "sys_parse_ip_port() err = ";
constexpr const char* PARSE_IP_PORT_ON = " on ";
constexpr const char* CLIENT_CONNECTED = "Client connected";
constexpr const char* ACCEPT_FAILED = "TCP accept failed: ";
constexpr const char* ACCEPTED_FROM = "Connection accepted from ";
constexpr const char* ACCEPTED_ON_FD = " on FD ";
// This text and the three below describe accepting being switched off at client capacity and
// switched back on.
constexpr const char* CAPACITY_REACHED = "Reached client capacity. Queueing connections...";
constexpr const char* DISABLING_ACCEPT = "Disabling on_connect";
constexpr const char* REMOVING_CLIENT = "Removing client: ";
constexpr const char* ENABLING_ACCEPT = "Enabling on_connect";
// Framed like the timer texts: with the listener's ACCEPT_RETRY_MS of 100 it reads ", retrying in
// 100 ms".
constexpr const char* ACCEPT_PAUSED_RETRY = ", retrying in ";
constexpr const char* ACCEPT_PAUSED_UNIT = " ms";
// The second-generation listener's open(port, ip) writes this same text inline, so a failed open
// reads the same from either listener.
constexpr const char* LISTEN_FAILED = "Failed to open server on port ";
constexpr const char* LISTEN_FAILED_ERR = ". e = ";

// APC scheduler.
constexpr const char* APC_FOREIGN = "apc does not belong to this scheduler";
// Scheduling, dispatch, cancel and destroy each have an owner-thread text below, one for each
// operation.
constexpr const char* APC_SHUTDOWN = "APCScheduler is shutdown";
constexpr const char* APC_SCHEDULE_OWNER =
    "APCScheduler::schedule() must be called by thread owner!";
constexpr const char* APC_ALREADY_SCHEDULED = "apc is already scheduled";
constexpr const char* APC_GROUPING_ON = "Grouping mode on, no longer using FIFO";
constexpr const char* APC_GROUPED_BY = "task grouped by: ";
constexpr const char* APC_GROUPED_TOTAL = " total: ";
// The next four texts continue this one and add the running, scheduled, grouped and group counts
// to the same line.
constexpr const char* APC_MAX_WORKERS = "unable to create a thread, max worker: ";
constexpr const char* APC_MAX_WORKERS_RUNNING = " reached, running: ";
constexpr const char* APC_MAX_WORKERS_SCHEDULED = " scheduled: ";
constexpr const char* APC_MAX_WORKERS_GROUPED = " grouped: ";
constexpr const char* APC_MAX_WORKERS_GROUPS = " groups: ";
constexpr const char* APC_THREAD_CREATE = "unable to create worker thread e:";
constexpr const char* APC_GROUPING_OFF = "Grouping mode off, reverting to FIFO";
constexpr const char* APC_WORKER_START = "worker starting main loop";
constexpr const char* APC_WORKER_EXIT = "worker exiting main loop";
constexpr const char* APC_DISPATCH_OWNER =
    "APCScheduler::dispatch() must be called by thread owner!";
constexpr const char* APC_CANCEL_OWNER = "APCScheduler::cancel() must be called by thread owner!";
constexpr const char* APC_NEVER_SCHEDULED = "apc was never scheduled";
constexpr const char* APC_DESTROYED = "apc destroyed s:";
constexpr const char* APC_DESTROY_OWNER = "APCScheduler::destroy() must be called by thread owner!";
constexpr const char* APC_DOUBLE_DESTROY = "apc being double destroyed s:";
// The range is inclusive at both ends, so 0 and 1001 are both out of range.
constexpr const char* APC_MAX_THREADS_RANGE = "max threads should be between 1-1000";

// Network thread.
constexpr const char* NET_THREAD_START =
    "NetThreadManager: cannot start the network thread, err = ";

// Child-process runner.
constexpr const char* ASYNC_CMD_BUFFER_CAP = "DynBuff cap:";
constexpr const char* ASYNC_CMD_BUFFER_SIZE = " sz:";
constexpr const char* ASYNC_CMD_LEFT_OUT = " earlier bytes left out:";
// Ends each buffer report with a newline.
constexpr const char* ASYNC_CMD_LINE_END = "\n";
constexpr const char* ASYNC_CMD_READ = "sys_read: ";

// Second-generation TCP connection only.
constexpr const char* CONNECTION_RESET = "): connection reset by peer";
// This text and CONNECTION_RESET are used only by the second-generation connection; the first
// generation's read errors use READ_ERR.
constexpr const char* CONNECTION_ABORTED = "): software caused connection abort";
constexpr const char* FLUSH_NO_CONNECTION = "Called flush() when there is no connection";
// The text says the error is set to -1 when the socket reports none.
constexpr const char* CONNECT2_NO_SO_ERROR = "OS reported no error on socket, set to -1";
constexpr const char* CONNECTION2_SUBJECT = "TcpConnection2";
constexpr const char* DETACH_DEAD = "Attempt to call detach() on a dead connection.";
// Detaching while a connect is pending or writes are queued hands over a socket whose state is not
// known.
constexpr const char* DETACH_PENDING =
    "Calling detach() on a connection when the state is pending or when there are oustanding "
    "writes leaves the socket in an unknown state";
constexpr const char* CONNECT2_STRANGE = "TcpConnection2::on_connect strange behavior!";
// Differs from CONNECT_NO_EVENTS only in the class name, so the log shows which connection
// generation wrote it.
constexpr const char* CONNECT2_NO_EVENTS = "TcpConnection2::on_connect triggered with no events!";

}  // namespace NetText
}  // namespace vorn
