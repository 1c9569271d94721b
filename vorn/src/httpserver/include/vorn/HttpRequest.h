// vorn::HttpRequest: the first-generation request: method, path (as
// received), decoded fragment, protocol text, body and query or form
// parameters (names exact, with case; values in arrival order), on the
// first-generation header store. Filled by the legacy server connection and
// written by serialize_request; the legacy client calls convert it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <vorn/Export.h>
#include <vorn/HttpHeader.h>

namespace vorn {

class QRVQD_API HttpRequest : public HttpHeader {
 public:
  class QRVQD_API Method {
   public:
    enum MethodCode : int32_t {
      UNDEFINED = 0,
      GET = 1,
      POST = 2,
      HEAD = 3,
      CONNECT = 4,
      fixmeDELETE = 5,
      OPTIONS = 6,
      PUT = 7,
      fixmeTRACE = 8
    };
    Method(MethodCode code = UNDEFINED) : m_code(code) {}
    operator MethodCode() const { return m_code; }
    MethodCode code() const { return m_code; }
    void code(MethodCode c) { m_code = c; }
    // "GET", "DELETE", ... ("UNDEFINED" for 0).
    std::string name() const;
    // Takes one of the eight method texts, exactly; anything else leaves
    // the code as it is.
    void name(const std::string& text);

   private:
    MethodCode m_code;
  };

  typedef std::map<std::string, std::vector<std::string>> ParameterCollection;
  typedef std::list<std::string> ParameterNames;

  HttpRequest();
  void clear();

  Method& method() { return m_method; }
  const Method& method() const { return m_method; }
  void method(Method m) { m_method = m; }
  const std::string& protocol() const { return m_protocol; }
  void protocol(const std::string& p) { m_protocol = p; }
  const std::string& content() const { return m_content; }
  void content(const std::string& c) { m_content = c; }
  const std::string& path() const { return m_path; }
  const std::string& fragment() const { return m_fragment; }

  // Splits a request URI: the host (with port) becomes "Host", the path is
  // kept as received, the query's parameters are appended, the fragment is
  // decoded.
  void uri(const std::string& uri);
  // A POST's body read as a query text; other methods only log a warning.
  void parse_query();

  const ParameterNames& parameter_names() const { return m_parameter_names; }
  bool has_parameter(const std::string& name) const { return m_parameters.count(name) != 0; }
  void erase_parameter(const std::string& name);
  template <typename T>
  void append_parameter(const std::string& name, const T& value) {
    append_parameter_text(name, http1_detail::to_text(value));
  }
  template <typename OutIt>
  bool get_parameters(const std::string& name, OutIt out) const {
    const ParameterCollection::const_iterator it = m_parameters.find(name);
    if (it == m_parameters.end()) return false;
    for (const std::string& v : it->second) *out++ = v;
    return true;
  }

 private:
  void append_parameter_text(const std::string& name, const std::string& value);
  friend void parse_query_text(HttpRequest& request, const std::string& query);

  Method m_method;
  std::string m_path;
  std::string m_fragment;
  std::string m_protocol;
  std::string m_content;
  ParameterCollection m_parameters;
  ParameterNames m_parameter_names;
};

}  // namespace vorn
