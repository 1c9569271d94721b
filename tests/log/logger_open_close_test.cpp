// Opening and closing the log around its writer thread: a new writer's first
// line goes to the output the open was for, and statements made while the
// log closes never wait for the output, whatever the writer's last batch
// waits for; they are counted as dropped and the count is written before the
// log is closed.
#include "log_fixture.h"
#include "log_pipes.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    EXPECT_TRUE(wait_until([&] { return closer_tid != 0 && blocked_in(closer_tid) == SYS_futex; }))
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

}  // namespace open_close_test
