// One-time-password login over HTTPS and the session it yields.
//
// The consumer's connection state embeds one authenticator for its lifetime:
// set_connection_info with the credentials, set_otp_endpoints and
// set_tiko_endpoints from the endpoints response, authenticate, then
// get_datafeed_token. Every password is HMAC-SHA512 of the counter under the
// 64-byte device key; key and counter persist in "<dir>/<key id>.data", the
// session in "<dir>/<key id>-Session.data" (both private to the user).
// Secrets (key, passwords, cookie, token) never reach the log.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/Export.h>
#include <vorn/TimerManager.h>

namespace vorn {

class QRVQD_API OtpAuthenticator {
 public:
  struct ConnectionInfo {
    std::string user;
    std::string serial;
    std::string device_id;
    std::string key;
    std::string counter;
    std::string counter_filepath;
    std::string session_filepath;
    bool machine_account = false;
  };

  typedef std::function<void(const std::string&)> RenewFailedCallback;
  enum SetTimerResult { GOOD = 0, DEFAULT = 1, EXPIRED = 2 };

  OtpAuthenticator();
  ~OtpAuthenticator();
  OtpAuthenticator(const OtpAuthenticator&) = delete;
  OtpAuthenticator& operator=(const OtpAuthenticator&) = delete;

  void set_connection_info(const ConnectionInfo& info, bool force_input);
  void set_otp_endpoints(const std::string& host, const std::string& service,
                         const std::string& token_header);
  void set_tiko_endpoints(const std::string& host, const std::string& service);

  bool authenticate(std::string& error, RenewFailedCallback cb);
  void clear_otp_session();
  bool get_datafeed_token(std::string& datafeed_token, std::string& error);
  std::string otp_auth_token();

  // Time limits of an interactive login, in seconds: `request_secs` bounds
  // each login or token request, `login_secs` all attempts of one login
  // together. A value <= 0 restores its default (10 and 30 seconds).
  void set_time_limits(int request_secs, int login_secs);

 private:
  friend class OtpAuthenticatorTestAccess;

  // Which counter file a path names, however it is spelt: the file's name
  // in its directory, and the directory by its device and inode and by its
  // path with links resolved. The file itself is replaced by every store,
  // and may not exist yet, so it is known by where it lies; and also, when
  // it is there, by its own device and inode, which every name of it shares.
  struct CounterFileId {
    std::string name;
    bool has_file_inode = false;
    uint64_t file_device = 0;
    uint64_t file_inode = 0;
    bool has_inode = false;
    uint64_t dir_device = 0;
    uint64_t dir_inode = 0;
    std::string dir_path;
    // Either way of knowing the file or the directory is enough (see the
    // definition): what the memory holds of the file is applied.
    bool same_file(const CounterFileId& other) const;
    // The same name in the same directory, by its inode while it is there:
    // what the memory holds of the file may be dropped.
    bool same_place(const CounterFileId& other) const;
  };

  // A next counter that the counter file `file` could not be made to hold
  // after the service saw the password before it: until the file holds it,
  // a smaller counter read from that file for the same key is one already
  // sent.
  struct UnsavedCounter {
    CounterFileId file;
    std::string key_fingerprint;  // a digest of the key's bytes, not the key
    int64_t counter;
  };

  // A file by its device and inode: the counter file a login read its key
  // from, which may take the next counter whoever owns it, as it holds that
  // key already.
  struct FileIdentity {
    bool known = false;
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  // Without logging: false with `why` (the path and the cause) and `err`
  // (the errno of the read, 0 when the file was read and is not valid);
  // true with the file read in `source` unless it is null.
  bool load_counter_file(std::string& key, std::string& counter, std::string& why, int& err,
                         FileIdentity* source);
  bool load_counter_file(std::string& key, int64_t& counter, std::string& why, int& err,
                         FileIdentity* source);
  // The same, logging `why` as an ERROR.
  bool read_counter_file(std::string& key, int64_t& counter);
  // Stores m_key, read from the counter file `key_file`, with `counter`,
  // logging an ERROR with the cause on failure.
  bool write_counter_file(int64_t counter, const FileIdentity& key_file);
  // The counter file at m_counter_filepath, taken while its directory is there.
  CounterFileId counter_file_id() const;
  // Brings `counter`, just read with m_key from the counter file `file`
  // (`key_file`), up to a counter the file could not store earlier, storing
  // it first; false with `error` when the file still cannot hold it.
  bool catch_up_unsaved_counter(const CounterFileId& file, const FileIdentity& key_file,
                                int64_t& counter, std::string& error);
  void remember_unsaved_counter(const CounterFileId& file, int64_t counter);
  void forget_unsaved_counter(const CounterFileId& file);
  bool write_session_file(const std::string& auth_token, const std::string& session_id,
                          const std::string& expire_datetime);
  bool read_session_file(std::string& auth_token, std::string& session_id,
                         std::string& expire_datetime);
  // The counter file's content for `m_key` and `counter`.
  std::string counter_file_text(int64_t counter) const;
  // Empty on failure (a key shorter than 64 bytes), with `error` set; logs nothing.
  std::string generate_otp(int64_t counter, int64_t& new_counter, std::string& error);

  int authenticate_otp(std::string& error);
  // `refused`: the service answered that the credentials are wrong (401).
  int make_otp_request(std::string& error, bool& refused);
  // To follow a refusal: where the key and counter in use are kept (taken
  // from the counter file, or given and stored there) and that force_input
  // replaces them; empty when no counter file holds them.
  std::string stored_values_hint() const;
  int take_session_cookie(std::string& error);
  SetTimerResult setup_otp_session_renew();
  void cancel_otp_timer();
  void renew_otp_session(unsigned int timer_id);
  static void on_otp_session_expire(unsigned int timer_id, void* closure, sys_time_t, int);

  std::mutex m_lock;
  std::string m_user;
  std::string m_serial;
  std::string m_key;
  std::string m_device_id;
  std::string m_counter_filepath;
  std::string m_session_filepath;
  std::string m_qrv_session_id;
  std::string m_otp_cookie;
  std::string m_otp_auth_token;
  std::string m_otp_expire_datetime;
  uint32_t m_otp_expire_timer_id;
  int64_t m_counter;
  bool m_machine_account;
  // The key and counter of the last set_connection_info came from the
  // counter file, not from the caller.
  bool m_values_from_file;
  // The key and counter of the last set_connection_info were given by the
  // caller and stored in the counter file, where they win from now on.
  bool m_values_stored_from_input;
  // The unsaved counters (see UnsavedCounter), at most one per counter
  // file, the oldest first. They outlive set_connection_info, which the
  // consumer calls before every login.
  std::vector<UnsavedCounter> m_unsaved;
  // Why the last credentials cannot be used (bad key id or counter); empty when usable.
  std::string m_input_error;
  TimerManager m_timers;
  RenewFailedCallback m_renew_failed_cb;
  std::string m_otp_host;
  std::string m_otp_service;
  std::string m_otp_token_header;
  std::string m_tiko_host;
  std::string m_tiko_service;
  int m_request_limit_secs;
  int m_login_limit_secs;
  // The limit of the request being made: the request limit, or less when
  // the login's own limit is nearer.
  int m_attempt_limit_secs;
};

}  // namespace vorn
