// Opening and closing the log around its writer thread: a new writer's first
// line goes to the output the open was for; every close, however many are
// made at once and from wherever, returns only once the writer's last batch
// is written; and statements made while the log closes never wait for the
// output, whatever the writer's last batch or the close's own last lines
// wait for: they are counted as dropped and the count is reported.
#include "child_wait.h"
#include "log_fixture.h"
#include "log_pipes.h"
#include "own_process.h"

#include <vorn/PostOffice.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using vorn::Logger;

namespace open_close_test {

using logtest::blocked_in;
using logtest::Drain;
using logtest::FullPipe;
using logtest::StderrOnto;
using logtest::thread_id;
using logtest::thread_named;
using logtest::wait_until;

const char kStartLine[] = "INFO [*] vorn_Logger.cpp:* Starting logging thread.";
const char kDropTag[] = "Log messages have been dropped. count=";

// The lines of text that hold tag.
std::vector<std::string> lines_with(const std::string& text, const std::string& tag) {
  std::vector<std::string> found;
  for (const std::string& line : logtest::split_lines(text))
    if (line.find(tag) != std::string::npos) found.push_back(line);
  return found;
}

// Fills a FIFO whose reader reads nothing yet, through a descriptor of its
// own; returns the bytes it took (0 when it cannot).
size_t fill_fifo(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t filled = 0;
  const std::string chunk(4096, '.');
  ssize_t n;
  while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) filled += static_cast<size_t>(n);
  while (::write(fd, ".", 1) > 0) ++filled;
  ::close(fd);
  return filled;
}

// The system call thread `tid` of this process is blocked in, and its
// first three arguments.
struct Blocked {
  long call = -1;
  unsigned long args[3] = {};
};
Blocked blocked_call(pid_t tid) {
  Blocked b;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call, a[3];
  if (!(in >> call >> a[0] >> a[1] >> a[2]) || call == "running") return b;
  b.call = std::strtol(call.c_str(), nullptr, 10);
  for (int i = 0; i < 3; ++i) b.args[i] = std::strtoul(a[i].c_str(), nullptr, 16);
  return b;
}

// The size of the write thread `tid` is blocked in (0: none).
size_t write_size(pid_t tid) {
  const Blocked b = blocked_call(tid);
  return b.call == SYS_write ? b.args[2] : 0;
}

// Whether thread `tid` waits for thread `other` to end (a join waits on the
// ending thread's id), rather than for a lock on its way.
bool joins(pid_t tid, pid_t other) {
  const Blocked b = blocked_call(tid);
  return b.call == SYS_futex && b.args[2] == static_cast<unsigned long>(other);
}

// The log's output that takes nothing until the test reads it: standard
// error onto a full pipe, or a log file that is a FIFO nobody reads. The
// log is opened on it.
class StalledOutput {
 public:
  StalledOutput(bool fifo, const std::string& dir) {
    if (!fifo) {
      m_pipe = std::make_unique<FullPipe>();
      m_read = m_pipe->fds[0];
      m_filled = m_pipe->filled;
      m_onto = std::make_unique<StderrOnto>(m_pipe->fds[1]);
      m_opened = Logger::open("stderr", false) == 0;
      return;
    }
    const std::string name = dir + "/stalled.fifo";
    ::unlink(name.c_str());
    if (::mkfifo(name.c_str(), 0600) != 0) return;
    m_read = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_read < 0) return;
    // Appending: a fresh open would set the FIFO aside for a new file.
    m_opened = Logger::open(name, true) == 0 && (m_filled = fill_fifo(name)) > 0;
    ::fcntl(m_read, F_SETFL, ::fcntl(m_read, F_GETFL) & ~O_NONBLOCK);
  }
  ~StalledOutput() {
    text();
    if (!m_pipe && m_read >= 0) ::close(m_read);
  }
  bool opened() const { return m_opened; }
  // Whether the output holds all it can take, less `room` bytes.
  bool full_but(size_t room) const {
    int queued = 0;
    return ::ioctl(m_read, FIONREAD, &queued) == 0 &&
           static_cast<size_t>(queued) + room >= m_filled;
  }
  // Reads `bytes` of what the output holds, and keeps them.
  void take(size_t bytes) {
    std::string buf(bytes, '\0');
    const ssize_t n = ::read(m_read, &buf[0], bytes);
    if (n > 0) m_taken.append(buf, 0, static_cast<size_t>(n));
  }
  // Reads the output from now on, letting everything stuck on it go on.
  void read() {
    if (!m_drain && m_read >= 0) m_drain = std::make_unique<Drain>(m_read);
  }
  // What the output took, once the log no longer writes to it.
  std::string text() {
    read();
    m_onto.reset();
    if (m_pipe) m_pipe->close_write_end();
    return m_drain != nullptr ? m_taken + m_drain->text() : m_taken;
  }

 private:
  std::unique_ptr<FullPipe> m_pipe;
  std::unique_ptr<StderrOnto> m_onto;
  int m_read = -1;
  size_t m_filled = 0;
  bool m_opened = false;
  std::string m_taken;
  std::unique_ptr<Drain> m_drain;
};

// The log is closed by one thread while its writer waits for a stalled
// output, with its last batch still to take or already writing it: three
// statements of another thread return while the output still takes
// nothing, and are not written. Once the output is read, close() returns,
// and the one report of the drops, with the three, comes after what was
// queued before the close and, in a log file, before its closing line.
TEST_F(LoggerTest, StatementsMadeWhileTheLogClosesOnAStalledOutputDoNotWaitAndAreCounted) {
  struct Case {
    const char* name;
    bool fifo;
    bool in_last_batch;  // the writer has taken its last batch when they come
  };
  const Case cases[] = {
      {"standard error, a pipe nobody reads; last batch not taken", false, false},
      {"standard error, a pipe nobody reads; writing the last batch", false, true},
      {"a log file, a FIFO nobody reads; last batch not taken", true, false},
      {"a log file, a FIFO nobody reads; writing the last batch", true, true},
  };
  // More than the output takes, so that the last batch waits.
  const int kQueued = 1000;
  const std::string pad(200, '-');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledOutput output(c.fifo, m_dir);
    ASSERT_TRUE(output.opened());
    pid_t writer = 0;
    ASSERT_TRUE(wait_until([&] { return (writer = thread_named("vorn_Logger")) != 0; }));
    VORN_LOG(vorn::VORN_LOG_ERROR, "the line the writer waits on");
    EXPECT_TRUE(wait_until([&] { return blocked_in(writer) == SYS_write; }))
        << "the writer does not wait for the output";
    for (int i = 0; i < kQueued; ++i)
      VORN_LOG(vorn::VORN_LOG_ERROR, "queued before the close " << i << " " << pad);

    std::atomic<pid_t> closer_tid{0};
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      closer_tid = thread_id();
      Logger::close();
      closed = true;
    });
    // close() waits for the writer's end.
    EXPECT_TRUE(wait_until([&] { return closer_tid != 0 && joins(closer_tid, writer); }))
        << "close() does not wait for the writer";
    if (c.in_last_batch) {
      // The writer finishes the write it waits in and takes the last batch,
      // which fills the output again.
      output.take(8192);
      EXPECT_TRUE(wait_until([&] {
        return output.full_but(4096) && blocked_in(writer) == SYS_write;
      })) << "the writer does not wait in its last batch";
    }
    std::atomic<int> returned{0};
    std::thread statements([&] {
      for (int i = 0; i < 3; ++i) {
        VORN_LOG(vorn::VORN_LOG_ERROR, "statement " << i << " made during the close");
        ++returned;
      }
    });
    wait_until([&] { return returned.load() == 3; }, 10);
    const int returned_stalled = returned.load();
    const bool still_closing = !closed.load();
    output.read();
    statements.join();
    closer.join();
    EXPECT_EQ(3, returned_stalled) << "statements returned while the output took nothing";
    EXPECT_TRUE(still_closing) << "close() returned while the output took nothing";

    const std::string text = output.text();
    EXPECT_TRUE(lines_with(text, "made during the close").empty());
    EXPECT_EQ(static_cast<size_t>(kQueued), lines_with(text, "queued before the close ").size());
    const std::vector<std::string> reports = lines_with(text, kDropTag);
    ASSERT_EQ(1u, reports.size());
    EXPECT_TRUE(logtest::like(reports[0],
                              "ERROR[*] vorn_Logger.cpp:* Log messages have been dropped. count=3"))
        << reports[0];
    const size_t queued_at = text.rfind("queued before the close ");
    const size_t report_at = text.find(kDropTag);
    EXPECT_LT(queued_at, report_at);
    if (c.fifo) {
      const size_t closing_at = text.find("] Closing Log");
      EXPECT_NE(std::string::npos, closing_at);
      EXPECT_LT(report_at, closing_at);
    }
  }
}

// Another thread logs without pause, faster than the writer writes, while
// the log, a regular file, closes: every statement is written once (into the
// file, or to standard error once the log is closed) or counted as dropped,
// whether the queue refused it or the close did.
TEST_F(LoggerTest, ACloseWritesWhatWasQueuedAndCountsWhatItDropped) {
  int err[2];
  ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
  Drain err_drain(err[0]);
  const std::string file = path("closing.log");
  std::atomic<long> logged{0};
  {
    StderrOnto onto(err[1]);
    ASSERT_EQ(0, Logger::open(file, false));
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      for (long i = 0; !stop.load(); ++i) {
        VORN_LOG(vorn::VORN_LOG_ERROR, "numbered " << i << " end");
        logged = i + 1;
      }
    });
    EXPECT_TRUE(wait_until([&] { return logged.load() > 2000; }));
    Logger::close();
    // Some more lines after the close, which are written at once.
    const long at_close = logged.load();
    EXPECT_TRUE(wait_until([&] { return logged.load() > at_close + 100; }));
    stop = true;
    busy.join();
  }
  ::close(err[1]);
  const std::string in_file = logtest::read_file(file);
  const std::string on_stderr = err_drain.text();
  ::close(err[0]);
  std::vector<int> seen(static_cast<size_t>(logged.load()), 0);
  long written = 0, twice = 0, dropped = 0;
  for (const std::string* text : {&in_file, &on_stderr}) {
    for (const std::string& line : logtest::split_lines(*text)) {
      const size_t at = line.find("numbered ");
      if (at != std::string::npos) {
        const long n = std::strtol(line.c_str() + at + 9, nullptr, 10);
        ASSERT_TRUE(n >= 0 && n < logged.load()) << line;
        if (seen[static_cast<size_t>(n)]++ == 0)
          ++written;
        else
          ++twice;
      }
      const size_t drop = line.find(kDropTag);
      if (drop != std::string::npos)
        dropped += std::strtol(line.c_str() + drop + sizeof(kDropTag) - 1, nullptr, 10);
    }
  }
  EXPECT_EQ(0, twice) << "lines written more than once";
  EXPECT_EQ(logged.load(), written + dropped)
      << written << " written, " << dropped << " reported dropped";
}

// Each open of a file with a new writer thread: the writer's first line is
// the file's first line, and none of it reaches standard error, where the
// log was before. A regular file many times over; a FIFO whose reader comes
// only once the new writer has started and waits.
TEST_F(LoggerTest, TheNewWritersFirstLineGoesToTheFileTheOpenWasFor) {
  int err[2];
  ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
  Drain err_drain(err[0]);
  {
    StderrOnto onto(err[1]);
    const int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
      const std::string file = path("first_" + std::to_string(round) + ".log");
      ASSERT_EQ(0, Logger::open(file, false));
      Logger::close();
      const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
      ASSERT_FALSE(lines.empty()) << "round " << round;
      EXPECT_TRUE(logtest::like(lines[0], kStartLine)) << "round " << round << ": " << lines[0];
    }

    const std::string fifo = path("first.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::atomic<pid_t> opener_tid{0};
    std::atomic<int> opened{-1};
    std::thread opener([&] {
      opener_tid = thread_id();
      opened = Logger::open(fifo, true);
    });
    EXPECT_TRUE(wait_until([&] { return opener_tid != 0 && blocked_in(opener_tid) == SYS_openat; }))
        << "the open did not wait for a reader";
    pid_t writer = 0;
    EXPECT_TRUE(wait_until([&] {
      return (writer = thread_named("vorn_Logger")) != 0 && blocked_in(writer) == SYS_futex;
    })) << "the new writer did not wait";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string text;
    {
      Drain drain(reader);
      opener.join();
      EXPECT_EQ(0, opened.load());
      Logger::close();
      text = drain.text();
    }
    ::close(reader);
    const std::vector<std::string> lines = logtest::split_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(logtest::like(lines[0], kStartLine)) << lines[0];
  }
  ::close(err[1]);
  const std::string on_stderr = err_drain.text();
  ::close(err[0]);
  EXPECT_TRUE(lines_with(on_stderr, "Starting logging thread.").empty()) << on_stderr;
}

// The descriptors of this process open for writing on the file at `path`.
std::vector<int> writers_of(const std::string& path) {
  std::vector<int> fds;
  struct stat want;
  if (::stat(path.c_str(), &want) != 0) return fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// How many lines of text hold tag.
size_t count_lines_with(const std::string& text, const std::string& tag) {
  return lines_with(text, tag).size();
}

using LoggerCloseTest = logtest::OwnProcessLoggerTest;

// The log's own sink, which closing_sink hands every batch to.
Logger::LoggingFunction s_log_sink = nullptr;
const char kCloseFromSink[] = "close the log from the writer's sink";
std::atomic<int> s_sink_closes{0};

// The writer's first and last lines, as the log's sink has written them: a
// writer whose last line is written has nothing left to write. (The system
// may still list a joined writer's thread for a while as it ends it, so that
// list cannot tell whether a writer is left.)
struct WriterLines {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // Called once the batch is written.
  void note(const Logger::Message* batch, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (batch[i].m_file != "vorn_Logger.cpp") continue;
      if (batch[i].m_msg.rfind("Starting logging thread.", 0) == 0) ++started;
      if (batch[i].m_msg.rfind("Exiting logging thread.", 0) == 0) ++ended;
    }
  }
  bool writer_left() const { return started.load() != ended.load(); }
};
WriterLines s_writer_lines;

// Writes the batch as the log does and notes the writer's lines, then closes
// the log from the writer thread when the batch holds the line that asks for
// it. Installed before the log is opened, so that the sink it hands batches to
// is known before any writer calls it.
void closing_sink(const Logger::Message* batch, size_t count) {
  s_log_sink(batch, count);
  s_writer_lines.note(batch, count);
  for (size_t i = 0; i < count; ++i) {
    if (batch[i].m_msg == kCloseFromSink) {
      Logger::close();
      ++s_sink_closes;
    }
  }
}

// What a thread found as its close returned: a process that ended then would
// lose nothing only if no writer was left and the log's files were closed.
struct AtReturn {
  std::atomic<bool> returned{false};
  bool writer_left = false;
  size_t files_open = 0;
  void note(const std::vector<std::string>& files) {
    // One thread at a time reads this process's descriptors: another's scan
    // would open and close one of them under it.
    static std::mutex scanning;
    std::lock_guard<std::mutex> lk(scanning);
    writer_left = s_writer_lines.writer_left();
    for (const std::string& f : files) files_open += writers_of(f).size();
    returned = true;
  }
};

// One thread closes the log while its writer waits to write its last batch
// into the log file, a FIFO nobody reads yet; then the log is closed again,
// in each way a program may do it beside a close under way: from another
// thread, from one that holds the bus's lock (as a bus callback run by
// dispatch() does), from the writer's own sink, or from another thread after
// a third one opened another file. No close made on another thread returns
// while the log file takes nothing, and each returns once it is read: by
// then no writer is left and no log file is open, so a process that ended
// then would lose nothing. Every line queued before the closes goes once into
// the log file (or, after the open, into the file it opened, whose lines
// come after), none to standard error, which is read or is a pipe nobody
// reads; the file closed last ends with its one closing line.
TEST_F(LoggerCloseTest, EveryCloseReturnsOnlyOnceTheWritersLastBatchIsInTheLogFile) {
  enum class Second { thread, bus_lock, writer_sink, after_open };
  struct Case {
    const char* name;
    Second second;
    bool stderr_read;
  };
  const Case cases[] = {
      {"a second close on another thread", Second::thread, true},
      {"a second close on another thread; standard error a pipe nobody reads", Second::thread,
       false},
      {"a second close holding the bus's lock", Second::bus_lock, true},
      {"a second close from the writer's sink", Second::writer_sink, true},
      {"an open of another file, then a second close", Second::after_open, true},
  };
  const int kQueued = 600;
  const std::string pad(200, '-');
  const std::string kQueuedTag = "queued before the closes ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      int err[2];
      ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
      std::unique_ptr<Drain> err_drain;
      if (c.stderr_read) err_drain = std::make_unique<Drain>(err[0]);
      const std::string fifo = m_dir + "/stalled.fifo";
      const std::string other = path("opened.log");
      std::string fifo_text;
      AtReturn first, second;
      {
        StderrOnto onto(err[1]);
        s_log_sink = Logger::set_log_sink(&closing_sink);
        StalledOutput output(true, m_dir);
        ASSERT_TRUE(output.opened());
        pid_t writer = 0;
        ASSERT_TRUE(wait_until([&] { return (writer = thread_named("vorn_Logger")) != 0; }));
        VORN_LOG(vorn::VORN_LOG_ERROR, "the line the writer waits on");
        ASSERT_TRUE(wait_until([&] { return blocked_in(writer) == SYS_write; }))
            << "the writer does not wait for the log file";
        for (int i = 0; i < kQueued; ++i)
          VORN_LOG(vorn::VORN_LOG_ERROR, kQueuedTag << i << " " << pad);
        if (c.second == Second::writer_sink) VORN_LOG(vorn::VORN_LOG_ERROR, kCloseFromSink);

        const std::vector<std::string> files = {fifo, other};
        std::atomic<pid_t> first_tid{0};
        std::thread closer([&] {
          first_tid = thread_id();
          Logger::close();
          first.note(files);
        });
        EXPECT_TRUE(wait_until([&] { return first_tid != 0 && joins(first_tid, writer); }))
            << "close() does not wait for the writer";

        std::atomic<pid_t> second_tid{0};
        std::thread second_closer;
        if (c.second == Second::after_open) {
          std::atomic<int> opened{-1};
          std::thread opener([&] { opened = Logger::open(other, false); });
          opener.join();
          EXPECT_EQ(0, opened.load());
        }
        if (c.second != Second::writer_sink) {
          const bool bus_lock = c.second == Second::bus_lock;
          second_closer = std::thread([&, bus_lock] {
            second_tid = thread_id();
            if (bus_lock) vorn::PostOffice::lock();
            Logger::close();
            second.note(files);
            if (bus_lock) vorn::PostOffice::unlock();
          });
          wait_until([&] {
            return second.returned || (second_tid != 0 && blocked_in(second_tid) == SYS_futex);
          });
          EXPECT_FALSE(second.returned) << "the second close returned while the log file took "
                                           "nothing of the writer's last batch";
        }
        EXPECT_FALSE(first.returned);

        output.read();
        EXPECT_TRUE(wait_until([&] {
          return first.returned && (c.second == Second::writer_sink || second.returned);
        })) << "the closes did not return once the log file was read";
        if (!err_drain) err_drain = std::make_unique<Drain>(err[0]);
        closer.join();
        if (second_closer.joinable()) second_closer.join();
        fifo_text = output.text();
      }
      ::close(err[1]);
      const std::string err_text = err_drain->text();
      ::close(err[0]);
      const std::string other_text = logtest::read_file(other);

      for (const AtReturn* r : {&first, &second}) {
        if (r == &second && c.second == Second::writer_sink) continue;
        EXPECT_FALSE(r->writer_left) << "a close returned while a writer was left";
        EXPECT_EQ(0u, r->files_open) << "a close returned while a log file was open";
      }
      if (c.second == Second::writer_sink) {
        EXPECT_EQ(1, s_sink_closes.load());
      }
      // How often each queued line is in the log's files, and on standard error.
      std::vector<int> in_files(kQueued, 0), in_err(kQueued, 0);
      for (const std::string* text :
           std::initializer_list<const std::string*>{&fifo_text, &other_text, &err_text}) {
        for (const std::string& line : logtest::split_lines(*text)) {
          const size_t at = line.find(kQueuedTag);
          if (at == std::string::npos) continue;
          const long i = std::strtol(line.c_str() + at + kQueuedTag.size(), nullptr, 10);
          if (i >= 0 && i < kQueued) ++(text == &err_text ? in_err : in_files)[i];
        }
      }
      int not_once = 0, on_stderr = 0;
      for (int i = 0; i < kQueued; ++i) {
        if (in_files[i] != 1) ++not_once;
        if (in_err[i] != 0) ++on_stderr;
      }
      EXPECT_EQ(0, not_once) << "lines not in the log's files once";
      EXPECT_EQ(0, on_stderr) << "lines on standard error";
      // The file closed last: the one the open made, if it made one.
      const std::string& last = c.second == Second::after_open ? other_text : fifo_text;
      EXPECT_EQ(1u, count_lines_with(last, "] Closing Log"));
      const std::vector<std::string> lines = logtest::split_lines(last);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(std::string::npos, lines.back().find("] Closing Log")) << lines.back();
      if (c.second == Second::after_open) {
        EXPECT_EQ(0u, count_lines_with(fifo_text, "] Closing Log"));
      }
      EXPECT_EQ("stderr", Logger::get_filename());
    });
  }
}

// The log's own sink, which holding_sink hands every batch to; holding_sink
// holds the close's closing line until the test lets it go.
Logger::LoggingFunction s_held_sink = nullptr;
std::mutex s_hold_lock;
std::condition_variable s_hold_cond;
bool s_holding = false;
bool s_let_go = false;

void holding_sink(const Logger::Message* batch, size_t count) {
  s_held_sink(batch, count);
  s_writer_lines.note(batch, count);
  for (size_t i = 0; i < count; ++i) {
    if (batch[i].m_msg.find("] Closing Log") == std::string::npos) continue;
    std::unique_lock<std::mutex> lk(s_hold_lock);
    s_holding = true;
    s_hold_cond.notify_all();
    s_hold_cond.wait(lk, [] { return s_let_go; });
  }
}

// One thread closes the log, and its closing line waits for the output after
// the writer has ended. A thread started only then (where the system may
// give it the ended writer's identity) closes the log too: it returns only
// once the first close has written that line and closed the file.
TEST_F(LoggerCloseTest, ACloseMadeOnAThreadStartedAfterTheWriterEndedWaitsForTheCloseUnderWay) {
  in_own_process([&] {
    const std::string file = path("held.log");
    // Installed before the writer runs, which calls it.
    s_held_sink = Logger::set_log_sink(&holding_sink);
    ASSERT_EQ(0, Logger::open(file, false));
    VORN_LOG(vorn::VORN_LOG_ERROR, "a line before the closes");
    AtReturn first, second;
    const std::vector<std::string> files = {file};
    std::thread closer([&] {
      Logger::close();
      first.note(files);
    });
    {
      std::unique_lock<std::mutex> lk(s_hold_lock);
      EXPECT_TRUE(s_hold_cond.wait_for(lk, std::chrono::seconds(60), [] { return s_holding; }))
          << "the close wrote no closing line";
    }
    EXPECT_FALSE(s_writer_lines.writer_left()) << "the writer has not ended";
    std::atomic<pid_t> second_tid{0};
    std::thread second_closer([&] {
      second_tid = thread_id();
      Logger::close();
      second.note(files);
    });
    wait_until([&] {
      return second.returned || (second_tid != 0 && blocked_in(second_tid) == SYS_futex);
    });
    EXPECT_FALSE(second.returned) << "a close returned while the first one was writing its "
                                     "closing line";
    {
      std::lock_guard<std::mutex> lk(s_hold_lock);
      s_let_go = true;
    }
    s_hold_cond.notify_all();
    second_closer.join();
    closer.join();
    EXPECT_TRUE(first.returned);
    EXPECT_FALSE(second.writer_left);
    EXPECT_EQ(0u, second.files_open) << "a close returned while the log file was open";
    EXPECT_EQ(1u, count_lines_with(logtest::read_file(file), "] Closing Log"));
  });
}

// The log's output takes the writer's last batch, then stalls: the log's
// descriptor is turned, while the writer writes that batch, to a pipe that
// has room for the writer's own last line only. The close then waits to
// write its report of what was dropped while it waited for the writer and,
// for a log file, its closing line. Statements made meanwhile return while
// the output still takes nothing, and are not written; the first statement
// made after the close reports them before its own line, on the output the
// log has then.
TEST_F(LoggerCloseTest, StatementsMadeWhileACloseWritesItsLastLinesDoNotWaitAndAreReportedAfterIt) {
  struct Case {
    const char* name;
    bool fifo;
  };
  const Case cases[] = {
      {"the log on standard error", false},
      {"a log file, a FIFO", true},
  };
  const int kQueued = 100;  // one write of the writer's, of more than 20 KiB
  const std::string pad(200, '-');
  const std::string kDuringTag = "made while the close writes its last lines ";
  const std::string kAfter = "the first statement after the close";
  // Room for "INFO [..] vorn_Logger.cpp:NNN Exiting logging thread." and its
  // empty line, not for a report of drops behind it.
  const size_t kLateRoom = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      int err[2], late[2];
      ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
      ASSERT_EQ(0, ::pipe2(late, O_CLOEXEC));
      ASSERT_EQ(4096, ::fcntl(late[1], F_SETPIPE_SZ, 4096));
      const std::string filler(4096 - kLateRoom, '.');
      ASSERT_EQ(static_cast<ssize_t>(filler.size()),
                ::write(late[1], filler.data(), filler.size()));
      Drain err_drain(err[0]);
      std::string first_text, late_text;
      std::atomic<int> returned{0};
      int returned_stalled = -1;
      bool closing_then = false;
      bool ok = false;
      {
        StderrOnto onto(err[1]);
        StalledOutput output(c.fifo, m_dir);
        ASSERT_TRUE(output.opened());
        pid_t writer = 0;
        ASSERT_TRUE(wait_until([&] { return (writer = thread_named("vorn_Logger")) != 0; }));
        VORN_LOG(vorn::VORN_LOG_ERROR, "the line the writer waits on");
        ASSERT_TRUE(wait_until([&] { return blocked_in(writer) == SYS_write; }))
            << "the writer does not wait for the output";
        for (int i = 0; i < kQueued; ++i)
          VORN_LOG(vorn::VORN_LOG_ERROR, "queued before the close " << i << " " << pad);

        std::atomic<pid_t> closer_tid{0};
        std::atomic<bool> closed{false};
        std::thread closer([&] {
          closer_tid = thread_id();
          Logger::close();
          closed = true;
        });
        std::thread statements;
        std::unique_ptr<Drain> late_drain;
        // Whatever failed, the output and the late pipe are read in the end,
        // so that every thread ends.
        ok = wait_until([&] { return closer_tid != 0 && joins(closer_tid, writer); });
        EXPECT_TRUE(ok) << "close() does not wait for the writer";
        if (ok) {
          // The writer finishes the write it waits in and starts on its last
          // batch, one write, which the output takes only in part...
          output.take(8192);
          ok = wait_until([&] { return write_size(writer) > 20000; });
          EXPECT_TRUE(ok) << "the writer does not wait in its last batch";
        }
        // (A drop that the writer's last batch cannot report.)
        VORN_LOG(vorn::VORN_LOG_ERROR, "made while the close waits for the writer");
        if (ok) {
          // ...and goes on writing it there, whatever the descriptor names
          // from now on.
          const std::vector<int> log_fds =
              c.fifo ? writers_of(m_dir + "/stalled.fifo") : std::vector<int>{STDERR_FILENO};
          ok = log_fds.size() == 1u && ::dup2(late[1], log_fds[0]) == log_fds[0];
          EXPECT_TRUE(ok) << "the log's descriptor was not turned to the late pipe";
        }
        output.read();
        if (ok) {
          ok = wait_until([&] {
            return thread_named("vorn_Logger") == 0 && blocked_in(closer_tid) == SYS_write;
          });
          EXPECT_TRUE(ok) << "the close does not wait to write its last lines";
        }
        if (ok) {
          statements = std::thread([&] {
            for (int i = 0; i < 3; ++i) {
              VORN_LOG(vorn::VORN_LOG_ERROR, kDuringTag << i);
              ++returned;
            }
          });
          wait_until([&] { return returned.load() == 3; }, 10);
          returned_stalled = returned.load();
          closing_then = !closed.load();
        }
        late_drain = std::make_unique<Drain>(late[0]);
        if (statements.joinable()) statements.join();
        closer.join();
        VORN_LOG(vorn::VORN_LOG_ERROR, kAfter);
        first_text = output.text();
        ::close(late[1]);
        late_text = late_drain->text();
      }
      ::close(err[1]);
      const std::string err_text = err_drain.text();
      ::close(err[0]);
      ::close(late[0]);
      if (!ok) return;

      EXPECT_EQ(3, returned_stalled) << "statements returned while the output took nothing";
      EXPECT_TRUE(closing_then) << "close() returned while the output took nothing";
      const std::string last = late_text.substr(std::min(filler.size(), late_text.size()));
      for (const std::string& text : {first_text, last, err_text})
        EXPECT_EQ(0u, count_lines_with(text, kDuringTag)) << text;
      EXPECT_EQ(static_cast<size_t>(kQueued),
                count_lines_with(first_text, "queued before the close "));
      // The close's own last lines: the report of the one statement made
      // while it waited for the writer, then a log file's closing line.
      const std::vector<std::string> reports = lines_with(last, kDropTag);
      ASSERT_FALSE(reports.empty()) << last;
      EXPECT_TRUE(logtest::like(
          reports[0], "ERROR[*] vorn_Logger.cpp:* Log messages have been dropped. count=1"))
          << reports[0];
      if (c.fifo) {
        const std::vector<std::string> lines = logtest::split_lines(last);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("] Closing Log")) << last;
        EXPECT_LT(last.find(kDropTag), last.find("] Closing Log"));
      }
      // After the close: the report of the three, then the statement.
      const std::string& after_text = c.fifo ? err_text : last;
      const std::vector<std::string> after = logtest::split_lines(after_text);
      size_t at = 0;
      while (at < after.size() && after[at].find(kAfter) == std::string::npos) ++at;
      ASSERT_LT(at, after.size()) << after_text;
      ASSERT_GE(at, 2u) << after_text;
      EXPECT_TRUE(logtest::like(
          after[at - 2], "ERROR[*] vorn_Logger.cpp:* Log messages have been dropped. count=3"))
          << after_text;
      EXPECT_TRUE(after[at - 1].empty()) << after_text;
    });
  }
}

// The log's own sink, which throwing_sink hands every batch to; once armed,
// throwing_sink throws out of the next batch that holds a close's closing
// line, once it is written (as an application's logging callback that fails
// would, or a copy of the batch that runs out of memory).
Logger::LoggingFunction s_sink_under_throw = nullptr;
std::atomic<bool> s_throw_armed{false};

struct SinkFailed : std::runtime_error {
  SinkFailed() : std::runtime_error("the sink failed on the closing line") {}
};

void throwing_sink(const Logger::Message* batch, size_t count) {
  s_sink_under_throw(batch, count);
  for (size_t i = 0; i < count; ++i) {
    if (batch[i].m_msg.find("] Closing Log") != std::string::npos && s_throw_armed.exchange(false))
      throw SinkFailed();
  }
}

// Whether body, run on a thread of its own, ends within `seconds`. One that
// has not ended by then waits for good: its thread is left running, and the
// caller ends the process, one of its own.
bool ends_within(int seconds, const std::function<void()>& body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([done, &body] {
    body();
    *done = true;
  });
  if (!wait_until([&] { return done->load(); }, seconds)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// How many lines of text are the statement `tag` numbered n, for n below
// `lines`: the count of the one seen least often and of the one seen most.
std::pair<size_t, size_t> numbered_lines(const std::string& text, const std::string& tag,
                                         int lines) {
  std::vector<size_t> seen(static_cast<size_t>(lines), 0);
  for (const std::string& line : logtest::split_lines(text)) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    const long n = std::strtol(line.c_str() + at + tag.size(), nullptr, 10);
    if (n >= 0 && n < lines) ++seen[static_cast<size_t>(n)];
  }
  const auto range = std::minmax_element(seen.begin(), seen.end());
  return {*range.first, *range.second};
}

// The sink throws out of a close, on the closing thread, as it is handed the
// closing line; the exception reaches the caller of close(). That close has
// ended all the same: statements made next are written, into the log file,
// which is still open; the next close returns and closes the file; an open
// of it again, statements and a close after it all work as before. With the
// writer thread and with none.
TEST_F(LoggerCloseTest, ACloseTheSinkThrowsOutOfEndsAsOneThatReturns) {
  struct Case {
    const char* name;
    const char* async;  // LOGGER_ASYNC at open
  };
  const Case cases[] = {
      {"with the writer thread", "yes"},
      {"with no writer thread", "no"},
  };
  const int kLines = 50;
  const std::string kAfterThrow = "made after the close the sink threw out of ";
  const std::string kAfterOpen = "made after the log was opened again ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      const std::string file = path("throwing.log");
      // Installed before any writer runs, which calls it.
      s_sink_under_throw = Logger::set_log_sink(&throwing_sink);
      setenv("LOGGER_ASYNC", c.async, 1);
      ASSERT_EQ(0, Logger::open(file, false));
      VORN_LOG(vorn::VORN_LOG_ERROR, "the line before the close");
      s_throw_armed = true;
      bool thrown = false;
      std::string filename_after_close;
      int reopened = -1;
      const bool ended = ends_within(60, [&] {
        try {
          Logger::close();
        } catch (const SinkFailed&) {
          thrown = true;
        }
        for (int i = 0; i < kLines; ++i) VORN_LOG(vorn::VORN_LOG_ERROR, kAfterThrow << i << " end");
        Logger::close();
        filename_after_close = Logger::get_filename();
        reopened = Logger::open(file, true);
        for (int i = 0; i < kLines; ++i) VORN_LOG(vorn::VORN_LOG_ERROR, kAfterOpen << i << " end");
        Logger::close();
      });
      if (!ended) {
        fprintf(stderr, "the closes, statements and open after the throw did not end in 60 s\n");
        m_tmp.reset();
        std::_Exit(1);
      }
      unsetenv("LOGGER_ASYNC");
      EXPECT_TRUE(thrown) << "the sink's exception did not leave close()";
      EXPECT_EQ("stderr", filename_after_close) << "the close after it did not close the file";
      EXPECT_EQ(0, reopened);
      EXPECT_EQ("stderr", Logger::get_filename());

      const std::string text = logtest::read_file(file);
      const std::pair<size_t, size_t> after_throw = numbered_lines(text, kAfterThrow, kLines);
      const std::pair<size_t, size_t> after_open = numbered_lines(text, kAfterOpen, kLines);
      EXPECT_EQ(1u, after_throw.first) << "statements after the throw missing from the file";
      EXPECT_EQ(1u, after_throw.second);
      EXPECT_EQ(1u, after_open.first) << "statements after the open missing from the file";
      EXPECT_EQ(1u, after_open.second);
      EXPECT_EQ(0, logtest::reported_drops(text)) << text;
      // The closing lines of the close that threw (the sink wrote it first),
      // of the one that closed the file, and of the last one.
      EXPECT_EQ(3u, count_lines_with(text, "] Closing Log")) << text;
      EXPECT_LT(text.find("the line before the close"), text.find("] Closing Log"));
      const std::vector<std::string> lines = logtest::split_lines(text);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(std::string::npos, lines.back().find("] Closing Log")) << lines.back();
    });
  }
}

// Makes `n` closes at once, one per thread, let go together from a barrier;
// returns how many of them found the log still on a file as they returned.
int close_at_once(int n) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> on_file{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < n; ++i) {
    closers.emplace_back([&] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      Logger::close();
      if (Logger::get_filename() != "stderr") ++on_file;
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  go = true;
  for (std::thread& t : closers) t.join();
  return on_file.load();
}

// Closes made at once while no writer thread runs (LOGGER_ASYNC=no, or a
// process forked without exec that has not opened the log again) wait for
// each other as they do with one: the log file gets the one closing line of
// that process, none goes to standard error (where the log goes once
// closed), and no close returns before the log file is closed. Many rounds,
// the closes let go together from a barrier in each.
TEST_F(LoggerCloseTest, ClosesMadeAtOnceWithNoWriterWriteOneClosingLineIntoTheFile) {
  struct Case {
    const char* name;
    bool forked;
    int closes;
    int rounds;
  };
  const Case cases[] = {
      {"LOGGER_ASYNC=no, two closes", false, 2, 100},
      {"LOGGER_ASYNC=no, eight closes", false, 8, 25},
      {"a forked process, two closes", true, 2, 20},
      {"a forked process, eight closes", true, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // Threads started after a fork are not supported under TSan.
    if (c.forked) continue;
#endif
    in_own_process([&] {
      // Standard error into a file rather than a pipe and the thread that
      // reads it: a fork finds no thread of the parent's but the writer,
      // which it waits to find idle, halfway through an allocation.
      const std::string err_file = path("stderr.txt");
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(err, 0);
      int open_at_return = 0, not_one = 0, not_last = 0, children_failed = 0;
      std::string example;
      {
        StderrOnto onto(err);
        if (!c.forked) setenv("LOGGER_ASYNC", "no", 1);
        for (int round = 0; round < c.rounds; ++round) {
          const std::string file = path("round_" + std::to_string(round) + ".log");
          ASSERT_EQ(0, Logger::open(file, false));
          pid_t closer = ::getpid();
          if (!c.forked) {
            open_at_return += close_at_once(c.closes);
          } else {
            pid_t writer = 0;
            ASSERT_TRUE(logtest::file_gets(file, "@(#) release vorn library"));
            ASSERT_TRUE(wait_until([&] {
              return (writer = thread_named("vorn_Logger")) != 0 && blocked_in(writer) == SYS_futex;
            })) << "the writer does not wait for records";
            closer = ::fork();
            if (closer == 0) ::_exit(close_at_once(c.closes));
            ASSERT_GT(closer, 0);
            const int status = qrvqd_test::wait_or_kill(closer, 60);
            if (status < 0 || !WIFEXITED(status))
              ++children_failed;
            else
              open_at_return += WEXITSTATUS(status);
            // The parent's own close, whose line comes last.
            Logger::close();
          }
          const std::string text = logtest::read_file(file);
          const std::string closing = "[" + std::to_string(closer) + "] Closing Log";
          if (count_lines_with(text, closing) != 1) {
            ++not_one;
            if (example.empty()) example = text;
          }
          const std::vector<std::string> lines = logtest::split_lines(text);
          if (!c.forked && (lines.empty() || lines.back().find(closing) == std::string::npos))
            ++not_last;
        }
        unsetenv("LOGGER_ASYNC");
      }
      ::close(err);
      const std::string err_text = logtest::read_file(err_file);
      const std::vector<std::string> on_stderr = lines_with(err_text, "] Closing Log");
      EXPECT_TRUE(on_stderr.empty())
          << on_stderr.size() << " closing lines on standard error, as " << on_stderr.front();
      EXPECT_EQ(0, not_one) << "log files without their one closing line, as this one:\n"
                            << example;
      EXPECT_EQ(0, not_last) << "log files that do not end with their closing line";
      EXPECT_EQ(0, open_at_return) << "closes that returned with the log file still open";
      EXPECT_EQ(0, children_failed) << "forked processes that did not end by themselves";
    });
  }
}

}  // namespace open_close_test
