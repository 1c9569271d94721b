// The identity attached to an HTTP request: who sent it and how that was
// established (Basic authentication or a ticket). Every HttpRequest2 holds
// one bound to its own header. Servers fill it after authentication or
// ticket verification; clients obtain a system ticket for an outgoing
// request with set_system_ticket, which runs the external token program.
#pragma once

#include <vorn/Export.h>
#include <vorn/detail/http_constants.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace vorn {

class HttpHeader2;

class QRVQD_API HttpPrincipal {
 public:
  enum UserType {
    HTTPUSERTYPE_UNKNOWN = 0,
    HTTPUSERTYPE_CLIENT = 1,
    HTTPUSERTYPE_EMPLOYEE = 2,
    HTTPUSERTYPE_SYSTEM = 4
  };

  explicit HttpPrincipal(HttpHeader2& hdr);
  // The copy refers to the same header as `other`.
  HttpPrincipal(const HttpPrincipal& other);
  // Copies the identity; the header reference is unchanged.
  HttpPrincipal& operator=(const HttpPrincipal& other);
  ~HttpPrincipal();

  void clear();

  const std::string& user() const;
  const std::string& client() const;
  const std::string& serial() const;
  const std::string& real_user() const;
  HttpAuthType auth_type() const;
  UserType user_type() const;
  bool morphed() const;

  HttpPrincipal& user(const std::string& v);
  HttpPrincipal& client(const std::string& v);
  HttpPrincipal& serial(const std::string& v);
  HttpPrincipal& real_user(const std::string& v);
  HttpPrincipal& auth_type(HttpAuthType v);
  HttpPrincipal& user_type(UserType v);
  HttpPrincipal& morphed(bool v);

  HttpPrincipal& basic_auth(const std::string& user);
  HttpPrincipal& quorvel_auth(const std::string& client, const std::string& serial,
                              const std::string& real_user, const std::string& real_serial,
                              const std::string& user_state, const std::string& user_type);

  // Fills the identity from the ticket headers of the request's header.
  void ticket_from_header();

  // Runs the token program (LLD_TOKEN_BINARY, else the built-in path), adds
  // the ticket headers it prints to the request's header and fills the
  // identity from them. Blocks until the program ends or the time limit
  // passes (the program is then killed). 0 on success, else an error number.
  int set_system_ticket();

  // Time limit for the token program, in milliseconds (default 30000).
  static void set_ticket_timeout_ms(unsigned ms);
  static unsigned ticket_timeout_ms();

 private:
  struct Impl;
  Impl& impl();

  std::unique_ptr<Impl> m_impl;
  HttpHeader2& m_hdr;
  const std::string m_empty;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, HttpPrincipal::UserType t);
QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpPrincipal& p);

}  // namespace vorn
