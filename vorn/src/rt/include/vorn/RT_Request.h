// vorn::RT_Request: what an RT consumer sends to ask for a record, cancel a
// request or log in and out, and what a publisher receives from the router.
// It travels in 'Q' frames; replies come back as RT_Message with its tag.
// The wire form lives on RT_RequestRep so that a connection can queue and
// write bare representations. Requests are values (deep copies), used by one
// thread at a time; errors are rt_errno codes.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>

#include <iosfwd>
#include <string>

namespace vorn {

class QRVQD_API RT_RequestRep {
 public:
  RT_RequestRep();

  unsigned int size() const;
  rt_errno serialize(void* dest, unsigned int* written) const;
  rt_errno deserialize(const void* src, unsigned int len);

  static int rep_freelist_total_size(bool);

  int tag;
  int type;
  int symbol_type;
  std::string service;
  std::string key;
  std::string options;
  std::string auth_token;
  RT_RequestRep* next;
};

class QRVQD_API RT_Request {
 public:
  enum ReqType : int {
    REQUEST_TYPE_WATCH = 1,
    REQUEST_TYPE_SNAP = 2,
    REQUEST_TYPE_CANCEL = 3,
    REQUEST_TYPE_LOGIN = 4,
    REQUEST_TYPE_LOGOUT = 5
  };
  enum SymbolType : int {
    SYMBOL_TYPE_UNKNOWN = 0,
    SYMBOL_TYPE_NATIVE = 1,
    SYMBOL_TYPE_CUSIP = 2,
    SYMBOL_TYPE_ISIN = 3,
    SYMBOL_TYPE_SEDOL = 4
  };

  RT_Request();
  RT_Request(const char* service, const char* key, bool snapshot_only, SymbolType symbol_type,
             const char* options, const char* auth_token);
  RT_Request(ReqType type, const char* service, const char* key, const char* options,
             const char* auth_token);
  RT_Request(const void* buf, int len, int* err);
  RT_Request(const RT_Request& other);
  RT_Request& operator=(const RT_Request& other);
  ~RT_Request();

  void set_service(const char* text, int len);
  void set_service(const char* text);
  void set_options(const char* text, int len);
  void set_options(const char* text);
  void set_auth(const char* text, int len);
  void set_auth(const char* text);
  // "service::key" also sets the service.
  void set_key(const char* key, int len);
  void set_key(const char* key);
  void set_type(ReqType t) { rep->type = t; }
  void set_symbol_type(SymbolType t) { rep->symbol_type = t; }
  void set_snapshot(bool snap) { rep->type = snap ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH; }

  const char* get_service(int* len) const;
  const char* get_key(int* len) const;
  const char* get_options(int* len) const;
  const char* get_auth(int* len) const;
  int get_tag() const { return rep->tag; }
  ReqType get_type() const { return static_cast<ReqType>(rep->type); }
  SymbolType get_symbol_type() const { return static_cast<SymbolType>(rep->symbol_type); }
  bool is_snapshot() const { return rep->type == REQUEST_TYPE_SNAP; }

  unsigned int size() const { return rep->size(); }
  rt_errno serialize(void* dest, unsigned int* written) const {
    return rep->serialize(dest, written);
  }
  rt_errno deserialize(const void* src, unsigned int len) { return rep->deserialize(src, len); }

  RT_RequestRep* rep;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const RT_Request& req);

}  // namespace vorn
