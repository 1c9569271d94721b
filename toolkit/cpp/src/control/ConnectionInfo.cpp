// Endpoint discovery, one-time-password login and the authentication
// handshake with the authentication endpoint.
#include "private/ConnectionInfo.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <vorn/Logger.h>

#include "ControlTexts.h"
#include "DHWrapper.h"
#include "private/BlockingTcpClient.h"
#include "private/JsonMessages.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

// A relative path, resolved against the process's working directory.
const char* const ConnectionInfo::ENDPOINTS_OVERRIDE_FILE = "./endpoints_override.cfg";
const char* const ConnectionInfo::AUTH_TOKEN_HEADER = "X-Qrv-Auth-Token";

namespace {

// Each connect, write and read gets its own 10 seconds. For a connect, this covers every resolved
// address together.
const boost::posix_time::time_duration kStepTimeout = boost::posix_time::seconds(10);

// Builds "Error <code>" followed by the step text and the library's text, with no separators
// added.
std::string crypto_error(unsigned long code, const char* what, const std::string& text) {
  return "Error " + std::to_string(code) + what + text;
}

}  // namespace

// Starts neither connected, authenticated nor logged in, with a nil connection id.
ConnectionInfo::ConnectionInfo()
    : m_connected(false), m_authenticated(false), m_logged_in(false), m_connection_id() {}

// Each flag is read under `m_lock`, because the authentication step sets them from another thread.
bool ConnectionInfo::connected() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connected;
}

bool ConnectionInfo::authenticated() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_authenticated;
}

bool ConnectionInfo::logged_in() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_logged_in;
}

boost::uuids::uuid ConnectionInfo::connection_id() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connection_id;
}

// Answered by the authenticator itself, without taking `m_lock`.
std::string ConnectionInfo::otp_auth_token() { return m_otp_authenticator.otp_auth_token(); }

void ConnectionInfo::set_connected(bool value) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_connected = value;
}

void ConnectionInfo::set_logged_in(bool value) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_logged_in = value;
}

// True only when every value in `m_connected_map` is true; an empty map gives true.
bool ConnectionInfo::fully_connected() {
  for (const auto& entry : m_connected_map.values()) {
    if (!entry.second) return false;
  }
  return true;
}

void ConnectionInfo::validate() {
  std::lock_guard<std::mutex> lock(m_lock);
  fully_connected();
}

// Afterwards `authenticated()` stays false until `authenticate_with_server` succeeds again, since
// that is the only place that sets it.
void ConnectionInfo::clear_otp_session() {
  m_otp_authenticator.clear_otp_session();
  std::lock_guard<std::mutex> lock(m_lock);
  m_authenticated = false;
}

// The override file wins when it exists and is non-empty. An empty or missing file falls through
// to asking `auth_host`.
Error ConnectionInfo::update_endpoints(const std::string& auth_host, bool inhouse) {
  std::string reply;
  std::ifstream override_file(ENDPOINTS_OVERRIDE_FILE, std::ios::binary);
  if (override_file) {
    reply.assign(std::istreambuf_iterator<char>(override_file), std::istreambuf_iterator<char>());
    // A local file the operator placed: shown as it is.
    VORN_LOG(vorn::VORN_LOG_INFO, ControlText::OVERRIDING_ENDPOINTS << reply);
  }
  // Connect, send one request, read one JSON object. A failing step's error is returned unchanged.
  if (reply.empty()) {
    BlockingTcpClient client;
    Error e = client.connect(auth_host, kStepTimeout);
    if (e != Error::NoError) return e;
    JsonMessages::EndpointsRequest request;
    request.set_inhouse(inhouse);
    e = client.write(request.json_string(), kStepTimeout);
    if (e != Error::NoError) return e;
    e = client.read_json_object(kStepTimeout, reply);
    if (e != Error::NoError) return e;
  }
  // The reply is the server's own bytes: every log line shows it as a
  // bounded excerpt with control bytes escaped, so that it can neither forge
  // log lines nor fill the log.
  VORN_DEBUG(vorn::DEB_TRACE, ControlText::ENDPOINTS_RESPONSE << vorn::printable_excerpt(reply));

  JsonMessages::EndpointsResponse response;
  Error e = response.parse(reply);
  if (e != Error::NoError) return e;
  // All seven endpoints must be non-empty. A single empty one rejects the whole reply, and nothing
  // stored earlier is touched.
  const std::string* values[] = {&response.m_broadcast_host,     &response.m_broadcast_control,
                                 &response.m_broadcast_recovery, &response.m_otp_auth_host,
                                 &response.m_otp_auth_service,   &response.m_tiko_auth_host,
                                 &response.m_tiko_auth_service};
  for (const std::string* v : values) {
    if (v->empty()) {
      VORN_LOG(vorn::VORN_LOG_ERROR,
               ControlText::INVALID_AUTH_RESPONSE << ": " << vorn::printable_excerpt(reply));
      return Error(Error::QD_E_INVAL, ControlText::INVALID_AUTH_RESPONSE);
    }
  }
  // All seven endpoints are replaced together under the lock, so readers never see a mix of old
  // and new values.
  std::lock_guard<std::mutex> lock(m_lock);
  m_broadcast_host = response.m_broadcast_host;
  m_broadcast_control = response.m_broadcast_control;
  m_broadcast_recovery = response.m_broadcast_recovery;
  m_otp_auth_host = response.m_otp_auth_host;
  m_otp_auth_service = response.m_otp_auth_service;
  m_tiko_auth_host = response.m_tiko_auth_host;
  m_tiko_auth_service = response.m_tiko_auth_service;
  return Error::NoError;
}

// Uses the endpoints stored by the last successful `update_endpoints`; before any such call they
// are empty strings.
Error ConnectionInfo::authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& info,
                                       bool force_input,
                                       vorn::OtpAuthenticator::RenewFailedCallback cb) {
  m_otp_authenticator.set_connection_info(info, force_input);
  m_otp_authenticator.set_otp_endpoints(m_otp_auth_host, m_otp_auth_service, AUTH_TOKEN_HEADER);
  m_otp_authenticator.set_tiko_endpoints(m_tiko_auth_host, m_tiko_auth_service);
  std::string error;
  if (!m_otp_authenticator.authenticate(error, cb)) return Error(Error::QD_E_ACCESS, error);
  return Error::NoError;
}

// Runs, in this order: log-in request, server public key, own public key sent, secret derived,
// key-exchange confirmation, encrypted data-feed token, then the answer carrying the connection id
// and expiry. Failed connects, and failed writes or reads after the first exchange, are logged in
// full and reported as `no_connection`.
Error ConnectionInfo::authenticate_with_server(const std::string& auth_host) {
  const Error bad_reply(Error::QD_E_PROTOCOL, ControlText::BAD_REPLY);
  const Error no_connection(Error::QD_E_NO_CONN, ControlText::NO_AUTH_SERVER);

  BlockingTcpClient client;
  Error e = client.connect(auth_host, kStepTimeout);
  if (e != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, e.description());
    return no_connection;
  }
  e = client.write(JsonMessages::LoginRequest().json_string(), kStepTimeout);
  if (e != Error::NoError) return e;
  std::string reply;
  e = client.read_json_object(kStepTimeout, reply);
  if (e != Error::NoError) return e;

  // As in discovery, the server's replies and the texts taken from them
  // reach the log only as bounded excerpts with control bytes escaped.
  JsonMessages::PublicKeyMessage server_key;
  e = server_key.parse(reply);
  // A parse failure is returned as it is. An error text from the server is returned as the error,
  // and a reply with no key gives `bad_reply`.
  if (e != Error::NoError || !server_key.m_error.empty() || server_key.m_public_key.empty()) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::BAD_PUBLIC_KEY << vorn::printable_excerpt(reply));
    if (e != Error::NoError) return e;
    if (!server_key.m_error.empty()) return Error(Error::QD_E_PROTOCOL, server_key.m_error);
    return bad_reply;
  }

  // The key pair and the derived key live only for this call.
  pxn::DHWrapper exchange;
  std::string err_text;
  // Each crypto call returns 0 on success; any other value is its error code, with the text in
  // `err_text`.
  unsigned long rc = exchange.generate_keys(err_text);
  if (rc != 0) {
    return Error(Error::QD_E_PROTOCOL, crypto_error(rc, ControlText::GENERATING_KEYS, err_text));
  }
  std::string own_key;
  rc = exchange.public_key(own_key, err_text);
  if (rc != 0) {
    return Error(Error::QD_E_PROTOCOL, crypto_error(rc, ControlText::RETRIEVING_KEYS, err_text));
  }
  e = client.write(JsonMessages::PublicKeyMessage(own_key).json_string(), kStepTimeout);
  if (e != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, e.description());
    return no_connection;
  }
  rc = exchange.derive_secret(server_key.m_public_key, err_text);
  if (rc != 0) {
    return Error(Error::QD_E_PROTOCOL, crypto_error(rc, ControlText::SHARED_SECRET, err_text));
  }
  e = client.read_json_object(kStepTimeout, reply);
  if (e != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, e.description());
    return no_connection;
  }
  JsonMessages::KeyExchangeComplete complete;
  e = complete.parse(reply);
  if (e != Error::NoError || !complete.m_error.empty()) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::BAD_KEY_EXCHANGE << vorn::printable_excerpt(reply));
    if (e != Error::NoError) return e;
    return Error(Error::QD_E_PROTOCOL, complete.m_error);
  }
  // From here on the cipher holds the new key, even if a later step fails.
  m_cryptor.set_key(*exchange.shared_key());

  std::string token;
  std::string token_error;
  // A failure is reported as QD_E_ACCESS, with the authenticator's text.
  if (!m_otp_authenticator.get_datafeed_token(token, token_error)) {
    return Error(Error::QD_E_ACCESS, token_error);
  }
  pxn::EncryptionWrapper::data_type sealed;
  pxn::EncryptionWrapper::key_type iv;
  // The cipher gives both the sealed token and its IV, and both are sent hex-encoded.
  rc = m_cryptor.encrypt(token, sealed, iv, err_text);
  if (rc != 0) {
    return Error(Error::QD_E_PROTOCOL, crypto_error(rc, ControlText::ENCRYPTING_TOKEN, err_text));
  }
  JsonMessages::AuthenticationRequest request(pxn::EncryptionWrapper::bytes_to_hex(iv),
                                              pxn::EncryptionWrapper::bytes_to_hex(sealed));
  e = client.write(request.json_string(), kStepTimeout);
  if (e != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, e.description());
    return no_connection;
  }
  e = client.read_json_object(kStepTimeout, reply);
  if (e != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, e.description());
    return no_connection;
  }

  JsonMessages::AuthenticationResponse response;
  // A reply that cannot be parsed, carries an error text, or lacks the id or the expiry is
  // refused. Only the error text is passed on; the other two cases give `bad_reply`.
  if (response.parse(reply) != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ControlText::REJECTED_AUTH_REPLY << vorn::printable_excerpt(reply));
    return bad_reply;
  }
  if (!response.m_error.empty()) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ControlText::REJECTED_AUTH_REPLY << vorn::printable_excerpt(reply));
    return Error(Error::QD_E_PROTOCOL, response.m_error);
  }
  if (response.m_connection_id.empty() || response.m_expire_time.empty()) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ControlText::REJECTED_AUTH_REPLY << vorn::printable_excerpt(reply));
    return bad_reply;
  }
  boost::uuids::uuid id;
  try {
    // `string_generator` throws on a malformed UUID. That case is reported as `bad_reply`, and the
    // stored id and flag keep their old values.
    id = boost::uuids::string_generator()(response.m_connection_id);
  } catch (const std::exception&) {
    VORN_LOG(vorn::VORN_LOG_ERROR, vorn::printable_excerpt(response.m_connection_id)
                                       << ControlText::NOT_VALID_UUID);
    return bad_reply;
  }
  {
    // The id and the flag change together, under the lock, only after every check has passed.
    std::lock_guard<std::mutex> lock(m_lock);
    m_connection_id = id;
    m_authenticated = true;
  }
  VORN_LOG(vorn::VORN_LOG_INFO, ControlText::AUTHENTICATED_1
                                    << boost::uuids::to_string(id) << ControlText::AUTHENTICATED_2
                                    << vorn::printable_excerpt(response.m_expire_time));
  return Error::NoError;
}

}  // namespace Datafeed
}  // namespace Quorvel
