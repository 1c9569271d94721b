// Builds a "multipart/form-data" request body: named fields with arbitrary
// byte contents, each copied or borrowed, written into a request with the
// matching Content-Type and Content-Length headers. The exact body size is
// kept current as fields are added, so writing needs no second pass.
#pragma once

#include <vorn/Export.h>

#include <cstddef>

namespace vorn {

class HttpRequest2;
class HttpMultipartFormDataImpl;

class QRVQD_API HttpMultipartFormData {
 public:
  HttpMultipartFormData();
  ~HttpMultipartFormData();
  HttpMultipartFormData(const HttpMultipartFormData&) = delete;
  HttpMultipartFormData& operator=(const HttpMultipartFormData&) = delete;

  // Adds or replaces a field (names compare exactly); the contents are copied.
  int add_form_data(const char* field_name, const void* data, size_t len);
  // The same, but the contents are borrowed and must outlive apply_to_request.
  int add_form_data_ref(const char* field_name, const void* data, size_t len);
  bool exists(const char* field_name) const;
  size_t num_fields() const;
  // 0 with the contents (null for a field without any), or -1 for no such field.
  int get_form_data(const char* field_name, const void** data, size_t* len) const;
  void clear();
  // Makes the request a POST carrying the form; -1 when there are no fields.
  int apply_to_request(HttpRequest2* request) const;
  // The boundary parameter of the Content-Type header.
  const char* boundary() const;

 private:
  HttpMultipartFormDataImpl* m_impl;
};

}  // namespace vorn
