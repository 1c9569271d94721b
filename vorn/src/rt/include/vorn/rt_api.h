// vorn::QVB: how RT applications set up the RT library - a process-wide
// store of named properties (read by connection strings for RT_CONNECTION,
// RT_HOST, RT_USER and RT_PASSWD) and the framework logger addressed with RT
// log levels. vorn::rt_log_p is the logging entry of RT code that passes its
// own source position. Every operation is thread-safe.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>

#include <cstddef>

namespace vorn {

enum RT_LogLevel : int {
  RT_LOG_ALL = 0,
  RT_LOG_DEBUG = 1,
  RT_LOG_INFO = 2,
  RT_LOG_WARN = 3,
  RT_LOG_ERROR = 4,
  RT_LOG_PANIC = 5,
  RT_LOG_NONE = 6
};

QRVQD_API extern const char* const qrvrt_label;

class QRVQD_API QVB {
 public:
  enum { MAX_PROPERTY_SIZE = 256 };

  static rt_errno load_properties(const char* uri, bool append);
  // dest must hold MAX_PROPERTY_SIZE bytes; at most 255 characters arrive,
  // always terminated. Returns the value's length (255 when cut).
  static size_t get_property(const char* name, char* dest, const char* def_val);
  static void set_property(const char* name, const char* value);

  static rt_errno log_open(const char* filename, bool append);
  static void log_close();
  static void log(RT_LogLevel severity, const char* msg, size_t size);
  static RT_LogLevel log_level(RT_LogLevel new_level);
  static size_t log_set_max(size_t new_limit);
};

QRVQD_API void rt_log_p(RT_LogLevel severity, const char* msg, size_t size, const char* file,
                        int line);

}  // namespace vorn
