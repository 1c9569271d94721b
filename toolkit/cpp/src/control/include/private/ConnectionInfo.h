// The consumer's connection state and the client side of the authentication
// protocol: the connected / authenticated / logged-in flags, the connected
// state of every component, the seven service endpoints, the connection id,
// the message cipher keyed for this connection and the one-time-password
// authenticator.
//
// The consumer implementation owns one instance; its authenticate command
// runs update_endpoints, authenticate_otp and authenticate_with_server in
// this order on the command thread, stopping at the first error. Both TCP
// conversations with the authentication endpoint use a fresh
// BlockingTcpClient, one compact JSON object each way, 10 s per step; each
// reply is framed string-aware (BlockingTcpClient::read_json_object).
//
// Error policy: every failure is returned as an Error, nothing is thrown.
// Secrets (the datafeed token, the key) never reach a log in the clear. The
// connection id is none: it is the control socket's identity, which goes to
// the server in clear.
//
// Locking: m_lock guards the three flags, the connection id and the seven
// endpoints; m_connected_map has its own mutex and is only ever taken after
// m_lock. No lock is held during network traffic. The consumer may read the
// endpoints and m_cryptor without the lock on the command thread, which alone
// writes them, and writes m_connected and m_logged_in under m_lock.
#pragma once

#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "EncryptionWrapper.h"
#include "Error.h"
#include "OtpAuthenticator.h"
#include "private/LockingMap.h"

namespace Quorvel {
namespace Datafeed {

class ConnectionInfo {
 public:
  ConnectionInfo();
  ConnectionInfo(const ConnectionInfo&) = delete;
  ConnectionInfo& operator=(const ConnectionInfo&) = delete;

  bool connected();
  bool authenticated();
  bool logged_in();
  boost::uuids::uuid connection_id();
  std::string otp_auth_token();
  // True when every component that reported its state is connected (also
  // when none has).
  bool fully_connected();
  void validate();

  // Endpoint discovery: "./endpoints_override.cfg" when it has content,
  // otherwise an endpoints request to `auth_host` ("host:port").
  Error update_endpoints(const std::string& auth_host, bool inhouse);
  Error authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& info, bool force_input,
                         vorn::OtpAuthenticator::RenewFailedCallback cb);
  // Key exchange and token authentication on one TCP connection.
  Error authenticate_with_server(const std::string& auth_host);
  void clear_otp_session();

  // Flag writes for the consumer, under m_lock.
  void set_connected(bool value);
  void set_logged_in(bool value);

  static const char* const ENDPOINTS_OVERRIDE_FILE;
  static const char* const AUTH_TOKEN_HEADER;

  LockingMap<int, bool> m_connected_map;
  vorn::OtpAuthenticator m_otp_authenticator;
  bool m_connected;
  bool m_authenticated;
  bool m_logged_in;
  std::mutex m_lock;
  boost::uuids::uuid m_connection_id;
  pxn::EncryptionWrapper m_cryptor;
  std::string m_broadcast_host;
  std::string m_broadcast_control;
  std::string m_broadcast_recovery;
  std::string m_otp_auth_host;
  std::string m_otp_auth_service;
  std::string m_tiko_auth_host;
  std::string m_tiko_auth_service;
};

}  // namespace Datafeed
}  // namespace Quorvel
