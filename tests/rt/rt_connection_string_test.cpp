// Connection strings, the RT property store and the consumer's connection
// text: how user, serial, password and host are taken apart and shown.
#include <gtest/gtest.h>

#include <vorn/RT_ConnectionProtocol.h>
#include <vorn/RT_Consumer.h>
#include <vorn/rt_api.h>

#include "rt_log_capture.h"
#include "temp_dir.h"

#include <memory>
#include <string>

using namespace vorn;

namespace {

// One expected split of a connection string; port is what resolve() yields, including the default
// when the host names none.
struct ParseCase {
  const char* uri;
  const char* user;
  const char* serial;
  const char* passwd;
  const char* host;
  unsigned short port;
};

TEST(ConnectionString, PartsAreTakenApartAndUnescaped) {
  const ParseCase cases[] = {
      {"u1-S42:secret@127.0.0.1:7000", "u1", "S42", "secret", "127.0.0.1:7000", 7000},
      {"127.0.0.1", "", "", "", "127.0.0.1", 6681},
      {"qrvrt://u:p@127.0.0.1:7001", "u", "", "p", "127.0.0.1:7001", 7001},
      {"u:pa+ss@127.0.0.1", "u", "", "pa+ss", "127.0.0.1", 6681},
      {"u:x%41y@127.0.0.1", "u", "", "xAy", "127.0.0.1", 6681},
      {"u-a-b:p@127.0.0.1/ignored?q#f", "u", "a-b", "p", "127.0.0.1", 6681},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // No earlier alternative is passed, so nothing is borrowed.
    std::unique_ptr<RT_ConnectionProtocol> p(RT_ConnectionProtocol::create(c.uri, nullptr));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.user, p->user);
    EXPECT_EQ(c.serial, p->serial);
    EXPECT_EQ(c.passwd, p->passwd);
    EXPECT_EQ(c.host, p->host);
    unsigned ip = 0;
    unsigned short port = 0;
    // resolve() returns 0 on success and fills in the port.
    ASSERT_EQ(0, p->resolve(&ip, &port));
    EXPECT_EQ(c.port, port);
    std::unique_ptr<RT_ConnectionProtocol> copy(p->copy());
    EXPECT_EQ(p->user, copy->user);
    EXPECT_EQ(p->serial, copy->serial);
  }
}

TEST(ConnectionString, RefusedAlternativesGiveNull) {
  rttest::LogCapture logs;
  // The workstation forms give null without any error line, and the attach form is refused as
  // well.
  const char* silent[] = {"&workstation&", "u:p@&workstation&"};
  for (const char* s : silent) EXPECT_EQ(nullptr, RT_ConnectionProtocol::create(s, nullptr)) << s;
  EXPECT_EQ(0, logs.count(VORN_LOG_ERROR, ""));
  // A socket number in a string could hand any descriptor of the process to
  // the connection: attaching is an explicit call only.
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create("12@&attach_socket&", nullptr));
  // An empty host after '@' fails with one logged line naming the whole string.
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create("u:p@", nullptr));
  EXPECT_EQ(1, logs.count(VORN_LOG_ERROR, "Retrieving RT_CONNECTION from: u:p@"));
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create("file:///nonexistent/rt.cfg", nullptr));
  EXPECT_EQ(1, logs.count(VORN_LOG_ERROR, "Unable to open:file:///nonexistent/rt.cfg"));
}

TEST(ConnectionString, LaterAlternativesBorrowTheFirstUserButNotItsSerial) {
  std::unique_ptr<RT_ConnectionProtocol> first(
      RT_ConnectionProtocol::create("name-SER:pw@127.0.0.1", nullptr));
  // Passing the first protocol as the earlier alternative lends its user and password to a string
  // that names only a host; the serial is not carried over.
  std::unique_ptr<RT_ConnectionProtocol> second(
      RT_ConnectionProtocol::create("127.0.0.2:9", first.get()));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ("name", second->user);
  EXPECT_EQ("", second->serial);
  EXPECT_EQ("pw", second->passwd);
  EXPECT_EQ("127.0.0.2:9", second->host);
}

TEST(ConnectionString, ConfigurationFilesAreFollowedToABoundedDepth) {
  qrvqd_test::TempDir dir;
  // RT_USER is split like the user part of a string, so "fu-9" gives user fu and serial 9.
  const std::string parts = dir.write("parts.cfg",
                                      "RT_HOST = \"127.0.0.1:7200\"\nRT_USER = \"fu-9\"\n"
                                      "RT_PASSWD = \"fp\"\n");
  const std::string conn = dir.write("conn.cfg", "RT_CONNECTION = \"cu:cp@127.0.0.1:7300\"\n");
  const std::string self = (dir.path() / "self.cfg").string();
  // The file is written only once its own path is known, because its RT_CONNECTION names that same
  // path and forms the loop the depth limit must cut.
  dir.write("self.cfg", "RT_CONNECTION = \"file://" + self + "\"\n");

  std::unique_ptr<RT_ConnectionProtocol> p(
      RT_ConnectionProtocol::create(("file://" + parts).c_str(), nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("127.0.0.1:7200", p->host);
  EXPECT_EQ("fu", p->user);
  EXPECT_EQ("9", p->serial);
  EXPECT_EQ("fp", p->passwd);
  p.reset(RT_ConnectionProtocol::create(("file://" + conn).c_str(), nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("127.0.0.1:7300", p->host);
  EXPECT_EQ("cp", p->passwd);

  rttest::LogCapture logs;
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create(("file://" + self).c_str(), nullptr));
  EXPECT_EQ(1, logs.count(VORN_LOG_ERROR, "RT_CONNECTION files nested too deeply at: "));
}

TEST(Properties, LoadReplacesOrAppends) {
  qrvqd_test::TempDir dir;
  const std::string f = dir.write("props.cfg", "FROM_FILE = \"f\"\n");
  char buf[QVB::MAX_PROPERTY_SIZE];
  QVB::set_property("EARLIER", "e");
  // Loading with true keeps what the store already holds, so EARLIER survives; loading with false
  // replaces the store with the file's contents. get_property returns the value's length, 1 here.
  ASSERT_EQ(RT_NO_ERROR, QVB::load_properties(f.c_str(), true));
  EXPECT_EQ(1u, QVB::get_property("EARLIER", buf, nullptr));
  EXPECT_EQ(1u, QVB::get_property("FROM_FILE", buf, nullptr));
  ASSERT_EQ(RT_NO_ERROR, QVB::load_properties(f.c_str(), false));
  EXPECT_EQ(0u, QVB::get_property("EARLIER", buf, nullptr));
  // A missing file reports RT_E_NOT_FOUND and leaves the store as it was.
  EXPECT_EQ(RT_E_NOT_FOUND, QVB::load_properties((f + ".missing").c_str(), true));
  EXPECT_EQ(1u, QVB::get_property("FROM_FILE", buf, nullptr));
}

TEST(ConnectionString, MakeUrlKeepsPlusSigns) {
  // A plus in the raw string is escaped to %2B, and a string that already carries the scheme comes
  // back unchanged.
  EXPECT_EQ("qrvrt://a%2Bb@h", make_url_from_connection("a+b@h"));
  EXPECT_EQ("qrvrt://h", make_url_from_connection("qrvrt://h"));
}

TEST(ConnectionString, ExplicitPartsFallBackOnProperties) {
  rttest::LogCapture logs;
  // These properties persist between tests, so both are emptied here and again at the end.
  QVB::set_property("RT_CONNECTION", "");
  QVB::set_property("RT_HOST", "");
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create(nullptr, nullptr, nullptr));
  EXPECT_EQ(1, logs.count(VORN_LOG_ERROR, "host name not specified"));

  QVB::set_property("RT_HOST", "127.0.0.1:7100");
  std::unique_ptr<RT_ConnectionProtocol> p(
      RT_ConnectionProtocol::create(nullptr, nullptr, nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("127.0.0.1:7100", p->host);
  EXPECT_EQ("", p->user);

  QVB::set_property("RT_CONNECTION", "cu-7:cp@127.0.0.9");
  // Each part is taken from the argument first, then RT_HOST, then RT_CONNECTION: the host comes
  // from RT_HOST, the user from the argument, and the password only RT_CONNECTION supplies.
  p.reset(RT_ConnectionProtocol::create(nullptr, "given", nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("127.0.0.1:7100", p->host);  // RT_HOST wins over RT_CONNECTION
  EXPECT_EQ("given", p->user);           // the argument wins over both
  EXPECT_EQ("cp", p->passwd);
  QVB::set_property("RT_CONNECTION", "");
  QVB::set_property("RT_HOST", "");
}

TEST(Properties, ValuesAreCutAt255AndDefaultsApply) {
  char buf[QVB::MAX_PROPERTY_SIZE];
  struct Case {
    std::string value;
    size_t len;
  } cases[] = {{std::string(300, 'x'), 255}, {std::string(255, 'y'), 255}, {"v", 1}};
  for (const auto& c : cases) {
    QVB::set_property("LONG", c.value.c_str());
    EXPECT_EQ(c.len, QVB::get_property("LONG", buf, nullptr));
    EXPECT_EQ(c.value.substr(0, 255), std::string(buf));
  }
  // For an absent name the default is copied and its length returned; without a default the buffer
  // is emptied and 0 returned.
  EXPECT_EQ(1u, QVB::get_property("ABSENT", buf, "d"));
  EXPECT_STREQ("d", buf);
  EXPECT_EQ(0u, QVB::get_property("ABSENT", buf, nullptr));
  EXPECT_STREQ("", buf);
  QVB::set_property("TWICE", "one");
  QVB::set_property("TWICE", "two");
  QVB::get_property("TWICE", buf, nullptr);
  EXPECT_STREQ("two", buf);
}

TEST(Properties, LogLevelOutsideTheRangeIsIgnored) {
  // log_level sets the level and returns the previous one. 7 is outside the range, so the level
  // stays WARN, and the restoring third call still returns WARN.
  const RT_LogLevel before = QVB::log_level(RT_LOG_WARN);
  EXPECT_EQ(RT_LOG_WARN, QVB::log_level(static_cast<RT_LogLevel>(7)));
  EXPECT_EQ(RT_LOG_WARN, QVB::log_level(before));
}

TEST(Properties, RtLogLinesHonourTheLevelAndTheGivenSize) {
  rttest::LogCapture logs;  // sets the level to everything
  QVB::log_level(RT_LOG_INFO);
  // The given size cuts each message: 10 keeps "panic-line" and 8 keeps "warn-cut", while DEBUG is
  // below the INFO level and is dropped.
  rt_log_p(RT_LOG_DEBUG, "hidden-debug", 12, "x.cpp", 1);
  rt_log_p(RT_LOG_PANIC, "panic-line-and-more", 10, "x.cpp", 2);
  rt_log_p(RT_LOG_WARN, "warn-cut-here", 8, "x.cpp", 3);
  rt_log_p(RT_LOG_INFO, "sentinel", 8, "x.cpp", 4);
  EXPECT_EQ(1, logs.count(VORN_LOG_INFO, "sentinel"));
  EXPECT_EQ(0, logs.count(VORN_LOG_DEBUG, "hidden-debug"));
  EXPECT_EQ(1, logs.count(VORN_LOG_PANIC, "panic-line"));
  EXPECT_EQ(0, logs.count(VORN_LOG_PANIC, "panic-line-and"));
  EXPECT_EQ(1, logs.count(VORN_LOG_WARN, "warn-cut"));
  EXPECT_EQ(0, logs.count(VORN_LOG_WARN, "warn-cut-here"));
}

TEST(ConnectionInfo, PasswordsAreMaskedAndARefusedHostKeepsTheOldList) {
  RT_Consumer c;
  // The second alternative borrows user U without its serial, passwords show as four stars, and n
  // gets the text's length.
  ASSERT_EQ(RT_NO_ERROR, c.set_connection_info("U-S:P@127.0.0.1|127.0.0.2"));
  size_t n = 0;
  EXPECT_STREQ("U-S:****@127.0.0.1|U:****@127.0.0.2", c.get_connection_info(&n));
  EXPECT_EQ(std::strlen("U-S:****@127.0.0.1|U:****@127.0.0.2"), n);
  // An empty host is refused with RT_E_INVAL, and the earlier list stays.
  EXPECT_EQ(RT_E_INVAL, c.set_connection_info("", "u", "p"));
  EXPECT_STREQ("U-S:****@127.0.0.1|U:****@127.0.0.2", c.get_connection_info(nullptr));
  ASSERT_EQ(RT_NO_ERROR, c.set_connection_info("127.0.0.3", "only", ""));
  // With an empty password no ':' part is shown.
  EXPECT_STREQ("only@127.0.0.3", c.get_connection_info(nullptr));
}

TEST(ConnectionInfo, OperationsBeforeConnectReportTheClosedState) {
  RT_Consumer c;
  // Before connect, dispatch reports RT_E_SHUTDOWN, disconnect succeeds, and connect fails because
  // no host is set.
  EXPECT_EQ(RT_E_SHUTDOWN, c.dispatch(0));
  EXPECT_EQ(RT_NO_ERROR, c.disconnect(false));
  EXPECT_EQ(RT_E_INVAL, c.connect(false, "2.1", "gcc7_x86_linux64"));  // no host
  EXPECT_EQ(RT_E_INVAL, c.workstation_connect("u", "p", false));
  EXPECT_EQ(0, c.get_next_tag(-5, nullptr));
  EXPECT_EQ(&RT_Consumer::get_default(), &RT_Consumer::get_default());
}

}  // namespace
