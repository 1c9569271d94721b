// Mail through the mail program (a fake one here) and shell-command capture.
#include "log_fixture.h"
#include "run_loop.h"

#include <chrono>
#include <dirent.h>
#include <thread>

using logtest::LoggerTest;
using vorn::Logger;
using vorn::Mail;

namespace {

class MailTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    // Logger::set_mail_program returns the program it replaces, so TearDown can put that one back.
    // The Logger is process-wide, so leaving the fake program in place would change every later
    // test. FAKE_MAIL_DIR tells the fake program to write into this test's own directory.
    m_old_program = Logger::set_mail_program(std::string(QRVQD_TEST_SOURCE_DIR) + "/fake_mail.sh");
    setenv("FAKE_MAIL_DIR", m_dir.c_str(), 1);
    // Both switches are cleared so that one left set by an earlier test cannot make this test's
    // program fail or stop reading.
    unsetenv("FAKE_MAIL_EXIT");
    unsetenv("FAKE_MAIL_NOREAD");
  }
  void TearDown() override {
    // Restoring happens before LoggerTest::TearDown, while the fixture's directory and state still
    // exist.
    Logger::set_mail_program(m_old_program);
    unsetenv("FAKE_MAIL_EXIT");
    unsetenv("FAKE_MAIL_NOREAD");
    LoggerTest::TearDown();
  }

  // Argument files written by the fake program so far.
  std::vector<std::string> mails() const {
    // Each call writes one pair of files. The ".args" suffix is stripped, so callers add ".args"
    // or ".body" to the returned path. A bare ".args" name is skipped by the length check. readdir
    // gives no order, so callers that compare several mails sort them first.
    std::vector<std::string> r;
    DIR* d = opendir(m_dir.c_str());
    if (d == nullptr) return r;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".args") == 0)
        r.push_back(m_dir + "/" + n.substr(0, n.size() - 5));
    }
    closedir(d);
    return r;
  }

  // Mails from Logger::send_mail are sent from another thread, so this polls every 10 ms until the
  // deadline. It returns false only on timeout, and more than n mails may be present when it
  // returns true.
  bool wait_for_mails(size_t n) const {
    for (const auto by = qrvqd_test::deadline(); qrvqd_test::before(by);) {
      if (mails().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string m_old_program;
};

}  // namespace

// enquote puts the text in double quotes and puts a backslash before each quote and backslash.
// Dollar signs are left alone. For example, a"b\c$d becomes "a\"b\\c$d", and the empty string
// becomes a pair of quotes.
TEST(MailEnquote, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(Mail::enquote("plain"), "\"plain\"");
  EXPECT_EQ(Mail::enquote("a\"b\\c$d"), "\"a\\\"b\\\\c$d\"");
  EXPECT_EQ(Mail::enquote(""), "\"\"");
}

TEST_F(MailTest, RecipientsAreTrimmedAndGetTheDefaultDomain) {
  Mail m(" alice , ,bob@x.org,\tcarol  ,", "Subject \"q\" \\ $(touch pwned) `id`", "the body\n");
  ASSERT_EQ(m.send(), 0);
  const auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(logtest::split_lines(logtest::read_file(sent[0] + ".args")),
            (std::vector<std::string>{"-s", "Subject \"q\" \\ $(touch pwned) `id`", "--",
                                      "alice@localhost", "bob@x.org", "carol@localhost"}));
  EXPECT_EQ(logtest::read_file(sent[0] + ".body"), "the body\n");
  EXPECT_EQ(logtest::read_file(m_dir + "/pwned"), "") << "nothing expands";
}

TEST_F(MailTest, NoRecipientRunsNothing) {
  Mail m(" , \t,", "s", "b");
  // When no recipient is left after trimming, send returns 22 and starts no program.
  EXPECT_EQ(m.send(), 22);
  EXPECT_TRUE(mails().empty());
}

TEST_F(MailTest, FailuresOfTheMailProgramAreReported) {
  setenv("FAKE_MAIL_EXIT", "3", 1);
  // The program's exit status, 3 here, is what send returns.
  EXPECT_EQ(Mail("a", "s", "b").send(), 3);
  unsetenv("FAKE_MAIL_EXIT");

  // A program that stops reading: the writer gets EPIPE, not a signal.
  setenv("FAKE_MAIL_NOREAD", "1", 1);
  // A 1 MiB body (1 << 20 bytes) is more than the pipe holds. The write fails once the reader is
  // gone, and send reports EPIPE instead of the test process being killed.
  EXPECT_EQ(Mail("a", "s", std::string(1 << 20, 'x')).send(), EPIPE);
  unsetenv("FAKE_MAIL_NOREAD");

  Logger::set_mail_program(m_dir + "/no-such-program");
  EXPECT_NE(Mail("a", "s", "b").send(), 0);
}

// The fourth argument limits how often mails go out. The second mail asks for 3600 s since the
// last one, and the first was just sent, so it is dropped and an ERROR is logged. The third, with
// 0, goes through.
TEST_F(MailTest, SendMailHonoursTheInterval) {
  Logger::set_log_sink(&logtest::capture_sink);
  Logger::send_mail("first", "S1", "B1", 0);
  Logger::send_mail("second", "S2", "B2", 3600);
  Logger::send_mail("third", "S3", "B3", 0);
  ASSERT_TRUE(wait_for_mails(2));
  // The extra 100 ms leaves time for a third mail to appear, so the exact comparison below would
  // catch the dropped one if it had been sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> to;
  for (const auto& m : mails())
    to.push_back(logtest::split_lines(logtest::read_file(m + ".args")).back());
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"first@localhost", "third@localhost"}));
  bool dropped = false;
  for (const auto& r : logtest::records())
    dropped |= r.m_msg == "Dropping mail subj: S2 B2" && r.m_level == vorn::VORN_LOG_ERROR;
  EXPECT_TRUE(dropped);
}

TEST_F(MailTest, MailThreadLogsFailures) {
  Logger::set_log_sink(&logtest::capture_sink);
  // No recipient is left here, so the mail thread's send fails with 22. The failure is logged from
  // that thread at its own time, which is why the records are polled until the deadline.
  Logger::send_mail(" , ", "nobody", "b", 0);
  bool logged = false;
  for (const auto by = qrvqd_test::deadline(); !logged && qrvqd_test::before(by);) {
    for (const auto& r : logtest::records())
      logged |= r.m_msg == "Error sending mail! subject: nobody e: 22";
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

TEST_F(MailTest, ShellCommandOutputIsCopiedRawAtLevelAll) {
  const std::string file = path("shell.log");
  ASSERT_EQ(Logger::open(file, false), 0);
  // The writer thread puts the file's opening lines in on its own time; a
  // late one would land between the command's chunks. Its last line marks
  // the point after which only the command writes.
  ASSERT_TRUE(logtest::file_gets(file, "@(#) release vorn library version "));
  // The command wrote 5000 bytes and no newline, yet the file holds them followed by a newline.
  Logger::log_shell_cmd("head -c 5000 /dev/zero | tr '\\0' 'z'");
  std::string text = logtest::read_file(file);
  EXPECT_NE(text.find(std::string(5000, 'z') + "\n"), std::string::npos);

  // Once the level is DEBUG, the command's output is no longer copied to the file.
  Logger::log_level(vorn::VORN_LOG_DEBUG);
  const std::string marker = path("ran");
  Logger::log_shell_cmd(("printf yyyy; touch '" + marker + "'").c_str());
  // Closing before reading makes sure anything the writer thread still held has reached the file.
  Logger::close();
  EXPECT_EQ(logtest::read_file(file).find("yyyy"), std::string::npos);
  EXPECT_TRUE(std::ifstream(marker).good()) << "the command still ran";
}
