// RT request: key splitting, wire layout and text dump.
#include <vorn/Logger.h>
#include <vorn/RT_Request.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"
#include "rt/rt_wire.h"

#include <cstring>
#include <ostream>

namespace vorn {

namespace {

constexpr unsigned int kMinRequest = 14;

using rt_wire::assign_text;

int c_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

const char* text_out(const std::string& s, int* len) {
  if (len) *len = static_cast<int>(s.size());
  return s.c_str();
}

}  // namespace

RT_RequestRep::RT_RequestRep()
    : tag(-1),
      type(RT_Request::REQUEST_TYPE_WATCH),
      symbol_type(RT_Request::SYMBOL_TYPE_UNKNOWN),
      next(nullptr) {}

unsigned int RT_RequestRep::size() const {
  return static_cast<unsigned int>(kMinRequest + service.size() + key.size() + options.size() +
                                   auth_token.size());
}

// Writes tag, type and symbol type in that order, then service, key, options and auth token;
// deserialize() reads them back in the same order. The caller supplies dest with room for size()
// bytes, and *written receives the count actually produced.
rt_errno RT_RequestRep::serialize(void* dest, unsigned int* written) const {
  unsigned char* const start = static_cast<unsigned char*>(dest);
  rt_wire::put_u32(start, static_cast<uint32_t>(tag));
  // Type and symbol type travel as single bytes, so only their low 8 bits survive a round trip.
  start[4] = static_cast<unsigned char>(type);
  start[5] = static_cast<unsigned char>(symbol_type);
  unsigned char* p = rt_wire::put_text(start + 6, service.data(), service.size());
  p = rt_wire::put_text(p, key.data(), key.size());
  p = rt_wire::put_text(p, options.data(), options.size());
  p = rt_wire::put_text(p, auth_token.data(), auth_token.size());
  *written = static_cast<unsigned int>(p - start);
  return RT_NO_ERROR;
}

// Rebuilds the fields from a buffer in serialize()'s layout. Any bytes left over after the four
// text fields make the whole buffer a protocol error.
rt_errno RT_RequestRep::deserialize(const void* src, unsigned int len) {
  if (src == nullptr) return RT_E_INVAL;
  // Short buffers are rejected before parsing. The log line is rate-limited and carries a bounded
  // dump of the input.
  if (len < kMinRequest) {
    RT_LOG_RATE(rt_log::request_format_log(), VORN_LOG_ERROR,
                RtText::REQ_TOO_SHORT << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }
  rt_wire::Reader in(src, len);
  uint32_t t = 0, ty = 0, sy = 0;
  in.take_u32(t);
  in.take_u8(ty);
  in.take_u8(sy);
  tag = static_cast<int>(t);
  type = static_cast<int>(ty);
  symbol_type = static_cast<int>(sy);
  // Text fields are filled in wire order. A field that cannot be read stops the loop, leaving it
  // and later fields with their previous contents.
  std::string* const fields[] = {&service, &key, &options, &auth_token};
  for (std::string* f : fields) {
    const char* p = nullptr;
    uint32_t n = 0;
    if (!in.take_text(p, n)) break;
    f->assign(p, n);
  }
  // Bytes left after the last field mean the encoded lengths did not match the buffer size.
  if (in.remaining() != 0) {
    RT_LOG_RATE(rt_log::request_format_log(), VORN_LOG_ERROR,
                RtText::REQ_PROTOCOL << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }
  return RT_NO_ERROR;
}

// Freelist sizing is not kept; the call only logs a warning and reports 0.
int RT_RequestRep::rep_freelist_total_size(bool) {
  VORN_LOG(VORN_LOG_WARN, RtText::REQ_FREE_LIST);
  return 0;
}

RT_Request::RT_Request() : rep(new RT_RequestRep) {}

// Order matters here: a key of the form "svc::name" replaces the service, so RT_Request("A",
// "B::K", ...) ends with service "B" and key "K".
RT_Request::RT_Request(const char* service, const char* key, bool snapshot_only,
                       SymbolType symbol_type, const char* options, const char* auth_token)
    : rep(new RT_RequestRep) {
  set_service(service);
  rep->symbol_type = symbol_type;
  set_snapshot(snapshot_only);
  set_key(key);
  // Options and token are set only when given, so null leaves them empty.
  if (options) set_options(options);
  if (auth_token) set_auth(auth_token);
}

// Unlike the other constructor, options and token go to their setters even when null; c_len turns
// null into a zero length.
RT_Request::RT_Request(ReqType type, const char* service, const char* key, const char* options,
                       const char* auth_token)
    : rep(new RT_RequestRep) {
  rep->type = type;
  set_service(service);
  set_key(key);
  set_options(options);
  set_auth(auth_token);
}

// Builds from wire bytes, and a negative len is rejected as RT_E_INVAL before parsing. The
// constructor cannot fail, so the outcome is reported only through the optional err.
RT_Request::RT_Request(const void* buf, int len, int* err) : rep(new RT_RequestRep) {
  const rt_errno e = len < 0 ? RT_E_INVAL : rep->deserialize(buf, static_cast<unsigned int>(len));
  if (err) *err = e;
}

// Deep-copies the rep. next is cleared so the copy is not linked into the source's chain.
RT_Request::RT_Request(const RT_Request& other) : rep(new RT_RequestRep(*other.rep)) {
  rep->next = nullptr;
}

RT_Request& RT_Request::operator=(const RT_Request& other) {
  if (this != &other) {
    *rep = *other.rep;
    // As in the copy constructor, the target never inherits the source's chain link.
    rep->next = nullptr;
  }
  return *this;
}

// Each request owns its rep alone; copy and assignment duplicate it rather than share it.
RT_Request::~RT_Request() { delete rep; }

void RT_Request::set_service(const char* text, int len) { assign_text(rep->service, text, len); }
void RT_Request::set_service(const char* text) { set_service(text, c_len(text)); }
void RT_Request::set_options(const char* text, int len) { assign_text(rep->options, text, len); }
void RT_Request::set_options(const char* text) { set_options(text, c_len(text)); }
void RT_Request::set_auth(const char* text, int len) { assign_text(rep->auth_token, text, len); }
void RT_Request::set_auth(const char* text) { set_auth(text, c_len(text)); }

// Splits "service::key" at the first "::": "ABC::XYZ" with len 8 finds it at p = 3, giving service
// "ABC" and a key of length 8 - 3 - 2 = 3, "XYZ". Without "::" the whole text becomes the key and
// the service is left unchanged. A null key or non-positive len clears only the key.
void RT_Request::set_key(const char* key, int len) {
  if (key == nullptr || len <= 0) {
    rep->key.clear();
    return;
  }
  // p + 1 < len keeps key[p + 1] inside the given length, so a single trailing ':' stays part of
  // the key.
  for (int p = 0; p + 1 < len; ++p) {
    if (key[p] == ':' && key[p + 1] == ':') {
      // Copy out first: key may point into this request's own service.
      std::string service;
      assign_text(service, key, p);
      assign_text(rep->key, key + p + 2, len - p - 2);
      // The new service is installed only after both copies out of key are finished.
      rep->service.swap(service);
      return;
    }
  }
  assign_text(rep->key, key, len);
}

void RT_Request::set_key(const char* key) { set_key(key, c_len(key)); }

const char* RT_Request::get_service(int* len) const { return text_out(rep->service, len); }
const char* RT_Request::get_key(int* len) const { return text_out(rep->key, len); }
const char* RT_Request::get_options(int* len) const { return text_out(rep->options, len); }
const char* RT_Request::get_auth(int* len) const { return text_out(rep->auth_token, len); }

// Produces debug text whose layout depends on the type. Unknown types print like login and logout,
// under the UNKNOWN tag.
std::ostream& operator<<(std::ostream& os, const RT_Request& req) {
  const RT_RequestRep& r = *req.rep;
  switch (r.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP:
      os << "REQ(T:" << r.tag << " K:" << r.key.c_str() << " S:" << r.service.c_str()
         << " snap:" << (r.type == RT_Request::REQUEST_TYPE_SNAP ? 1 : 0);
      if (!r.options.empty()) os << " o:" << r.options.c_str();
      if (!r.auth_token.empty()) os << " a:{OPAQUE sz=" << r.auth_token.size() << "}";
      os << ")";
      break;
    case RT_Request::REQUEST_TYPE_CANCEL:
      // A cancel shows only its tag.
      os << "CXL(" << r.tag << ")";
      break;
    // Tokens are credentials: every form shows only their length.
    case RT_Request::REQUEST_TYPE_LOGIN:
      os << "LOGIN(" << r.service.c_str() << "," << r.key.c_str()
         << ",AUTH:{OPAQUE sz=" << r.auth_token.size() << "}," << r.options.c_str() << ")";
      break;
    case RT_Request::REQUEST_TYPE_LOGOUT:
      os << "LOGOUT(" << r.service.c_str() << "," << r.key.c_str()
         << ",{OPAQUE sz=" << r.auth_token.size() << "}," << r.options.c_str() << ")";
      break;
    default:
      os << "UNKNOWN(" << r.service.c_str() << "," << r.key.c_str()
         << ",{OPAQUE sz=" << r.auth_token.size() << "}," << r.options.c_str() << ")";
      break;
  }
  return os;
}

}  // namespace vorn
