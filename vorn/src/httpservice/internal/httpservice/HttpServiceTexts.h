// Every fixed text of the HTTP service: URL handlers, request contexts, the
// service connection, the service itself, its framework URLs, the
// asynchronous and pooled handlers, graceful shutdown, directory
// registration and authentication. Operators grep logs and clients read the
// reasons, so the texts are kept exactly as they stand (misspellings
// included).
#pragma once

namespace vorn {
namespace HttpServiceText {

// Reasons of the framework's own answers.
constexpr const char* METHOD_NOT_ALLOWED = "METHOD NOT ALLOWED";
// Of the two length reasons, this one fits a request with no Content-Length at all and the next
// one a header whose value cannot be used; both go with the 411 that validate_request() gives an
// HTTP/1.0 POST.
constexpr const char* LENGTH_REQUIRED = "Content-Length header required";
constexpr const char* VALID_LENGTH_REQUIRED = "Valid Content-Length header value required";
// Reason of the 404 that the service connection, acting as the handler of unmatched paths, sends;
// NO_HANDLER_PATH and its neighbours below log the same event.
constexpr const char* NOT_FOUND = "NOT FOUND";
// Goes with refusing a body over the body limit of the server limits, which applies only while the
// current handler does not take its body as it arrives (body_limited()).
constexpr const char* BODY_TOO_LARGE = "Request body too large";
constexpr const char* SERVER_BUSY = "Server Busy";
// Ends in "of " so the cap value follows it; each CONNECTION_CAP text after it starts with "; ",
// so exactly one of them is appended to finish a single log line that says which way admit() made
// room.
constexpr const char* CONNECTION_CAP_1 = "open connections reached the limit of ";
constexpr const char* CONNECTION_CAP_2 = "; closed the one that waited longest for a request";
// The outcome admit() tries first at the cap: connections already closed but lingering for their
// clients are ended.
constexpr const char* CONNECTION_CAP_LINGER =
    "; ended the linger of connections already closed, whose clients had not closed";
// Ends in "from ", so the peer of the closed connection follows, the one whose request body
// arrived slowest below the minimum rate.
constexpr const char* CONNECTION_CAP_SLOWEST =
    "; closed the connection whose request body arrived slowest, from ";
// What holds the places when a newcomer is refused: "; held by <n> with a
// request under way, <n> closing with output queued, <n> lingering; the new
// one from <peer> is refused".
constexpr const char* CONNECTION_CAP_HELD = "; held by ";
// Each of these three pieces follows a count, in the order under way, closing, lingering, so the
// counts of the connections holding the places read as one sentence.
constexpr const char* CONNECTION_CAP_UNDER_WAY = " with a request under way, ";
constexpr const char* CONNECTION_CAP_CLOSING = " closing with output queued, ";
constexpr const char* CONNECTION_CAP_LINGERING = " lingering";
// This piece and the next frame the refused newcomer's peer, the last outcome of admit(), when no
// socket went for it.
constexpr const char* CONNECTION_CAP_REFUSED = "; the new one from ";
constexpr const char* CONNECTION_CAP_REFUSED_2 = " is refused";
// Reason of the 400 that PIPELINED announces in the log when a new request arrives while one is
// still open on the connection.
constexpr const char* PIPELINING = "Pipelining not supported";
constexpr const char* CANT_RESPOND = "Service can't respond";
// Reason of the 401 after which set_principal() returns false; the WWW-Authenticate name below
// belongs to the same answer.
constexpr const char* NOT_AUTHORIZED = "Not authorized";
constexpr const char* UNKNOWN_COMMAND = "uknown command";
constexpr const char* MISSING_COMMAND = "missing command";
// Reason given to callers that may not use the admin URLs; ADMIN_OFF_HOST logs the refused peer.
constexpr const char* ADMIN_REFUSED = "Forbidden";
// Sent as the body when a complete request was neither answered nor kept by its handler, so the
// client gets an error instead of hanging.
constexpr const char* NO_RESPONSE_BODY =
    "The handler did not respond to the request, and failed to store a reference to the "
    "context, so it will be impossible to respond later.  The framework sends an error response "
    "on behalf of the service to prevent the client from hanging.";

// Header names and values.
constexpr const char* HDR_REQUEST_KEY = "X-Qrva-Request-Key";
// The same header name in lower case; any change to one form must be made to the other.
constexpr const char* HDR_REQUEST_KEY_LOWER = "x-qrva-request-key";
constexpr const char* HDR_CHAIN_ID = "X-Qrv-Chain-Id";
constexpr const char* HDR_LOG = "X-Qrva-Log";
constexpr const char* HDR_CONTENT_TYPE = "Content-Type";
constexpr const char* HDR_EXPIRES = "Expires";
constexpr const char* HDR_CONNECTION = "Connection";
constexpr const char* HDR_WWW_AUTHENTICATE = "WWW-Authenticate";
constexpr const char* TEXT_PLAIN = "text/plain";

// Request context.
constexpr const char* CTX_SUBJECT = "HttpContext";
constexpr const char* CTX_HANDLE_SUBJECT = "HTTP.CONTEXT";
constexpr const char* CTX_HANDLE_DESTRUCTOR = "++++ HttpContext destructor";
constexpr const char* CTX_CREATING = "++++ creating context ";
constexpr const char* CTX_DESTROYING = "++++ destroying context ";
// The texts starting with a space are appended after another value of the same log line.
constexpr const char* CTX_ACQUIRE = " aquire oref: ";
constexpr const char* CTX_RELEASE = " release oref: ";
constexpr const char* CTX_REF = " ref: ";
constexpr const char* CTX_SEND_HEADER = " send_header";
// CTX_TWICE_1 and CTX_TWICE_2 frame one value; the second header is dropped and the first answer
// stands.
constexpr const char* CTX_TWICE_1 = " invariant violated: send_header() ";
constexpr const char* CTX_TWICE_2 = " called twice, dropping response";
constexpr const char* CTX_HEADER_CLOSED = " send_header() after connection was closed.";
constexpr const char* CTX_BODY_CLOSED = " send_body() after connection was closed.";

// Service connection.
constexpr const char* CONN_SUBJECT = "QrvaHttpServerConnection";
constexpr const char* CONN_HANDLER_NAME = "QRVA_HttpServerConnection";
constexpr const char* ASSERTION_FAILED = "Assertion Failed: ";
constexpr const char* PIPELINED = " pipelined request detected. returning 400";
// The panic text check_unanswered() gets after the header event; DEFERRED_AFTER_BODY is the one
// for after the last body piece.
constexpr const char* DEFERRED_NO_REFERENCE =
    "User deferred but did not store reference to context. Returning error.";
constexpr const char* DEFERRED_AFTER_BODY =
    "Handler returned after the last body piece without answering or keeping the context. "
    "Returning error.";
// These three pieces are joined with the port and the path between them into one line announcing
// the 404.
constexpr const char* NO_HANDLER_ON_PORT = "on port: ";
constexpr const char* NO_HANDLER_PATH = " no handler for path: ";
constexpr const char* NO_HANDLER_404 = " returning HTTP 404";
constexpr const char* SEND_HEADER_TWICE =
    "Contract violated: you cannot call connection.send_header() twice on the same connection!";

// Asynchronous and pooled handlers.
constexpr const char* HANDLER_NAME = "deprecate";
constexpr const char* INVALID_COMPLETE = "invalid complete flag, Handler will be deleted";
constexpr const char* DEFERRED_DELETE_1 = "HttpAsyncHandler::deferred_delete(): ";
constexpr const char* DEFERRED_DELETE_2 = "handler ";
constexpr const char* DEFERRED_DELETE_3 = " already scheduled for deferred delete";
constexpr const char* DEFERRED_DELETE_NAME = "HttpHandler";
constexpr const char* FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";
constexpr const char* POOLED_NO_ANSWER =
    " pooled handler returned without answering. Returning error.";
// Logged when a pooled send finds loop_running() false and is dropped instead of waiting for the
// loop.
constexpr const char* LOOP_STOPPED = " send after the event loop stopped; dropped";

// Framework URLs.
constexpr const char* FACTORY_HANDLER_NAME = "FactoryUrlHandler";
constexpr const char* SHUTDOWN_COMMAND = "recvd a shutdown command from the framework handler";
constexpr const char* STATS_PREFIX = "connection count : ";
// Followed by the peer address; logged when an admin URL is asked for from off this host without
// accounts configured.
constexpr const char* ADMIN_OFF_HOST = " admin url refused for peer ";

// Service.
constexpr const char* SERVICE_SUBJECT = "HttpService";
// Followed by the port, then ERR and the error number.
constexpr const char* UNABLE_TO_LISTEN = "Unable to listen on port: ";
constexpr const char* ERR = " err: ";
constexpr const char* LISTENING = "HTTP Server listening at port: ";
constexpr const char* TEST_URLS = "Following urls can be used for testing:";
// Logged when the route already holds a value, which makes the map's insert return false and leave
// the first handler in place.
constexpr const char* ALREADY_LOCATED = "handler already located at path: ";
constexpr const char* NO_MAP_FOR_PATH = "no map for path: ";
constexpr const char* NO_MAP_PORT = " port: ";
constexpr const char* NO_HANDLER_FOR = "no handler for ";
constexpr const char* TLS_KEY_CREATE = "unable to create tls key for HTTP Context. err: ";
constexpr const char* TLS_KEY_DESTROY = "unable to destroy tls key for HTTP Context. err: ";
constexpr const char* CONTEXT_AT_EXIT = "context exists for a thread that is exiting ctx url: ";
// Followed by the configuration's path; a warning only, the accounts are still loaded.
constexpr const char* USERS_FILE_MODE =
    "configuration holding USERS is readable by others; restrict it to its owner (0600): ";
constexpr const char* DEFAULT_DOMAIN = ".qrv.internal";
constexpr const char* PROD_SERVICES_URL = "http://services.qrv.internal/";
constexpr const char* STAGE_SERVICES_URL = "http://services.stage.qrv.internal/";
constexpr const char* PROD_EDIT_URL = "http://directory.qrv.internal:81/config/editservice";
constexpr const char* STAGE_EDIT_URL = "http://directory.stage.qrv.internal:81/config/editservice";

// Graceful shutdown.
constexpr const char* TERMINATE = "terminate f: ";
constexpr const char* TERMINATE_S = " s: ";
constexpr const char* TERMINATE_B = " b: ";
// A second graceful_shutdown() call is reported with this text.
constexpr const char* SHUTDOWN_ONCE = "application should only call graceful_shutdown() once";
constexpr const char* ADD_PRIMARY = "adding primary server port: ";
constexpr const char* ADD_SECONDARY = "adding secondary server port: ";
constexpr const char* SHUTTING_PRIMARIES = "shutting down primary ports";
constexpr const char* SHUTTING_SECONDARIES = "shutting down secondary ports";
constexpr const char* WAITING_TIMER =
    "waiting for connections to drain; setting graceful shutdown timer";
constexpr const char* SHUTTING_SERVER = "shutting down server on port: ";
// Each port passes step 1 (closing the listener) before step 2 (draining its connections); the _A
// and _B pieces follow the port number to mark the start and end of each step.
constexpr const char* STEP1 = "shutdown step 1 port ";
constexpr const char* STEP1_A = " -- closing server";
constexpr const char* STEP1_B = " -- closing server complete";
constexpr const char* STEP2 = "shutdown step 2 port ";
constexpr const char* STEP2_A = " -- draining connections";
constexpr const char* STEP2_B = " -- draining connections complete";
// A busy connection is marked to close after its answer, while an idle one is closed at once.
constexpr const char* MARK_CLOSE = "marking connection for close once response is sent";
constexpr const char* CLOSE_IDLE = "closing idle connection";
constexpr const char* OUTSTANDING = " outstanding connections";
constexpr const char* CHECK_COMPLETE = "HttpService::check_shutdown_complete()";
constexpr const char* COMPLETE_FIRING = "shutdown complete - firing on_shutdown_complete()";
constexpr const char* WAITING_DRAIN = "check_shutdown_complete(): waiting for connections to drain";
constexpr const char* ON_TIMER = "HttpService::on_shutdown_timer()";
constexpr const char* TIMER_CLEARED =
    "framework graceful shutdown complete, clearing shutdown timer";
constexpr const char* SHUTDOWN_COMPLETE =
    "HttpServer::on_shutdown_complete() - calling this->exit(0)";
// Logged when the deadline from set_shutdown_deadline_ms() passes; with a deadline of 0 there is
// no such point.
constexpr const char* DEADLINE_PASSED =
    "graceful shutdown deadline passed; closing remaining connections";
// Failing to add the timer takes the same way as a passed deadline, and the error number follows.
constexpr const char* TIMER_FAILED =
    "unable to add the graceful shutdown timer; closing remaining connections. err: ";

// Directory registration and central log.
constexpr const char* REG_ERROR = "error registering service ";
// Followed by the service name when directory registration or deregistration fails.
constexpr const char* REG_STATUS = "Error in de/registration service ";
constexpr const char* VLK_REINIT = "re-initializing vlk logger";

}  // namespace HttpServiceText
}  // namespace vorn
