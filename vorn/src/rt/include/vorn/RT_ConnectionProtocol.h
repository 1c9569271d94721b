// vorn::RT_ConnectionProtocol: one server alternative of an RT consumer
// connection - user, serial, password and host - built from explicit parts,
// from a connection string ("qrvrt://user-serial:password@host:port", several
// joined by '|') or from a configuration file that holds the connection. The
// properties RT_CONNECTION, RT_HOST, RT_USER and RT_PASSWD fill in what an
// explicit call leaves out. ServerProtocol is the only kind built: a TCP
// server whose port defaults to 6681.
#pragma once

#include <vorn/Export.h>

#include <string>

namespace vorn {

class QRVQD_API RT_ConnectionProtocol {
 public:
  RT_ConnectionProtocol(const std::string& u, const std::string& p, const std::string& h);
  RT_ConnectionProtocol(const RT_ConnectionProtocol&) = default;
  virtual ~RT_ConnectionProtocol();

  virtual RT_ConnectionProtocol* copy() const = 0;
  virtual int resolve(unsigned int* ip, unsigned short* port) = 0;

  // Null on failure; the result is owned by the caller.
  static RT_ConnectionProtocol* create(const char* host, const char* usr, const char* pass);
  static RT_ConnectionProtocol* create(const char* uri,
                                       const RT_ConnectionProtocol* default_protocol);

  std::string user;
  std::string serial;
  std::string passwd;
  std::string host;
};

class QRVQD_API ServerProtocol : public RT_ConnectionProtocol {
 public:
  using RT_ConnectionProtocol::RT_ConnectionProtocol;
  RT_ConnectionProtocol* copy() const override;
  int resolve(unsigned int* ip, unsigned short* port) override;
};

QRVQD_API std::string make_url_from_connection(const std::string& uri);

}  // namespace vorn
