// Multipart form bodies with an exact, incrementally kept size.
#include <vorn/HttpMultipartFormData.h>

#include <vorn/HttpRequest2.h>
#include <vorn/Logger.h>

#include "http/HttpTexts.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

namespace {
// Framing bytes of one field: delimiter line (44), part header around the
// name (43) and the line end after the contents (2).
const size_t k_field_framing = 89;
// The closing delimiter line.
const size_t k_closing = 46;

// Serializes calls to random_hex12, so the fallback engine, which is a shared static, is never
// advanced by two threads at once.
std::mutex s_boundary_lock;

// Twelve lower-case hex digits. Boundaries must not be guessable, or form
// contents could forge parts of their own: they come from the system's
// random source, with a seeded engine only if that is unavailable.
void random_hex12(char* out) {
  static const char digits[] = "0123456789abcdef";
  unsigned char bytes[6];
  std::lock_guard<std::mutex> guard(s_boundary_lock);
  // The fallback engine is built on the first failure only and then kept. Each byte takes the low
  // eight bits of one 64-bit draw.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    static std::mt19937_64 engine(
        static_cast<uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
        std::random_device{}());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(engine());
  }
  // Six bytes become twelve digits, high nibble first: the byte 0xa7 is written as 'a' then '7'.
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
}
}  // namespace

// Fields keep their insertion order in m_form_data, and m_form_data_lookup maps each name to its
// index there. m_serialize_size is kept equal to the exact body that apply_to_request writes, so
// the body can be reserved and Content-Length set without a first pass over the fields.
class HttpMultipartFormDataImpl {
 public:
  // A field's bytes are either copied into m_content (m_owned true) or only referenced through
  // m_ref_content. In the second case the caller's buffer must still hold them when
  // apply_to_request runs. m_content_size holds the length in both cases.
  struct FormData {
    std::string m_name;
    std::vector<unsigned char> m_content;  // the copy, when owned
    bool m_owned = false;
    const unsigned char* m_ref_content = nullptr;
    size_t m_content_size = 0;

    void clear() {
      m_name.clear();
      m_content.clear();
      m_owned = false;
      m_ref_content = nullptr;
      m_content_size = 0;
    }
    // Returns null for a field added with no data, because clear leaves m_owned false and
    // m_ref_content null.
    const unsigned char* bytes() const {
      if (m_owned) return m_content.data();
      return m_ref_content;
    }
  };

  // The lookup starts with 100 buckets. m_boundary holds 30 dashes and 12 hex digits, 42
  // characters plus the terminator. The Content-Type value skips the first two dashes, giving 28
  // dashes and the digits, since each delimiter line in the body is two dashes followed by that
  // value.
  HttpMultipartFormDataImpl() : m_form_data_lookup(100), m_serialize_size(0) {
    std::memset(m_boundary, '-', 30);
    random_hex12(m_boundary + 30);
    m_boundary[42] = '\0';
    m_hdr_boundary = m_boundary + 2;
  }

  // Counts the bytes one field adds to the body. The closing line is counted once, charged to the
  // form while it has a single field. Example: name "id" with 3 bytes of content gives 2 + 3 + 89
  // = 94, or 140 when it is the only field.
  size_t share(const FormData& f, bool only) const {
    return f.m_name.size() + f.m_content_size + k_field_framing + (only ? k_closing : 0);
  }

  // A null name is stored as the empty name. Adding a name that is already present replaces that
  // field in place and keeps its position: its old share is taken off before clear and the new
  // share is added, so the running size stays exact.
  int add(const char* field_name, const void* data, size_t len, bool copy) {
    const std::string name(field_name ? field_name : "");
    auto it = m_form_data_lookup.find(name);
    FormData* f;
    if (it == m_form_data_lookup.end()) {
      if (!m_form_data_lookup.emplace(name, m_form_data.size()).second) {
        VORN_LOG(VORN_LOG_ERROR, HttpText::FORM_LOOKUP << name);
        return -1;
      }
      m_form_data.emplace_back();
      f = &m_form_data.back();
    } else {
      f = &m_form_data[it->second];
      // The single-field test matches the one used when this share was added, because replacing a
      // field does not change the field count.
      m_serialize_size -= share(*f, m_form_data.size() == 1);
      f->clear();
    }
    f->m_name = name;
    // Zero length or null data leaves an empty field, which still gets its framing in the body.
    if (len > 0 && data != nullptr) {
      const unsigned char* p = static_cast<const unsigned char*>(data);
      if (copy) {
        f->m_content.assign(p, p + len);
        f->m_owned = true;
      } else {
        f->m_ref_content = p;
      }
      f->m_content_size = len;
    }
    m_serialize_size += share(*f, m_form_data.size() == 1);
    return 0;
  }

  std::unordered_map<std::string, size_t> m_form_data_lookup;
  std::vector<FormData> m_form_data;
  char m_boundary[43];
  const char* m_hdr_boundary;
  size_t m_serialize_size;
};

HttpMultipartFormData::HttpMultipartFormData() : m_impl(new HttpMultipartFormDataImpl()) {}

HttpMultipartFormData::~HttpMultipartFormData() { delete m_impl; }

int HttpMultipartFormData::add_form_data(const char* field_name, const void* data, size_t len) {
  return m_impl->add(field_name, data, len, true);
}

int HttpMultipartFormData::add_form_data_ref(const char* field_name, const void* data, size_t len) {
  return m_impl->add(field_name, data, len, false);
}

bool HttpMultipartFormData::exists(const char* field_name) const {
  return m_impl->m_form_data_lookup.count(field_name ? field_name : "") != 0;
}

size_t HttpMultipartFormData::num_fields() const { return m_impl->m_form_data.size(); }

// Returns -1 for an unknown name. For a field with no data, *data is set to null. len may be null
// when the length is not wanted.
int HttpMultipartFormData::get_form_data(const char* field_name, const void** data,
                                         size_t* len) const {
  auto it = m_impl->m_form_data_lookup.find(field_name ? field_name : "");
  if (it == m_impl->m_form_data_lookup.end()) return -1;
  const auto& f = m_impl->m_form_data[it->second];
  *data = f.bytes();
  if (len) *len = f.m_content_size;
  return 0;
}

// The boundary is kept, so a cleared form is written with the same boundary as before.
void HttpMultipartFormData::clear() {
  m_impl->m_form_data_lookup.clear();
  m_impl->m_form_data.clear();
  m_impl->m_serialize_size = 0;
}

const char* HttpMultipartFormData::boundary() const { return m_impl->m_hdr_boundary; }

// Returns -1 and leaves the request untouched when there are no fields. Otherwise the body is
// reserved at exactly m_serialize_size and written straight into that space. commit then takes the
// count actually written, which equals that size while the framing constants match the literals
// below.
int HttpMultipartFormData::apply_to_request(HttpRequest2* request) const {
  const HttpMultipartFormDataImpl& d = *m_impl;
  if (d.m_form_data.empty()) return -1;
  request->method(HTTPMETHOD_POST);
  request->header().set_helper("Content-Length", std::to_string(d.m_serialize_size));
  request->header().set_helper("Content-Type",
                               std::string("multipart/form-data; boundary=") + d.m_hdr_boundary);
  unsigned char* start = request->body().reserve(d.m_serialize_size);
  char* w = reinterpret_cast<char*>(start);
  auto put = [&w](const void* p, size_t n) {
    if (n > 0) std::memcpy(w, p, n);
    w += n;
  };
  static const char disposition[] = "Content-Disposition: form-data; name=\"";
  for (const auto& f : d.m_form_data) {
    // The delimiter line is all 42 boundary characters, that is, two dashes plus the header
    // boundary.
    put(d.m_boundary, 42);
    put("\r\n", 2);
    put(disposition, sizeof disposition - 1);
    put(f.m_name.data(), f.m_name.size());
    put("\"\r\n\r\n", 5);
    if (f.bytes() != nullptr) put(f.bytes(), f.m_content_size);
    put("\r\n", 2);
  }
  // The closing delimiter is the boundary followed by two dashes, 46 bytes including the line end.
  put(d.m_boundary, 42);
  put("--\r\n", 4);
  request->body().commit(static_cast<size_t>(w - reinterpret_cast<char*>(start)));
  return 0;
}

}  // namespace vorn
