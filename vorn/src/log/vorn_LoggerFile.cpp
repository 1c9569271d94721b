// The logger's default sink: formatted lines into the log file (or standard
// error), the file rolled over by size, and the time texts of both.
//
// The sink runs once per batch on the writer thread; it formats the whole
// batch into one buffer and hands it to the stream in one write, and breaks
// the time down once per second rather than once per line.
#include <vorn/Logger.h>

#include <vorn/utils/string_utils.h>

#include "log/vorn_LoggerInternal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorn {
namespace logger_detail {

namespace {

void break_down(time_t t, unsigned int flags, struct tm* out) {
  if (flags & VORN_LOG_TIME_UTC)
    gmtime_r(&t, out);
  else
    localtime_r(&t, out);
}

// Rolls the log file over; called with the lock held.
void check_limit() {
  LoggerState& st = g_state;
  const int pid = static_cast<int>(getpid());
  fprintf(st.stream, LogText::ROLLING, current_time_r(st.time_buff), kLoggerSource, __LINE__, pid);
  fflush(st.stream);
  fclose(st.stream);
  st.stream = stderr;

  remove(st.file_name_old);
  const bool renamed = rename(st.file_name, st.file_name_old) == 0;
  if (!renamed) st.disable_roll = true;

  FILE* f = open_log_file(st.file_name, st.append || !renamed);
  if (f != nullptr) {
    st.stream = f;
    fprintf(f, renamed ? LogText::ROLLED : LogText::ROLL_DISABLED, current_time_r(st.time_buff),
            kLoggerSource, __LINE__, pid);
    fflush(f);
  } else {
    const int e = errno;
    fprintf(stderr, LogText::REOPEN_FAILED, current_time_r(st.time_buff), kLoggerSource, __LINE__,
            static_cast<unsigned long>(self_tid()), e);
    fflush(stderr);
    forget_file_names();
  }
}

// The "MM/DD hh:mm:ss" part of a record's time, kept for the second it was
// made for; only the writer and the lock holders use it.
struct SecondText {
  time_t secs = -1;
  unsigned int utc = ~0u;
  char text[32];
  size_t len = 0;
};

void append_digits(std::string& out, unsigned int v, int width) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  for (int pad = width - static_cast<int>(r.ptr - buf); pad > 0; --pad) out += '0';
  out.append(buf, r.ptr);
}

// Appends the time text of one record, as format_time writes it.
void append_time(std::string& out, SecondText& cache, time_t secs, uint32_t usecs,
                 unsigned int flags) {
  const unsigned int utc = flags & VORN_LOG_TIME_UTC;
  if (cache.secs != secs || cache.utc != utc) {
    struct tm tm;
    break_down(secs, flags, &tm);
    const int n = snprintf(cache.text, sizeof(cache.text), "%02d/%02d %02d:%02d:%02d",
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(cache.text) - 1) : 0;
    cache.secs = secs;
    cache.utc = utc;
  }
  out.append(cache.text, cache.len);
  // The fraction is printed as a signed int, as format_time does.
  if (flags & (VORN_LOG_TIME_USECS | VORN_LOG_TIME_MSECS)) {
    const bool us = (flags & VORN_LOG_TIME_USECS) != 0;
    const int v = us ? static_cast<int>(usecs) : static_cast<int>(usecs / 1000);
    out += '.';
    if (v >= 0) {
      append_digits(out, static_cast<unsigned int>(v), us ? 6 : 3);
    } else {
      char buf[24];
      const int n = snprintf(buf, sizeof(buf), us ? "%06d" : "%03d", v);
      out.append(buf, static_cast<size_t>(n));
    }
  }
}

// Bytes gathered before they are handed to the stream.
const size_t kFlushAt = 1 << 16;

}  // namespace

const char* source_basename(const char* path) { return path != nullptr ? get_basename(path) : ""; }

int format_time(char* buff, size_t size, time_t secs, uint32_t usecs, unsigned int flags) {
  struct tm tm;
  break_down(secs, flags, &tm);
  if (flags & VORN_LOG_TIME_USECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs));
  if (flags & VORN_LOG_TIME_MSECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs / 1000));
  return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
}

const char* current_time_r(char* buff) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  format_time(buff, sizeof(g_state.time_buff), tv.tv_sec, static_cast<uint32_t>(tv.tv_usec),
              g_state.time_flags.load(std::memory_order_relaxed));
  return buff;
}

void forget_file_names() {
  free(g_state.file_name);
  free(g_state.file_name_old);
  g_state.file_name = nullptr;
  g_state.file_name_old = nullptr;
}

void close_file_stream() {
  if (g_state.stream != nullptr && !is_std_stream(g_state.stream)) fclose(g_state.stream);
  g_state.stream = stderr;
}

FILE* open_log_file(const char* name, bool append) {
  // Log lines can carry what other users of the host must not read; the mode
  // of a file that already exists is left as its owner set it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(name, flags, 0640);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  // Size checks read the position, which must start at the end as fopen's does.
  if (append) fseek(f, 0, SEEK_END);
  // Other writers may append to the same file, so only a file this process
  // truncated has a position worth counting.
  g_state.counted_stream = append ? nullptr : f;
  g_state.counted_pos = -1;
  return f;
}

namespace {

// The stream, rolled over first when it has grown past the limit.
FILE* checked_stream() {
  LoggerState& st = g_state;
  if (st.stream == nullptr) {
    st.stream = stderr;
    return st.stream;
  }
  if (!st.disable_roll && !is_std_stream(st.stream) && st.file_name != nullptr) {
    long pos = st.stream == st.counted_stream ? st.counted_pos : -1;
    if (pos < 0) pos = ftell(st.stream);
    st.counted_pos = pos;
    if (pos > 0 && static_cast<size_t>(pos) > st.max_size) check_limit();
  }
  return st.stream;
}

}  // namespace

FILE* stream_for_write() {
  FILE* out = checked_stream();
  // The caller writes what the default sink does not count.
  g_state.counted_pos = -1;
  return out;
}

void log_write_default(const Logger::Message* batch, size_t count) {
  LoggerLock lock;
  FILE* out = checked_stream();
  size_t written = 0;
  bool complete = true;
  const unsigned int tflags = g_state.time_flags.load(std::memory_order_relaxed);
  const bool line_num = g_state.line_num;
  const bool thread_id = g_state.thread_id;
  // The lock is held, so one buffer serves every thread that comes here.
  static std::string& text = *new std::string();
  static SecondText cache;
  text.clear();
  for (size_t i = 0; i < count; ++i) {
    const Logger::Message& m = batch[i];
    if (m.m_level == VORN_LOG_RAW) {
      text += m.m_msg;
    } else {
      const unsigned int lvl = static_cast<unsigned int>(m.m_level);
      text += lvl <= 5 ? LogText::LEVELS[lvl] : LogText::UNKNOWN_LEVEL;
      if (lvl > VORN_LOG_INFO || (tflags & VORN_LOG_TIME_ANY)) {
        text += '[';
        append_time(text, cache, m.m_time, m.m_time_us, tflags);
        text += "] ";
      } else {
        text += ' ';
      }
      if (line_num) {
        text += m.m_file;
        text += ':';
        char buf[16];
        text.append(buf, std::to_chars(buf, buf + sizeof(buf), m.m_line).ptr);
        text += ' ';
      }
      if (thread_id) {
        char buf[24];
        text += "t:0x";
        text.append(
            buf, std::to_chars(buf, buf + sizeof(buf), static_cast<unsigned long long>(m.m_tid), 16)
                     .ptr);
        text += ' ';
      }
      text += m.m_msg;
      text += '\n';
    }
    if (text.size() >= kFlushAt) {
      written += text.size();
      complete = fwrite(text.data(), 1, text.size(), out) == text.size() && complete;
      text.clear();
    }
  }
  written += text.size();
  complete = fwrite(text.data(), 1, text.size(), out) == text.size() && complete;
  complete = fflush(out) == 0 && complete;
  LoggerState& st = g_state;
  if (out == st.counted_stream && st.counted_pos >= 0 && complete)
    st.counted_pos += static_cast<long>(written);
  else
    st.counted_pos = -1;
  // One huge batch must not pin its memory for the rest of the process.
  if (text.capacity() > 4 * kFlushAt) std::string().swap(text);
}

void call_sink(const Logger::Message* batch, size_t count) {
  Logger::LoggingFunction f = g_state.sink.load(std::memory_order_acquire);
  (f != nullptr ? f : log_write_default)(batch, count);
}

}  // namespace logger_detail
}  // namespace vorn
