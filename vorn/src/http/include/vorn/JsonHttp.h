// JSON over HTTP bodies: JsonHttpContentReader parses a body (also one that is
// still arriving on another thread, parsed as it arrives) and
// JsonMemoryWriter<HttpBody> writes JSON text straight into a body. The
// service directory client and the central log client use them.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpBody.h>
#include <vorn/JsonReader.h>
#include <vorn/JsonStreams.h>

#include <string>

namespace vorn {

inline char* json_buffer_data(HttpBody& body) { return body.c_str_nc(); }

class QRVQD_API JsonHttpContentReader : public JsonReader {
 public:
  explicit JsonHttpContentReader(HttpBody& content);
  ~JsonHttpContentReader() override;

 protected:
  void underflow() override;

 private:
  HttpBody& m_content;
  std::string m_buff;
};

}  // namespace vorn
