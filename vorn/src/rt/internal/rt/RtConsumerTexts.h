// Every fixed text of the RT consumer and its connection. Operators and
// tools grep log files for them, so they are kept exactly as they stand.
#pragma once

namespace vorn {
namespace RtConsumerText {

// connection strings
constexpr const char* HOST_NOT_SPECIFIED = "host name not specified";
// The login request holds the token or the encrypted password, so while it is on its way out the
// socket trace gives only its size. This text leads with a space so it can follow that size.
constexpr const char* LOGIN_NOT_SHOWN = " (login request, bytes not shown)";
constexpr const char* UNABLE_TO_OPEN = "Unable to open:";
constexpr const char* RETRIEVING_FROM = "Retrieving RT_CONNECTION from: ";
constexpr const char* CONFIG_TOO_DEEP = "RT_CONNECTION files nested too deeply at: ";
// A host of this name stands for a stream socket the application hands over through
// set_attached_socket instead of an address to dial.
constexpr const char* ATTACH_SOCKET_HOST = "&attach_socket&";
// A connection string that names the attachment host on its own is refused; only an explicit
// socket attachment may use it.
constexpr const char* ATTACH_ONLY_EXPLICIT =
    "&attach_socket& is only taken from an explicit socket attachment";
// Passwords are replaced by this text in the connection info handed to applications and written to
// logs.
constexpr const char* PASSWORD_MASK = "****";

// connection
constexpr const char* NO_HOST = "RT: ConsumerConnection::open() no host name assigned";
// A synchronous open lets go of the connection lock during its login, and a second open meanwhile
// would share its socket and buffers, so the second one is refused.
constexpr const char* OPEN_IN_PROGRESS =
    "RT: ConsumerConnection::open() refused: another open is still logging in";
constexpr const char* PIPE_FAILED = "RT: ConsumerConnection(), Error creating TCP pipe e: ";
constexpr const char* THREAD_FAILED = "ConsumerConnection: error creating communication thread e:";
constexpr const char* POLL_FAILED = "RT: ConsumerConnection sys_poll() failed e:";
constexpr const char* INFLATE_END_FAILED = "inflateEnd failed; e: ";
constexpr const char* INFLATE_INIT_FAILED = "inflateInit failed; e: ";
constexpr const char* CONNECT_FAILED_LOOP = "RT: ServerConnect, connect failed e:";
constexpr const char* ATTACHING = "RT: Attaching to socket: ";
constexpr const char* WAITING_ATTACH = "RT: connect() waiting for new socket attachment";
constexpr const char* WAITING_ATTACH_DESC = "waiting for new socket attachment";
// set_attached_socket refuses such a descriptor with RT_E_INVAL.
constexpr const char* NOT_A_SOCKET = "RT: descriptor to attach is not a stream socket: ";
constexpr const char* CONNECT_ATTEMPT = "Connect attempt ";
constexpr const char* RESOLVE_FAILED = "RT: connect() failed to resolve current connection for:";
constexpr const char* GETHOSTBYNAME = "gethostbyname() failure";
constexpr const char* CONNECT_FAILED = "RT: connect() failed: ";
constexpr const char* CONNECT_FAILURE = "connect() failure";
constexpr const char* NONBLOCK_FAILED = "RT: connect() failed to set socket to non-blocking e:";
constexpr const char* BEGIN_AUTH = "Beginning auth protocol";
constexpr const char* AUTH_FAILURE = "RT: authentication failure ";
constexpr const char* CONNECTED_TO = "RT: connected to server ";
constexpr const char* TIME_OUT = "RT: connect() time out: ";
constexpr const char* TIMED_OUT_DESC = "Connection Timed Out";
constexpr const char* SO_OPT_FAILED = "TCP Connection failed, no error available so_opt e:";
constexpr const char* NO_OS_ERROR = "OS reported no error on socket, set to -51";
constexpr const char* TCP_FAILED = "TCP Connection failed e:";
constexpr const char* TCP_FAILED_DESC = "TCP Connection failed";
constexpr const char* READING_INIT = "Reading init msg ";
constexpr const char* READING_INIT_DESC = "Reading init message";
constexpr const char* READING_LOGIN = "Reading login msg ";
constexpr const char* READING_LOGIN_DESC = "Reading login message";
constexpr const char* WRITING_LOGIN = "Writing login req ";
constexpr const char* WRITING_LOGIN_DESC = "Writing login req";
// With the login fallback allowed, the token service's error stands between this and
// TIKO_FALLBACK_2 before the key-exchange login is tried.
constexpr const char* TIKO_FALLBACK_1 = "Error authenticating with Tiko: ";
constexpr const char* TIKO_FALLBACK_2 = ". Trying old auth scheme";
// A failed token login ends the attempt unless set_login_fallback allowed the fallback; this
// follows the error text in that case.
constexpr const char* TIKO_NO_FALLBACK =
    ". The key-exchange login is not tried after a failed token login";
// Used when the server offers only the older key exchange, so that login is taken without any
// token request.
constexpr const char* NO_TOKEN_SERVICE =
    "Server offers no token service; using the key-exchange login";
constexpr const char* SHUTDOWN_DESC = "Shutdown";
constexpr const char* NO_ALTERNATIVES = "no connection alternatives";
constexpr const char* DISCONNECTED = "DISCONNECTED";
constexpr const char* CONNECTED = "CONNECTED";
constexpr const char* RECONNECTING = "RECONNECTING";
constexpr const char* KILL = "KILL";
constexpr const char* ERR_READ = "Error during read";
constexpr const char* ERR_WRITE = "Error during write";
constexpr const char* ERR_DESER_REQS = "Error deserialing requests";
constexpr const char* ERR_KA_WRITE = "Error during KA write";
constexpr const char* ERR_IDLE = "Idle Connection Timeout";
// A frame must be complete within four idle periods of its first byte; a server that trickles
// bytes of a frame it never finishes is dropped with this text.
constexpr const char* ERR_FRAME_TIMEOUT = "Frame Assembly Timeout";
// Output over its bound that the server takes none of for four idle periods ends the connection
// with RT_E_RESOURCE.
constexpr const char* ERR_OUTPUT_STALLED = "Output Limit Timeout";
// The number of bytes still waiting for the server follows this text.
constexpr const char* OUTPUT_STALLED =
    "RT: the server took none of the output over its limit for four idle periods; bytes "
    "waiting: ";
constexpr const char* SET_CONNECTION = "set_connection {";
constexpr const char* PARSE_CONNECTION = "parse_connection_info {";

// login
constexpr const char* INVALID_INIT = "Server sent invalid init msg";
constexpr const char* AUTH_RECV_ERR = "Error receiving response from auth server: ";
constexpr const char* AUTH_RECV_DESC = "Error receiving response from auth server";
constexpr const char* AUTH_ERR = "Error authenticating: ";
// Path of the HTTPS token request, which the communication thread makes with the connection lock
// released.
constexpr const char* TOKEN_PATH = "DataFeedTokenAuth/getToken";
constexpr const char* INVALID_PARAMS = "Invalid params in init_msg ->";
constexpr const char* INVALID_PARAMS_DESC = "Invalid params in init_msg";
constexpr const char* SEED_FAILED = "Seed PRNG failure; rand_bytes: ";
constexpr const char* DH_FAILED = "Couldn't compute DH shared key e:";
constexpr const char* BAD_KEY_SIZE = "Key exchange prime gives no AES key size; bytes: ";
constexpr const char* LOGIN_BUILD_FAILED = "Couldn't build login request";
constexpr const char* LOGIN_SERVICE = "LOGIN";

// socket I/O and line control
constexpr const char* UNEXPECTED_ERR = "TODO: REMOVE RECEIVED UNEXPECTED ERR:";
constexpr const char* READ_SERVER = "RT: Read Server e:";
constexpr const char* MSG_DESER = "RT: Msg Deserialization e:";
constexpr const char* LINE_CTRL_ERR = "RT: Handle Line Ctrl Msg e:";
// Frames of unknown type are the server's to repeat at will, so their lines are rate-limited, and
// the frame is dropped without closing the connection.
constexpr const char* BAD_PROTOCOL_DROP = "RT: Bad Protocol; Dropping Msg. mtype: ";
constexpr const char* BAD_PROTOCOL_CLOSE = "RT: Bad Protocol, Closing connection.  Msg type: ";
constexpr const char* ZLIB_FAILED = "zlib_inflate failed; e: ";
constexpr const char* INFLATE_FAILED = "inflate failed; e: ";
// A keepalive request from the server is answered by a keepalive response; KA_RESP_ERR is logged
// when writing that answer fails.
constexpr const char* KA_REQ_IN = "Received a Keepalive request:";
constexpr const char* KA_RESP_IN = "Received a Keepalive response:";
constexpr const char* KA_RESP_ERR = "CC: Writing keepalive response; err:";
constexpr const char* RECONNECT_IN = "Received a Reconnect request";
constexpr const char* KILL_IN = "Received a KILL message";
constexpr const char* KILL_REASON = "KILL reason: ";
// After a KILL the connection is closed and no reconnection is made until the consumer opens it
// again.
constexpr const char* KILL_CLOSING = "Closing the connection; no reconnection until reopened";
// Line control messages of no known kind are ignored, and this line is rate-limited because the
// server may repeat them.
constexpr const char* UNKNOWN_CTRL_1 = "Unknown control message type: ";
constexpr const char* UNKNOWN_CTRL_2 = "; Ignoring.";
constexpr const char* SERIALIZE_REQ = "RT: Serializing req: ";
constexpr const char* SERIALIZE_MSG = "RT: Serializing msg: ";
constexpr const char* WRITE_SERVER = "RT: Write to Server e:";
constexpr const char* STRANGE = "RT: something strange is happening e:";
constexpr const char* NOTIFY_FAILED = "Could not send notify e:";

}  // namespace RtConsumerText
}  // namespace vorn
