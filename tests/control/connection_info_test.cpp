// Endpoint discovery, one-time-password login and the authentication
// handshake against the feed simulator, including every error reply, closed
// connections at each step, split and merged replies and a "}" inside a
// string; then an encrypted request over the control channel with the key
// the handshake agreed.
#include "private/ConnectionInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "ZmqSocketAdapter.h"
#include "control_fixture.h"
#include "feed_simulator_process.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "run_loop.h"
#include "scripted_tcp_server.h"
#include "test_peer.h"

using namespace Quorvel::Datafeed;
using controltest::LogCapture;
using controltest::ScriptedTcpServer;
namespace SM = Quorvel::Datafeed::ServerMessages;
namespace fs = std::filesystem;

namespace {

// One simulator serves the whole suite. Each test gets a reset fault and a fresh temporary working
// directory, and the login counter is carried across tests.
class ConnectionInfoTest : public ::testing::Test {
 protected:
  // Each round of a repeated run starts a simulator with a CA of its own,
  // while the HTTPS client reads its CA setting once per process: one path
  // for the process, holding the CA of the simulator of the moment.
  static const std::string& ca_path() {
    // The process id in the name keeps separate test processes from sharing one file; the static
    // local is computed once.
    static const std::string s_path =
        (fs::temp_directory_path() / ("qrvqd-conninfo-ca-" + std::to_string(::getpid()) + ".pem"))
            .string();
    return s_path;
  }
  static void SetUpTestSuite() {
    s_sim = new testpeer::FeedSimulator();
    std::ifstream ca(s_sim->info("ca"));
    // The CA is copied to the fixed path rather than pointed at, so the environment setting stays
    // valid when a later round brings a simulator with another CA.
    std::ofstream(ca_path()) << ca.rdbuf();
    // The last argument 1 overwrites any value already set.
    setenv("CURLOPT_CAINFO", ca_path().c_str(), 1);
    // A new simulator expects its first counter again.
    s_next_counter = std::stoi(s_sim->info("counter"));
  }
  static void TearDownTestSuite() {
    delete s_sim;
    s_sim = nullptr;
    ::unlink(ca_path().c_str());
  }
  void SetUp() override {
    // A fault left set by an earlier test that stopped early would otherwise carry into this one.
    ASSERT_TRUE(s_sim->command("auth_fault none"));
    std::string tmpl = (fs::temp_directory_path() / "qrvqd-conninfo-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer &tmpl[0].
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    m_dir = tmpl;
    // The working directory is process-wide, so it is saved here and restored in TearDown.
    m_old_dir = fs::current_path();
    fs::current_path(m_dir);  // the override file is read from the working directory
  }
  void TearDown() override {
    // Leaving the directory first means it is no longer the current directory when remove_all
    // deletes it.
    fs::current_path(m_old_dir);
    fs::remove_all(m_dir);
  }

  vorn::OtpAuthenticator::ConnectionInfo credentials() {
    vorn::OtpAuthenticator::ConnectionInfo i;
    // Credentials come from the simulator's start data, so they match whichever simulator this run
    // started.
    i.user = s_sim->info("user");
    i.serial = s_sim->info("serial");
    i.device_id = s_sim->info("key_id");
    i.key = s_sim->info("key");
    // Every login uses the next counter, as the service expects.
    i.counter = std::to_string(s_next_counter++);
    // Counter and session files land in the per-test directory, so each test starts without them
    // and TearDown deletes them.
    i.counter_filepath = m_dir;
    i.session_filepath = m_dir;
    i.machine_account = true;
    return i;
  }
  // Discovery and password login, ready for the handshake. Its requests and
  // the handshake's token request have the time a loaded machine under a
  // sanitizer may take (10 s each by default).
  void log_in(ConnectionInfo& info) {
    info.m_otp_authenticator.set_time_limits(60, 120);
    // false asks for the regular endpoints, not the in-house ones. A failed assertion here ends
    // only this helper, with a fatal failure recorded for the test.
    ASSERT_EQ(info.update_endpoints(s_sim->info("auth"), false), Error::NoError);
    ASSERT_EQ(info.authenticate_otp(credentials(), true, [](const std::string&) {}),
              Error::NoError);
  }
  // The connection id the simulator handed out last, as it sent it.
  static std::string last_connection_id() {
    rapidjson::Document doc;
    // Returns an empty string when the output does not parse, is not an object, lacks
    // connection_ids or lists none; otherwise it returns the last entry.
    doc.Parse(s_sim->output_of("secrets").c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("connection_ids")) return "";
    const rapidjson::Value& ids = doc["connection_ids"];
    return ids.Empty() ? "" : ids[ids.Size() - 1].GetString();
  }
  void write_override(const std::string& text) {
    // The file goes into m_dir, which SetUp made the working directory, where discovery reads it.
    std::ofstream(m_dir + "/endpoints_override.cfg") << text;
  }

  static testpeer::FeedSimulator* s_sim;
  static int s_next_counter;
  std::string m_dir;
  fs::path m_old_dir;
};

testpeer::FeedSimulator* ConnectionInfoTest::s_sim = nullptr;
// This start value is replaced in SetUpTestSuite by the simulator's own counter.
int ConnectionInfoTest::s_next_counter = 100;

TEST_F(ConnectionInfoTest, AuthenticatesAndTheAgreedKeyCarriesControlRequests) {
  LogCapture capture;
  ConnectionInfo info;
  log_in(info);
  EXPECT_EQ(info.m_broadcast_host, "tcp://127.0.0.1");
  EXPECT_EQ(info.m_broadcast_control, s_sim->endpoint("broadcast_control"));
  ASSERT_EQ(info.authenticate_with_server(s_sim->info("auth")), Error::NoError);
  EXPECT_TRUE(info.authenticated());
  const boost::uuids::uuid id = info.connection_id();
  EXPECT_FALSE(id.is_nil());
  ASSERT_EQ(info.m_cryptor.get_key().size(), 32u);
  // The id is the control socket's identity, sent in clear: the log names it.
  EXPECT_TRUE(LogCapture::contains(
      "Authenticated successfully, connection id: " + boost::uuids::to_string(id) + ", expires "))
      << LogCapture::joined();
  // No captured line may contain the OTP key that the credentials carried.
  for (const auto& line : LogCapture::lines())
    EXPECT_EQ(line.find(s_sim->info("key")), std::string::npos) << "key in the log: " << line;

  // The control channel, keyed by this handshake, gets a log-in answered.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<SM::ServerMessage::ptr> got;
  SocketFactorySet f;
  f.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  f.poll = std::make_shared<pxn::ZmqPollFactory>();
  f.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
  ControlChannel channel([](bool) {},
                         [&](const SM::ServerMessage::ptr& m) {
                           std::lock_guard<std::mutex> g(lock);
                           got.push_back(m);
                           cv.notify_all();
                         },
                         0, f);
  ASSERT_EQ(channel.start(), Error::NoError);
  auto sender = f.socket->create_shared(ZMQ_DEALER);
  int linger = 0;
  // Zero linger lets close() discard unsent messages at once instead of waiting for the peer.
  sender->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
  ASSERT_EQ(channel.connect(sender, info.m_broadcast_control, id), Error::NoError);
  // Two recognisable request ids: the first request is dropped, and the second is the one whose
  // answer is awaited.
  const boost::uuids::uuid dropped = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  const boost::uuids::uuid sentinel = {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  ASSERT_TRUE(s_sim->command("drop_requests on"));
  ASSERT_EQ(
      channel.encrypted_request(sender, dropped, JsonMessages::LoginRequest(), info.m_cryptor),
      Error::NoError);
  // Switch dropping off only once the simulator has read the request.
  bool seen = false;
  // Polls the simulator's stats every 25 ms until one login request has been counted or the
  // deadline passes.
  for (const auto by = qrvqd_test::deadline(); !seen && qrvqd_test::before(by);) {
    std::string stats;
    ASSERT_TRUE(s_sim->command("stats", &stats));
    seen = stats.find("\"login_request\": 1") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(seen) << "the simulator never read the first request";
  ASSERT_TRUE(s_sim->command("drop_requests off"));
  ASSERT_EQ(
      channel.encrypted_request(sender, sentinel, JsonMessages::LoginRequest(), info.m_cryptor),
      Error::NoError);
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return !got.empty(); }));
    // An answer carrying the sentinel id as the first message shows the dropped request produced
    // no answer before it.
    auto login = std::dynamic_pointer_cast<SM::LoginResponse>(got[0]);
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->has_error());
    EXPECT_EQ(login->get_request_id(), sentinel) << "the dropped request was never answered";
  }
  sender->close();
}

TEST_F(ConnectionInfoTest, HandshakeFaultTable) {
  LogCapture capture;
  ConnectionInfo info;
  log_in(info);
  const struct {
    const char* fault;
    Error expected;
    // How much of the connection id the server sent the log names (the
    // whole id, the bad id it was cut to, or 0: no id was sent).
    size_t id_logged;
  } cases[] = {
      {"public_key_error", Error(Error::QD_E_PROTOCOL, "login refused by simulator"), 0},
      {"public_key_empty", Error(Error::QD_E_PROTOCOL, "Server sent bad reply message"), 0},
      {"public_key_not_json",
       Error(Error::QD_E_INVAL, "Could not parse json message: this is not json}"), 0},
      {"kex_error", Error(Error::QD_E_PROTOCOL, "key exchange refused"), 0},
      {"auth_error", Error(Error::QD_E_PROTOCOL, "authentication refused by simulator"), 0},
      {"auth_bad_id", Error(Error::QD_E_PROTOCOL, "Server sent bad reply message"), 20},
      {"auth_empty_expire", Error(Error::QD_E_PROTOCOL, "Server sent bad reply message"), 36},
      {"close_after_login_request",
       Error(Error::QD_E_NO_CONN, "Unable to read from socket: End of file"), 0},
      {"close_after_public_key",
       Error(Error::QD_E_NO_CONN, "Could not communicate with authentication server"), 0},
      {"close_after_auth_request",
       Error(Error::QD_E_NO_CONN, "Could not communicate with authentication server"), 0},
      {"merged_reply", Error(Error::QD_E_PROTOCOL, "Reply from the server has bytes after its end"),
       0},
      {"split_replies", Error::NoError, 36},
      {"brace_in_string", Error::NoError, 36},
  };
  // All cases share one ConnectionInfo, so each starts from whatever earlier cases left. The flag
  // and id are therefore captured before each handshake.
  for (const auto& c : cases) {
    ASSERT_TRUE(s_sim->command(std::string("auth_fault ") + c.fault));
    const bool was_authenticated = info.authenticated();
    const boost::uuids::uuid old_id = info.connection_id();
    LogCapture::clear();
    EXPECT_EQ(info.authenticate_with_server(s_sim->info("auth")), c.expected) << c.fault;
    if (c.id_logged != 0) {
      const std::string sent = last_connection_id();
      // A connection id in text form has 36 characters, so a case can look for its whole text or
      // for its first 20.
      ASSERT_EQ(36u, sent.size()) << c.fault;
      EXPECT_TRUE(LogCapture::contains(sent.substr(0, c.id_logged)))
          << c.fault << ": " << sent << "\n"
          << LogCapture::joined();
    }
    // A failed handshake must leave both the authenticated flag and the connection id unchanged; a
    // successful one must change the id.
    if (c.expected != Error::NoError) {
      EXPECT_EQ(info.authenticated(), was_authenticated) << c.fault;
      EXPECT_EQ(info.connection_id(), old_id) << "a failed handshake keeps the id: " << c.fault;
    } else {
      EXPECT_TRUE(info.authenticated());
      EXPECT_NE(info.connection_id(), old_id) << "every handshake brings a new id";
    }
  }
}

// A hostile authentication endpoint puts a line break with a forged log line
// behind it, a terminal escape (or the DEL and C1 bytes JSON lets through)
// and 3,000 more bytes into a reply or a text of its choice. Every line that
// shows the server's bytes keeps its words, shows their start escaped and is
// cut: no raw line break or control byte reaches the log. The error handed
// to the caller keeps the server's text whole.
TEST_F(ConnectionInfoTest, AHostileAuthenticationReplyIsLoggedBoundedAndEscaped) {
  LogCapture capture;
  controltest::TraceOn trace;
  ConnectionInfo info;
  log_in(info);
  // A line break, a forged ERROR line, a terminal escape and 3,000 x characters, so any unbounded
  // log line would run far past 700 bytes.
  const std::string hostile = "\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  const std::string rejected = "Rejected authentication response from server: ";
  // How the start of the server's bytes must look once escaped, for the bare hostile text and for
  // a JSON reply carrying it; only each line's start and end are compared.
  const std::string hostile_raw = "\\x0AERROR forged line\\x0A\\x1B[2Jxxx";
  const std::string hostile_json = "{\\x0D\\x0A\"note\":\"ERROR forged line \\x7F\\xC2\\x9B2Jxxx";
  // Every shown line must end with this note of how much was left out.
  const std::string cut = " more bytes not shown)";
  const Error bad_reply(Error::QD_E_PROTOCOL, "Server sent bad reply message");
  // A line that shows the server's bytes; "{id}" stands for the connection
  // id the simulator made, "{id20}" for its first 20 characters.
  struct Shown {
    vorn::LogLevel level;
    std::string starts;
    std::string ends;
  };
  const struct {
    const char* fault;
    bool discovery;  // endpoint discovery, else the handshake
    Error expected;
    std::vector<Shown> shown;  // every line that names the forged line
  } cases[] = {
      {"auth_hostile_id",
       false,
       bad_reply,
       {{vorn::VORN_LOG_ERROR, "{id20}" + hostile_raw, cut + " is not a valid uuid"}}},
      {"auth_hostile_not_json",
       false,
       bad_reply,
       {{vorn::VORN_LOG_ERROR, rejected + "{\"note\":\"" + hostile_raw, cut}}},
      {"auth_hostile_error",
       false,
       Error(Error::QD_E_PROTOCOL, "authentication refused by simulator"),
       {{vorn::VORN_LOG_ERROR, rejected + hostile_json, cut}}},
      {"auth_hostile_empty_expire",
       false,
       bad_reply,
       {{vorn::VORN_LOG_ERROR, rejected + hostile_json, cut}}},
      {"public_key_hostile_error",
       false,
       Error(Error::QD_E_PROTOCOL, "login refused by simulator" + hostile),
       {{vorn::VORN_LOG_ERROR, "Bad public_key message from server: " + hostile_json, cut}}},
      {"kex_hostile_not_json",
       false,
       Error(Error::QD_E_INVAL,
             "Could not parse json message: {\"note\":\"" + hostile +
                 "\",\"message_type\":\"key_exchange_complete\",\"error\":\"\"}"),
       {{vorn::VORN_LOG_ERROR, "Bad key_exchange_result from server: {\"note\":\"" + hostile_raw,
         cut}}},
      {"endpoints_hostile_missing",
       true,
       Error(Error::QD_E_INVAL, "Invalid response from authentication server"),
       {{vorn::VORN_LOG_DEBUG, "cat:TRACE Endpoints response: " + hostile_json, cut},
        {vorn::VORN_LOG_ERROR, "Invalid response from authentication server: " + hostile_json,
         cut}}},
      {"auth_hostile_expire",
       false,
       Error::NoError,
       {{vorn::VORN_LOG_INFO,
         "Authenticated successfully, connection id: {id}, expires 2099-12-31T23:59:59Z" +
             hostile_raw,
         cut}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s_sim->command(std::string("auth_fault ") + c.fault));
    const bool was_authenticated = info.authenticated();
    LogCapture::clear();
    // Discovery cases run the endpoint lookup and the others run the handshake, both against the
    // simulator's auth endpoint.
    const Error result = c.discovery ? info.update_endpoints(s_sim->info("auth"), false)
                                     : info.authenticate_with_server(s_sim->info("auth"));
    EXPECT_EQ(result, c.expected) << c.fault;
    // Success must set the authenticated flag, and a failure must leave it as it was before the
    // case.
    EXPECT_EQ(info.authenticated(), c.expected == Error::NoError || was_authenticated) << c.fault;
    const std::string id = last_connection_id();
    // Each marker is replaced at its first occurrence; {id} never matches inside {id20}, because
    // their fourth characters differ.
    const auto fill = [&](std::string text) {
      for (const auto& mark : {std::make_pair(std::string("{id}"), id),
                               std::make_pair(std::string("{id20}"), id.substr(0, 20))}) {
        const size_t at = text.find(mark.first);
        if (at != std::string::npos) text.replace(at, mark.first.size(), mark.second);
      }
      return text;
    };
    size_t named = 0;
    for (const std::string& line : LogCapture::lines()) {
      // Any reported raw byte fails the case, which shows the first 200 characters of the line for
      // context.
      const size_t raw = qrvqd_test::raw_byte_at(line);
      EXPECT_EQ(raw, std::string::npos)
          << c.fault << ": a raw byte at " << raw << " of " << line.substr(0, 200);
      // At most 128 of the server's bytes, 4 characters each when escaped,
      // with the line's words and the note of what was cut.
      EXPECT_LT(line.size(), 700u) << c.fault << ": " << line;
      EXPECT_EQ(line.find(std::string(1000, 'x')), std::string::npos) << c.fault;
      // Counting the lines that name the forged line shows that no line beyond the listed ones
      // echoes the server's bytes.
      if (line.find("forged line") != std::string::npos) ++named;
    }
    EXPECT_EQ(named, c.shown.size()) << c.fault << "\n" << LogCapture::joined();
    for (const Shown& want : c.shown) {
      const std::string starts = fill(want.starts);
      const std::vector<std::string> lines = LogCapture::at_least(want.level);
      EXPECT_TRUE(std::any_of(
          lines.begin(), lines.end(),
          [&](const std::string& line) {
            // A starts-with check, then an ends-with check. The size test comes first so compare's
            // start position falls inside the line.
            return line.rfind(starts, 0) == 0 && line.size() >= starts.size() + want.ends.size() &&
                   line.compare(line.size() - want.ends.size(), want.ends.size(), want.ends) == 0;
          }))
          << c.fault << ": no line " << starts << " ... " << want.ends << "\n"
          << LogCapture::joined();
    }
  }
}

TEST_F(ConnectionInfoTest, ServerKeyOffTheCurveIsRefusedBeforeTheToken) {
  ConnectionInfo info;
  log_in(info);
  ASSERT_EQ(info.authenticate_with_server(s_sim->info("auth")), Error::NoError);
  const auto old_key = info.m_cryptor.get_key();
  std::string before;
  // Stats are taken before the faulty handshake so the token count can be compared afterwards.
  ASSERT_TRUE(s_sim->command("stats", &before));
  ASSERT_TRUE(s_sim->command("auth_fault public_key_off_curve"));
  const Error e = info.authenticate_with_server(s_sim->info("auth"));
  ASSERT_TRUE(s_sim->command("auth_fault none"));
  EXPECT_EQ(e.code(), Error::QD_E_PROTOCOL) << e.description();
  EXPECT_EQ(e.description().rfind("Error ", 0), 0u) << e.description();
  EXPECT_NE(e.description().find(" generating shared secret: "), std::string::npos)
      << e.description();
  // The refusal comes while the shared secret is being generated, so the key from the earlier
  // handshake stays in place.
  EXPECT_EQ(info.m_cryptor.get_key(), old_key) << "no key agreed with a point off the curve";
  std::string after;
  ASSERT_TRUE(s_sim->command("stats", &after));
  // Takes the text from "token": up to the next comma or closing brace, or an empty string if it
  // is absent. Equal slices before and after mean no token request was counted.
  const auto tokens = [](const std::string& stats) {
    const size_t at = stats.find("\"token\": ");
    return at == std::string::npos ? std::string()
                                   : stats.substr(at, stats.find_first_of(",}", at) - at);
  };
  EXPECT_EQ(tokens(after), tokens(before)) << "no datafeed token fetched";
}

TEST_F(ConnectionInfoTest, TokenFailureAfterKeyExchangeKeepsTheNewKey) {
  ConnectionInfo info;
  log_in(info);
  ASSERT_EQ(info.authenticate_with_server(s_sim->info("auth")), Error::NoError);
  const auto old_key = info.m_cryptor.get_key();
  // Makes only the token request fail, with status 401; status 200 is restored right after the
  // call.
  ASSERT_TRUE(s_sim->command("token_status 401"));
  Error e = info.authenticate_with_server(s_sim->info("auth"));
  ASSERT_TRUE(s_sim->command("token_status 200"));
  EXPECT_EQ(e.code(), Error::QD_E_ACCESS) << e.description();
  // The key from this round's key exchange stays although the handshake reported an access error.
  EXPECT_NE(info.m_cryptor.get_key(), old_key);
  EXPECT_EQ(info.m_cryptor.get_key().size(), 32u);
}

TEST_F(ConnectionInfoTest, RefusedPasswordLoginIsAnAccessError) {
  ConnectionInfo info;
  ASSERT_EQ(info.update_endpoints(s_sim->info("auth"), false), Error::NoError);
  ASSERT_TRUE(s_sim->command("refuse_logins on"));
  auto creds = credentials();
  Error e = info.authenticate_otp(creds, true, [](const std::string&) {});
  ASSERT_TRUE(s_sim->command("refuse_logins off"));
  EXPECT_EQ(e.code(), Error::QD_E_ACCESS);
  EXPECT_FALSE(e.description().empty());
}

// A first run with a wrong key: the service refuses it, and the key is in
// the counter file now, where it wins over the key of the next run. The
// first error already names that file and force_input, and not the key.
TEST_F(ConnectionInfoTest, AWrongKeyOnAFirstRunIsRefusedWithTheFileItWasStoredIn) {
  LogCapture capture;
  ConnectionInfo info;
  ASSERT_EQ(info.update_endpoints(s_sim->info("auth"), false), Error::NoError);
  auto creds = credentials();
  --s_next_counter;  // a refused password does not move the service's counter
  std::string wrong = creds.key;
  // Setting the first character to A, or to B when it already is A, gives a key that always
  // differs from the real one.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  creds.key = wrong;
  // The counter file is named after the device id inside the fresh test directory, so it cannot
  // exist before this first run.
  const std::string counter_file = m_dir + "/" + creds.device_id + ".data";
  ASSERT_FALSE(fs::exists(counter_file));

  const Error e = info.authenticate_otp(creds, false, [](const std::string&) {});
  EXPECT_EQ(e.code(), Error::QD_E_ACCESS);
  // find returning 0 means the description starts with this text.
  EXPECT_EQ(0u, e.description().find("OTP authentication failed")) << e.description();
  EXPECT_NE(std::string::npos, e.description().find(counter_file)) << e.description();
  EXPECT_NE(std::string::npos, e.description().find("force_input")) << e.description();
  // The first 16 characters of the wrong key stand in for it: neither the error nor any log line
  // may contain them.
  EXPECT_EQ(std::string::npos, e.description().find(wrong.substr(0, 16))) << e.description();
  // The failure-count line is waited for instead of checked at once, since it may be logged after
  // the call returns.
  ASSERT_TRUE(LogCapture::wait_for("OTP authentication failed 5 times")) << LogCapture::joined();
  for (const auto& line : LogCapture::lines()) {
    EXPECT_EQ(line.find(wrong.substr(0, 16)), std::string::npos) << "key in the log: " << line;
  }
}

TEST_F(ConnectionInfoTest, EndpointDiscoveryTable) {
  testpeer::RefusedPort refused;
  // An address whose port refuses connections, for cases that must not reach any server.
  const std::string nowhere = "127.0.0.1:" + std::to_string(refused.port());
  const std::string complete =
      "{\"message_type\":\"endpoints_response\",\"broadcast_host\":\"tcp://h\","
      "\"broadcast_control\":\"tcp://h:1\",\"broadcast_recovery\":\"tcp://h:2\","
      "\"otp_auth_host\":\"o:1\",\"otp_auth_service\":\"/o\",\"tiko_auth_host\":\"t:1\","
      "\"tiko_auth_service\":\"/t\"}";
  std::string six = complete;
  // Cutting from the last key to the end and closing the brace leaves six of the seven keys.
  six.erase(six.find(",\"tiko_auth_service\""), std::string::npos);
  six += "}";
  const struct {
    const char* name;
    const char* override_text;  // nullptr: no file
    std::string host;
    const char* fault;
    Error expected;
    const char* control;  // expected broadcast_control afterwards
  } cases[] = {
      {"override file, no traffic", complete.c_str(), nowhere, "none", Error::NoError, "tcp://h:1"},
      {"empty override file goes over TCP", "", s_sim->info("auth"), "none", Error::NoError,
       nullptr},
      {"override file not JSON", "garbage", nowhere, "none",
       Error(Error::QD_E_INVAL, "Could not parse json message: garbage"), "keep"},
      {"override file with six keys", six.c_str(), nowhere, "none",
       Error(Error::QD_E_INVAL, "Invalid response from authentication server"), "keep"},
      {"server reply with six keys", nullptr, s_sim->info("auth"), "endpoints_missing",
       Error(Error::QD_E_INVAL, "Invalid response from authentication server"), "keep"},
      {"host without port", nullptr, "localhost", "none",
       Error(Error::QD_E_INVAL, "No port found in host localhost"), "keep"},
      {"server closes", nullptr, s_sim->info("auth"), "close_after_endpoints_request",
       Error(Error::QD_E_NO_CONN, "Unable to read from socket: End of file"), "keep"},
      {"refused", nullptr, nowhere, "none",
       Error(Error::QD_E_NO_CONN, "Unable to connect to " + nowhere + ": Connection refused"),
       "keep"},
  };
  // Each case gets a fresh ConnectionInfo with broadcast_control preset to keep, so a value left
  // alone is told apart from an updated one. Any earlier case's override file is removed first.
  for (const auto& c : cases) {
    LogCapture capture;
    ConnectionInfo info;
    info.m_broadcast_control = "keep";
    fs::remove(m_dir + "/endpoints_override.cfg");
    if (c.override_text) write_override(c.override_text);
    ASSERT_TRUE(s_sim->command(std::string("auth_fault ") + c.fault));
    EXPECT_EQ(info.update_endpoints(c.host, false), c.expected) << c.name;
    // A null expected value means broadcast_control must come from the simulator's reply.
    if (c.control) {
      EXPECT_EQ(info.m_broadcast_control, c.control) << c.name;
    } else {
      EXPECT_EQ(info.m_broadcast_control, s_sim->endpoint("broadcast_control")) << c.name;
    }
    // Any case that writes a file, even an empty one, must log the overriding line followed by the
    // file's text.
    if (c.override_text) {
      EXPECT_TRUE(LogCapture::contains(
          std::string(
              "Overriding endpoints response with the contents of endpoints_override.cfg: ") +
          c.override_text))
          << c.name;
    }
  }
}

TEST_F(ConnectionInfoTest, InHouseDiscoveryAsksForInHouseEndpoints) {
  const std::string reply =
      "{\"broadcast_host\":\"a\",\"broadcast_control\":\"b\",\"broadcast_recovery\":\"c\","
      "\"otp_auth_host\":\"d\",\"otp_auth_service\":\"e\",\"tiko_auth_host\":\"f\","
      "\"tiko_auth_service\":\"g\"}";
  // The scripted server reads up to the first closing brace, then sends all seven endpoint keys
  // without a message_type.
  ScriptedTcpServer server({ScriptedTcpServer::recv_until("}"), ScriptedTcpServer::send(reply)});
  ConnectionInfo info;
  ASSERT_EQ(info.update_endpoints(server.address(), true), Error::NoError);
  // finish gives back the bytes the client sent, so the request itself can be checked.
  const std::string sent = server.finish();
  EXPECT_NE(sent.find("\"message_type\":\"endpoints_request\""), std::string::npos) << sent;
  // The in-house flag must be the request's last member.
  EXPECT_NE(sent.find(",\"inhouse_request\":true}"), std::string::npos) << sent;
  EXPECT_EQ(info.m_tiko_auth_service, "g");
}

TEST(ConnectionInfoState, ComponentsAndFlags) {
  ConnectionInfo info;
  // With no component in the map, fully_connected is true. One component at false makes it false
  // until that component is set to true again.
  EXPECT_TRUE(info.fully_connected()) << "no component reported yet";
  info.m_connected_map.add_or_set(0, true);
  info.m_connected_map.add_or_set(3, false);
  EXPECT_FALSE(info.fully_connected());
  info.m_connected_map.add_or_set(3, true);
  EXPECT_TRUE(info.fully_connected());
  info.validate();
  EXPECT_FALSE(info.connected() || info.authenticated() || info.logged_in());
  EXPECT_TRUE(info.connection_id().is_nil());
  info.set_connected(true);
  info.set_logged_in(true);
  EXPECT_TRUE(info.connected() && info.logged_in());
  // Clearing the OTP session also clears the authenticated flag.
  info.clear_otp_session();
  EXPECT_FALSE(info.authenticated());
}

}  // namespace
