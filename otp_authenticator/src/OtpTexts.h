// Every fixed text of the one-time password login, in one place. The texts
// are part of the observable behaviour (callers show and compare them,
// operators grep logs for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace OtpText {

// Errors handed to callers and their log lines.
constexpr const char* FOUND_COUNTER_FILE =
    "Found an existing counter file, use the values in the file instead. If this is not desired, "
    "pls set the flag "
    "force_input as true";
// Starts with a space so it follows the rejected text, e.g. "x1 is not a valid counter value".
constexpr const char* NOT_VALID_COUNTER = " is not a valid counter value";
// Joined with a number and COUNTER_OF_TAIL, e.g. "a counter text of 25 characters".
constexpr const char* COUNTER_OF = "a counter text of ";
constexpr const char* COUNTER_OF_TAIL = " characters";
constexpr const char* FORCED =
    "Flag force_input is set to true, will use the inputted counter value and overwrite the value "
    "in current "
    "counter file if it exists";
constexpr const char* NO_COUNTER_FILE = "No existing counter file found";
constexpr const char* CREATED_COUNTER_FILE = "Created a new counter file ";
// Ends with ": " so the refused key id follows it.
constexpr const char* INVALID_KEY_ID =
    "Invalid key id, it must not contain a path separator or \"..\": ";
constexpr const char* UNABLE_TO_READ_COUNTER = "Unable to read OTP counter file ";
constexpr const char* MALFORMED_COUNTER = "Malformed OTP counter file ";
constexpr const char* NOT_REGULAR_FILE = "not a regular file";
constexpr const char* UNABLE_TO_WRITE_COUNTER = "Unable to write OTP counter file ";
constexpr const char* UNABLE_TO_WRITE_TO_COUNTER = "Unable to write to counter file ";
constexpr const char* UNABLE_TO_WRITE = "Unable to write to ";
constexpr const char* UNABLE_TO_READ = "Unable to read ";
// Both SHORT_KEY and BAD_KEY ask for 64 bytes, which is 128 hex digits at two digits per byte.
constexpr const char* SHORT_KEY = "OTP key is shorter than 64 bytes";
constexpr const char* COUNTER_EXHAUSTED = "OTP counter is at its largest value and cannot advance";
constexpr const char* LOGIN_TIME_LIMIT = "OTP authentication gave up after its time limit of ";
constexpr const char* CALLBACK_NULL = "Callback must not be null";
constexpr const char* FAILED_TO_READ_COUNTER = "Failed to read counter file";
// Starts with "; " so it extends an earlier error; the directory goes between it and
// DIRECTORY_HINT_TAIL.
constexpr const char* DIRECTORY_HINT = "; the OTP directory ";
constexpr const char* DIRECTORY_HINT_TAIL = " must exist and be writable";
constexpr const char* ANOTHER_USERS_FILE =
    "it is another user's file, which takes a key given only through a symbolic link the user "
    "made";
// Followed by the decoded byte count and BAD_KEY_TAIL, e.g. "... the key given decodes to 32
// bytes".
constexpr const char* BAD_KEY =
    "Invalid OTP key: it must be 128 hexadecimal digits (64 bytes), the key given decodes to ";
constexpr const char* BAD_KEY_TAIL = " bytes";
// FROM_COUNTER_FILE and STORED_FROM_INPUT both start with "; " and take the counter file's path
// before their tails, telling which source the key and counter came from.
constexpr const char* FROM_COUNTER_FILE = "; the key and counter were taken from the counter file ";
constexpr const char* FROM_COUNTER_FILE_TAIL =
    ", which wins over the key and counter given; force_input = true replaces its key and "
    "counter with the given ones";
constexpr const char* STORED_FROM_INPUT =
    "; the key and counter given were stored in the counter file ";
constexpr const char* STORED_FROM_INPUT_TAIL =
    ", whose values later log-ins use instead of the ones given; force_input = true replaces "
    "them with the given ones";
// Has no leading separator, unlike its tail, which starts with "; ".
constexpr const char* COUNTER_NOT_SAVED =
    "the counter of a password the service has seen cannot be stored in ";
constexpr const char* COUNTER_NOT_SAVED_TAIL =
    "; no password is sent again until the counter file can be written";
constexpr const char* NOTHING_SENT =
    "; no password is sent while the counter file cannot take the next counter";
constexpr const char* NO_RESPONSE = "Error receiving response from OTP auth server";
constexpr const char* INTERNAL_ERROR = "OTP auth server internal error";
// AUTH_FAILED_401 and AUTH_FAILED differ only in the case of "Authentication"; a caller comparing
// texts tells them apart by that letter alone.
constexpr const char* AUTH_FAILED_401 = "OTP authentication failed";
constexpr const char* AUTH_FAILED = "OTP Authentication failed";
constexpr const char* INVALID_TIMER_ID = "Session contains invalid timer id";
constexpr const char* TIKO_NO_RESPONSE = "Error receiving response from tiko";
constexpr const char* TIKO_AUTH = "Error authenticating: ";
constexpr const char* TIKO_OTHER = "Could not communicate with tiko";

// Login and session log lines.
constexpr const char* SESSION_VALUE_EMPTY = "Value in ";
constexpr const char* SESSION_VALUE_EMPTY_TAIL = "-Session.data is empty";
constexpr const char* GENERATED_OTP = "Generated one-time password of ";
constexpr const char* GENERATED_OTP_TAIL = " characters";
// Completes LOGIN_TIME_LIMIT: "... time limit of 30 seconds, after 4 attempts".
constexpr const char* LOGIN_TIME_LIMIT_AFTER = " seconds, after ";
constexpr const char* LOGIN_TIME_LIMIT_TAIL = " attempts";
// With ATTEMPT_FAILED: "Attempt #2 to perform OTP authentication failed, err: " followed by the
// error.
constexpr const char* ATTEMPT = "Attempt #";
constexpr const char* ATTEMPT_FAILED = " to perform OTP authentication failed, err: ";
// With a count and its tail: "OTP authentication failed 3 times, please check ...".
constexpr const char* ALL_ATTEMPTS_FAILED = "OTP authentication failed ";
constexpr const char* ALL_ATTEMPTS_FAILED_TAIL =
    " times, please check your credential or re-sync the OTP key and counter";
constexpr const char* LAST_ERROR = "; last error: ";

// Why an HTTPS request got no answer, when TLS was the cause.
constexpr const char* CAUSE_SEP = ": ";
// Each of these three texts names curl's error number and constant, so a log line shows which TLS
// failure stopped the request.
constexpr const char* CA_FILE_UNREADABLE =
    "the CA file cannot be read (curl 77, CURLE_SSL_CACERT_BADFILE); the environment variable "
    "CURLOPT_CAINFO must name a readable PEM file holding the service's CA "
    "(unset, the system CA bundle is used)";
constexpr const char* PEER_NOT_VERIFIED =
    "the service's certificate failed verification (curl 60, CURLE_PEER_FAILED_VERIFICATION); "
    "the CA file named by CURLOPT_CAINFO (or the system CA bundle) must hold the CA that signed "
    "it, for the host name used";
constexpr const char* TLS_HANDSHAKE_FAILED =
    "the TLS handshake with the service failed (curl 35, CURLE_SSL_CONNECT_ERROR); check that the "
    "endpoint speaks HTTPS";
constexpr const char* DETAIL_SEP = "; ";
constexpr const char* BODY_PARA = "Body para is ";
// Stands in the body text where the one-time password would appear.
constexpr const char* CENSORED_OTP = "<censored>";
// Ends with "err:" and no space, as STATUS_SEP and ERR_SEP do, so the value follows directly.
constexpr const char* NO_RESPONSE_ERR = "Error receiving response from OTP auth server, err:";
constexpr const char* REQUEST_SEP = ", request: ";
constexpr const char* INTERNAL_ERROR_REQUEST = "OTP auth server internal error, request: ";
constexpr const char* AUTH_FAILED_REQUEST_KEY = "OTP Authentication failed, tiko request key: ";
constexpr const char* STATUS_SEP = ", status:";
constexpr const char* UNKNOWN_STATUS = "Unknown status: ";
constexpr const char* UNEXPECTED_STATUS = "Unexpected status ";
constexpr const char* NO_COOKIE_OR_TOKEN =
    "OTP Authentication failed, No cookie or auth token found, status:";
constexpr const char* AUTH_SUCCESSFUL = "OTP Authentication successful";
// With a length and COOKIE_CENSORED_TAIL: "OTP Cookie: <censored, 48 bytes>", giving only the
// size.
constexpr const char* COOKIE_CENSORED = "OTP Cookie: <censored, ";
constexpr const char* COOKIE_CENSORED_TAIL = " bytes>";
constexpr const char* SESSION_EXPIRES_AT = "Current OTP session expires at ";
// With the default and NO_EXPIRE_TIME_TAIL: "... use default value: 3600 seconds".
constexpr const char* NO_EXPIRE_TIME =
    "No expire time found in the OTP cookie, use default value: ";
constexpr const char* NO_EXPIRE_TIME_TAIL = " seconds";
constexpr const char* COOKIE_ALREADY_EXPIRED =
    "OTP auth service returned cookie that was already expired";
constexpr const char* NO_SESSION_ID = "No QrvSessionId found in the OTP cookie";
constexpr const char* REMOVE_TIMER_FAILED = "Remove OTP timer failed, err:";
// WRONG_TIMER, passed id, WRONG_TIMER_MID, session id and WRONG_TIMER_TAIL read "... passed timer
// id (7) does not match session's timer id (9)".
constexpr const char* WRONG_TIMER = "Wrong timer call, passed timer id (";
constexpr const char* WRONG_TIMER_MID = ") does not match session's timer id (";
constexpr const char* SESSION_RENEWING = "Current OTP session expires! Trying to renew.";
constexpr const char* RENEW_FAILED =
    "Renewing OTP session failed, disconnect the connection to server";
constexpr const char* SESSION_RENEWED = "OTP session is renewed, it will expire at ";
constexpr const char* ERR_SEP = ", err:";
constexpr const char* WRONG_TIMER_TAIL = ")";

// Header names of the login and ticket services.
constexpr const char* TOKEN_HEADER = "X-Qrv-Auth-Token";
// Header names as sent or read on the wire; a change here changes the requests themselves.
constexpr const char* SESSION_HEADER = "X-Qrv-QrvSessionId";
constexpr const char* REQUEST_KEY_HEADER = "X-Brelvan-Request-Key";

}  // namespace OtpText
}  // namespace vorn
