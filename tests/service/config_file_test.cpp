/*
 * Exercises vorn::ConfigFile, which reads name = "value" lines from streams, local paths, file
 * URIs and HTTP, writes them back, expands %NAME% references and prints itself with credentials
 * masked. Most tests are tables in which each case builds a fresh ConfigFile, feeds it text, and
 * compares render() of the result and the exact log lines that LogLines captured. Fixtures add a
 * TempDir for files and a ScriptedHttpPeer on loopback, which answers scripted requests and
 * records what it received. read takes a source, an append flag and an expand flag, in that order.
 * It returns 0 or an error number, which the tests compare to errno values and HTTP statuses.
 */
#include <vorn/ConfigFile.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "scripted_http_peer.h"
#include "temp_dir.h"

namespace {

using Texts = std::vector<std::string>;
using vorn::VORN_LOG_ERROR;
using vorn::VORN_LOG_WARN;

// "name=[v1|v2] ..." in name order: one comparable text for the whole object,
// so a table row shows names, order and values at a glance.
std::string render(const vorn::ConfigFile& cfg) {
  // Walks the names from keys_begin to keys_end, which come out in first-seen order, and looks
  // each up in params. For a name a with values "1" and "2" the piece is "a=[1|2]", and a name
  // holding no values gives "a=[]".
  std::string out;
  for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it + "=[";
    const auto found = cfg.params.find(*it);
    // A listed name that has no map entry shows MISSING, so a case expecting clean text also
    // proves that the list and the map stay in step.
    if (found == cfg.params.end()) {
      out += "MISSING";
    } else {
      for (size_t i = 0; i < found->second.size(); ++i) out += (i ? "|" : "") + found->second[i];
    }
    out += ']';
  }
  // The name list and the map must hold the same count, so this marker exposes an extra map entry
  // or a repeated name even when every listed name resolved.
  if (cfg.params.size() != cfg.m_param_names.size()) out += " NAMES-AND-MAP-DISAGREE";
  return out;
}

TEST(ConfigFileGrammar, LinesGiveParametersValuesAndWarnings) {
  struct Case {
    const char* input;
    const char* parsed;
    Texts warnings;  // exact texts, in order
  };
  // Texts are compared byte for byte, including the different spacing of "stream line:" and
  // "streamline:" in the two warning families. A '\r' before the newline stays part of an unclosed
  // value, and for DB_PASSWORD the quoted rest of the line is replaced by *****.
  const Case cases[] = {
      {"\n# comment = x = y\n// note\n\n", "", {}},
      {"name = value\n", "name=[]", {"ConfigFile:stream line: 1 Empty parameter name:name"}},
      {"a = x\nb = \"1\"\n", "a=[] b=[1]", {"ConfigFile:stream line: 2 Empty parameter name:a"}},
      {"name = \"a\", \"b\"\n", "name=[a|b]", {}},
      {"name = \"a\" \"b\" junk, more\n", "name=[a|b]", {}},
      {"name = \"\"\n", "name=[]", {}},
      {"  spaced name\t= \"v\"\n", "spaced name=[v]", {}},
      {"q = \" a//b=c#d \" // trailing\n", "q=[ a//b=c#d ]", {}},
      {"a = \"1\"\n  \"c\" \"d\"\n", "a=[1|c|d]", {}},
      {"  \"c\"\n", "", {"ConfigFile:streamline: 1 expected an '='"}},
      {"   \n", "", {"ConfigFile:streamline: 1 expected an '='"}},
      {"a = \"1\"\n   \n", "a=[1]", {}},
      {"  # note\n", "", {"ConfigFile:streamline: 1 expected an '='"}},
      {"a = \"1\"\n  # note \"n\"\n", "a=[1|n]", {}},
      {"a = \"1\"\n  // indented comment\n", "a=[1]", {}},
      {"a = \"x\" = \"y\"\n",
       "a=[x|y]",
       {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
      {"a = \"open\n",
       "a=[open]",
       {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"open"}},
      {"a = \"open\r\n",
       "a=[open\r]",
       {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"open\r"}},
      // The warning quotes the rest of the line, but not a credential's.
      {"DB_PASSWORD = \"ok\", \"hunter2\n",
       "DB_PASSWORD=[ok|hunter2]",
       {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"*****"}},
      {"a = \"1\"\nb = \"2\"\na = \"3\", \"4\"\n",
       "a=[3|4] b=[2]",
       {"ConfigFile:stream line: 3 Duplicate paramater name a"}},
      {"= \"x\"\n", "=[x]", {}},
      {"\"q\" = \"x\"\n", "\"q\"=[x]", {}},
      {"a = \"1\"\nb =\n\n# c\n",
       "a=[1] b=[]",
       {"ConfigFile:stream line: 4 Empty parameter name:b"}},
      {"a = \"x=y\"\n", "a=[x=y]", {}},
      {"a = \"1\"", "a=[1]", {}},
  };
  // A fresh LogLines per case captures only that case's output, and read returns 0 even for inputs
  // that warn.
  for (const Case& c : cases) {
    qrvqd_test::LogLines log;
    vorn::ConfigFile cfg;
    std::istringstream in(c.input);
    EXPECT_EQ(cfg.read(in, false, false), 0) << c.input;
    EXPECT_EQ(render(cfg), c.parsed) << c.input;
    // take() drains the captured lines as (level, text) pairs; every grammar complaint must be
    // WARN and the texts must match the case's list in order.
    std::vector<qrvqd_test::LogLines::Line> lines = log.take();
    Texts texts;
    for (const auto& l : lines) {
      EXPECT_EQ(l.first, VORN_LOG_WARN) << l.second;
      texts.push_back(l.second);
    }
    EXPECT_EQ(texts, c.warnings) << c.input;
  }
}

TEST(ConfigFileGrammar, ReplaceClearsFirstAndAppendLetsLaterNamesWin) {
  qrvqd_test::LogLines log;
  vorn::ConfigFile cfg;
  std::istringstream first("a = \"1\"\nb = \"2\"\n");
  ASSERT_EQ(cfg.read(first, true, false), 0);
  std::istringstream second("c = \"3\"\na = \"9\"\n");
  ASSERT_EQ(cfg.read(second, true, false), 0);
  EXPECT_EQ(render(cfg), "a=[9] b=[2] c=[3]");
  EXPECT_EQ(log.texts(), (Texts{"ConfigFile:stream line: 2 Duplicate paramater name a"}));

  std::istringstream third("z = \"0\"\n");
  ASSERT_EQ(cfg.read(third, false, false), 0);
  EXPECT_EQ(render(cfg), "z=[0]");
}

// texts() hands back and removes what LogLines collected, so each call sees only the lines logged
// since the previous call.
class ConfigFileFiles : public ::testing::Test {
 protected:
  qrvqd_test::TempDir m_dir{"config_file"};
  qrvqd_test::LogLines m_log;
};

TEST_F(ConfigFileFiles, ReadsPlainPathsAndFileUrisWithTheFileNameInWarnings) {
  const std::string path = m_dir.write("svc.cfg", "bad\nPORT = \"8080\"\n");
  const std::string warning = "ConfigFile:" + path + "line: 1 expected an '='";
  struct Case {
    std::string uri;
  };
  const Case cases[] = {{path}, {"file://" + path}, {path + "?ignored#too"}};
  for (const Case& c : cases) {
    vorn::ConfigFile cfg;
    EXPECT_EQ(cfg.read(c.uri, false, false), 0) << c.uri;
    EXPECT_EQ(render(cfg), "PORT=[8080]") << c.uri;
    EXPECT_EQ(m_log.texts(), (Texts{warning})) << c.uri;
  }
}

// The second read has append off, yet A survives: a source that cannot be opened leaves the object
// as it was. The result is the errno value, ENOENT for a missing file and EISDIR for a directory,
// and nothing is logged.
TEST_F(ConfigFileFiles, AnUnreadableSourceLeavesTheOldParametersInPlace) {
  const std::string good = m_dir.write("good.cfg", "A = \"1\"\n");
  // A real directory makes the open fail with EISDIR rather than ENOENT.
  std::filesystem::create_directories(m_dir.path() / "adir");
  struct Case {
    std::string uri;
    int expected;
  };
  const Case cases[] = {{(m_dir.path() / "missing.cfg").string(), ENOENT},
                        {(m_dir.path() / "adir").string(), EISDIR}};
  for (const Case& c : cases) {
    vorn::ConfigFile cfg;
    ASSERT_EQ(cfg.read(good, false, false), 0);
    EXPECT_EQ(cfg.read(c.uri, false, true), c.expected) << c.uri;
    EXPECT_EQ(render(cfg), "A=[1]") << c.uri;
    EXPECT_EQ(m_log.texts(), Texts{}) << c.uri;
  }
}

TEST_F(ConfigFileFiles, UnsupportedSchemesAreRefusedWith22) {
  struct Case {
    const char* uri;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {"ftp://h/x.cfg",
       "Config file does not know how to handle this protcol: ftp uri:ftp://h/x.cfg"},
      {"HTTP://h/x.cfg",
       "Config file does not know how to handle this protcol: HTTP uri:HTTP://h/x.cfg"},
      {"https://h/x.cfg",
       "Config file does not know how to handle this protcol: https uri:https://h/x.cfg"},
      {"reg://HKLM/x", ""},
  };
  for (const Case& c : cases) {
    vorn::ConfigFile cfg;
    // set with an int stores its text, so KEEP renders as [1] and must outlive each refused read.
    cfg.set("KEEP", 1);
    EXPECT_EQ(cfg.read(c.uri, false, true), 22) << c.uri;
    EXPECT_EQ(render(cfg), "KEEP=[1]") << c.uri;
    std::vector<qrvqd_test::LogLines::Line> lines = m_log.take();
    if (*c.error == '\0') {
      EXPECT_TRUE(lines.empty()) << c.uri;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.uri;
      EXPECT_EQ(lines[0].first, VORN_LOG_ERROR);
      EXPECT_EQ(lines[0].second, c.error);
    }
  }
}

// write emits one line per parameter in list order as name = "v1", "v2". Empty values and values
// holding '=', '//' and '#' stay inside the quotes and so read back intact. Reading the file with
// append off into an object that holds STALE must reproduce cfg without warnings.
TEST_F(ConfigFileFiles, WriteThenReadReproducesNamesValuesAndOrder) {
  vorn::ConfigFile cfg;
  std::istringstream in(
      "zeta = \"z1\", \"\", \" padded \"\nalpha = \"a=b // c # d\"\nmid = \"\"\n");
  ASSERT_EQ(cfg.read(in, false, false), 0);
  // An int given to set is written as the quoted text "42".
  cfg.set("num", 42);
  cfg.set<std::string>("text", "two words");
  const std::string path = (m_dir.path() / "out.cfg").string();
  ASSERT_EQ(cfg.write(path, false), 0);

  std::ifstream f(path);
  std::stringstream written;
  written << f.rdbuf();
  EXPECT_EQ(written.str(),
            "zeta = \"z1\", \"\", \" padded \"\nalpha = \"a=b // c # d\"\nmid = \"\"\n"
            "num = \"42\"\ntext = \"two words\"\n");

  vorn::ConfigFile back;
  back.set("STALE", 1);
  ASSERT_EQ(back.read(path, false, false), 0);
  EXPECT_EQ(render(back), render(cfg));
  EXPECT_EQ(m_log.texts(), Texts{});

  // Appending adds a second copy of every line; reading it back warns once
  // per duplicate name and keeps the first order.
  ASSERT_EQ(cfg.write(path, true), 0);
  // There are five warnings, one for each of zeta, alpha, mid, num and text. The second copy of
  // each carries the same values, so the rendering is unchanged.
  ASSERT_EQ(back.read(path, false, false), 0);
  EXPECT_EQ(render(back), render(cfg));
  EXPECT_EQ(m_log.texts().size(), 5u);
}

TEST_F(ConfigFileFiles, WriteToAPlaceThatCannotHoldTheFileFails) {
  vorn::ConfigFile cfg;
  cfg.set("A", 1);
  const std::string path = (m_dir.path() / "no" / "such" / "dir.cfg").string();
  // A missing parent directory gives the errno value ENOENT and one line quoting its number, 2.
  EXPECT_EQ(cfg.write(path, false), ENOENT);
  EXPECT_EQ(m_log.texts(), (Texts{"Unable to open " + path + " err:2"}));
  // A device that is full refuses the bytes: that is no saved configuration.
  if (access("/dev/full", W_OK) == 0) {
    // /dev/full accepts the open but refuses the bytes, so the result must come from the write
    // itself.
    EXPECT_EQ(cfg.write("/dev/full", false), ENOSPC);
    // texts() was drained by the previous check, so this count covers only the line logged for the
    // /dev/full write.
    EXPECT_EQ(m_log.texts().size(), 1u);
  }
}

// Each case puts a quote or a line break into a name or value, which the quoted format cannot
// carry; case B would read back as a separate ADMIN parameter. write returns 22 and logs one line
// naming the parameter, and the existing file must still read back as OLD=[1].
TEST_F(ConfigFileFiles, ValuesTheFormatCannotHoldAreNotWritten) {
  const std::string path = m_dir.write("kept.cfg", "OLD = \"1\"\n");
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {{"A", "say \"hi\""}, {"B", "x\"\nADMIN = \"1"}, {"C\nD", "v"}};
  for (const Case& c : cases) {
    vorn::ConfigFile cfg;
    cfg.set("FINE", 1);
    cfg.set<std::string>(c.name, c.value);
    EXPECT_EQ(cfg.write(path, false), 22) << c.value;
    EXPECT_EQ(m_log.texts(), (Texts{"Unable to write " + path +
                                    ": a quote or line break in the value of " + c.name}));
    vorn::ConfigFile back;
    ASSERT_EQ(back.read(path, false, false), 0);
    EXPECT_EQ(render(back), "OLD=[1]") << "the file on disk is untouched";
  }
}

// With expansion on, %NAME% becomes the first value of parameter NAME or else the environment
// variable of that name, and %% gives one '%'. ERROR lines leave a reference empty (unknown name,
// cycle) or as written (no closing '%'). Names are case-sensitive, a referenced value is expanded
// before use (C inside A), and an environment value is inserted as is, so its %X% stays.
TEST(ConfigFileExpansion, ReferencesAreReplacedByFirstValues) {
  ASSERT_EQ(setenv("QRVQD_CFG_TEST_ENV", "from-env %X%", 1), 0);
  // The unknown-variable case must not find a value left in the process environment.
  unsetenv("QRVQD_CFG_TEST_UNSET");
  struct Case {
    const char* input;
    const char* expanded;
    Texts errors;
  };
  // In the two-name cycle, A is met again while expanding B inside A. B therefore expands to
  // empty, and A keeps only the '<' and '>' around it.
  const Case cases[] = {
      {"A = \"%B%/%B%\"\nB = \"x\", \"second\"\n", "A=[x/x] B=[x|second]", {}},
      {"A = \"%A%\"\n", "A=[]", {"Cycle detected. Visited A twice in call stack."}},
      {"A = \"<%B%>\"\nB = \"%A%\"\n",
       "A=[<>] B=[]",
       {"Cycle detected. Visited A twice in call stack."}},
      {"A = \"100%%\", \"%%B%%\"\n", "A=[100%|%B%]", {}},
      {"A = \"%QRVQD_CFG_TEST_ENV%\"\n", "A=[from-env %X%]", {}},
      {"A = \"[%QRVQD_CFG_TEST_UNSET%]\"\n", "A=[[]]", {"Unknown variable: QRVQD_CFG_TEST_UNSET"}},
      {"A = \"%NOPE\"\n", "A=[%NOPE]", {"Unterminated variable in A"}},
      {"A = \"%C%\"\nB = \"b\"\nC = \"%B%%B%\"\n", "A=[bb] B=[b] C=[bb]", {}},
      {"A = \"%E%\"\nE = \"\"\n", "A=[] E=[]", {}},
      {"A = \"%b%\"\nB = \"x\"\n", "A=[] B=[x]", {"Unknown variable: b"}},
  };
  // Expansion runs once the whole stream is in, so B is known when A is expanded even though A
  // comes first.
  for (const Case& c : cases) {
    qrvqd_test::LogLines log;
    vorn::ConfigFile cfg;
    std::istringstream in(c.input);
    ASSERT_EQ(cfg.read(in, false, true), 0) << c.input;
    EXPECT_EQ(render(cfg), c.expanded) << c.input;
    std::vector<qrvqd_test::LogLines::Line> lines = log.take();
    Texts texts;
    // Expansion complaints are ERROR level, unlike the WARN grammar complaints.
    for (const auto& l : lines) {
      EXPECT_EQ(l.first, VORN_LOG_ERROR) << l.second;
      texts.push_back(l.second);
    }
    EXPECT_EQ(texts, c.errors) << c.input;
  }
  unsetenv("QRVQD_CFG_TEST_ENV");
}

// With expand off the text is kept verbatim; expand_variables() resolves it later against the
// parameters held at that time.
TEST(ConfigFileExpansion, ReadWithoutExpandLeavesReferences) {
  vorn::ConfigFile cfg;
  std::istringstream in("A = \"%B%\"\nB = \"x\"\n");
  ASSERT_EQ(cfg.read(in, false, false), 0);
  EXPECT_EQ(render(cfg), "A=[%B%] B=[x]");
  cfg.expand_variables();
  EXPECT_EQ(render(cfg), "A=[x] B=[x]");
}

// get on an absent name returns false and leaves the output as it was. For an int, get reads the
// first value, so "8080","9090" gives 8080. "abc" gives 0 yet returns true, so true only means the
// name exists.
TEST(ConfigFileValues, SetGetExistsAndClear) {
  vorn::ConfigFile cfg;
  EXPECT_TRUE(cfg.empty());
  int n = -7;
  std::string s = "untouched";
  EXPECT_FALSE(cfg.get("PORT", &n));
  EXPECT_FALSE(cfg.get("PORT", &s));
  EXPECT_EQ(n, -7);
  EXPECT_EQ(s, "untouched");

  std::istringstream in("PORT = \"8080\", \"9090\"\nNAME = \" two words \"\nNOTNUM = \"abc\"\n");
  ASSERT_EQ(cfg.read(in, false, false), 0);
  EXPECT_TRUE(cfg.get("PORT", &n));
  EXPECT_EQ(n, 8080);
  EXPECT_TRUE(cfg.get("NAME", &s));
  EXPECT_EQ(s, " two words ");
  EXPECT_TRUE(cfg.get("NOTNUM", &n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(cfg.get("port", &n));  // names keep their case
  EXPECT_TRUE(cfg.exists("PORT"));
  EXPECT_FALSE(cfg.exists("port"));

  cfg.set("PORT", 1);  // replaces both values, keeps the place
  // A name not yet present is added after all existing ones.
  cfg.set("NEW", std::string("v"));
  EXPECT_EQ(render(cfg), "PORT=[1] NAME=[ two words ] NOTNUM=[abc] NEW=[v]");

  // The copy has its own names and map, so clearing cfg must not change it.
  const vorn::ConfigFile copy = cfg;
  cfg.clear();
  EXPECT_TRUE(cfg.empty());
  EXPECT_EQ(render(cfg), "");
  EXPECT_EQ(render(copy), "PORT=[1] NAME=[ two words ] NOTNUM=[abc] NEW=[v]");
}

// append(other, false) merges into this object and returns it. A takes other's two values in A's
// first place and logs a duplicate warning without a source or line, and C, which is new, goes
// last. With true, expansion runs after the merge, so base's %C% resolves to other's c.
TEST(ConfigFileValues, AppendMergesInOtherOrderAndWarnsOnDuplicates) {
  qrvqd_test::LogLines log;
  vorn::ConfigFile base;
  std::istringstream a("A = \"1\"\nB = \"%C%\"\n");
  ASSERT_EQ(base.read(a, false, false), 0);
  vorn::ConfigFile other;
  std::istringstream b("C = \"c\"\nA = \"2\", \"3\"\n");
  ASSERT_EQ(other.read(b, false, false), 0);

  vorn::ConfigFile merged = base;
  EXPECT_EQ(&merged.append(other, false), &merged);
  EXPECT_EQ(render(merged), "A=[2|3] B=[%C%] C=[c]");
  EXPECT_EQ(log.texts(), (Texts{"Duplicate paramater name A"}));

  vorn::ConfigFile expanded = base;
  expanded.append(other, true);
  EXPECT_EQ(render(expanded), "A=[2|3] B=[c] C=[c]");
}

// The dump opens with "ConfigFile:", then prints two spaces, the name, " = " and the values joined
// by commas without quotes. USERS, a lower-case namespaced users, DB_PASSWORD and api_token print
// *****, while REALMS prints in full although its value holds a user name.
TEST(ConfigFileValues, DumpListsParametersAndHidesCredentials) {
  vorn::ConfigFile cfg;
  std::istringstream in(
      "PORT = \"80\", \"81\"\nUSERS = \"(alice|pw1)\", \"(bob|pw2)\"\nDB_PASSWORD = \"hunter2\"\n"
      "svc::users = \"(c|pw3)\"\napi_token = \"t0k\"\nEMPTY = \"\"\nREALMS = \"(r|[{alice}])\"\n");
  ASSERT_EQ(cfg.read(in, false, false), 0);
  std::ostringstream os;
  os << cfg;
  EXPECT_EQ(os.str(),
            "ConfigFile:\n  PORT = 80,81\n  USERS = *****\n  DB_PASSWORD = *****\n"
            "  svc::users = *****\n  api_token = *****\n  EMPTY = \n  REALMS = (r|[{alice}])\n");
  // No secret may appear anywhere in the output, not only on its own line.
  for (const char* secret : {"pw1", "pw2", "pw3", "hunter2", "t0k"})
    EXPECT_EQ(os.str().find(secret), std::string::npos) << secret;
}

// Expansion copies a credential into whatever refers to it; the dump must
// not show it there either.
TEST(ConfigFileValues, DumpHidesCredentialsCopiedIntoOtherValues) {
  // After expansion DB_URL holds the password, and get returns it in full. The dump replaces just
  // that part with ***** and leaves the rest and the second value plain. EMPTY_SECRET is masked
  // although empty, so masking depends on the name, not the value.
  vorn::ConfigFile cfg;
  std::istringstream in(
      "DB_PASSWORD = \"hunter2\"\nDB_URL = \"pg://u:%DB_PASSWORD%@h/db\", \"plain\"\n"
      "EMPTY_SECRET = \"\"\nPORT = \"80\"\n");
  ASSERT_EQ(cfg.read(in, false, true), 0);
  std::string url;
  ASSERT_TRUE(cfg.get("DB_URL", &url));
  EXPECT_EQ(url, "pg://u:hunter2@h/db");
  std::ostringstream os;
  os << cfg;
  EXPECT_EQ(os.str(),
            "ConfigFile:\n  DB_PASSWORD = *****\n  DB_URL = pg://u:*****@h/db,plain\n"
            "  EMPTY_SECRET = *****\n  PORT = 80\n");
}

// Configuration from an HTTP resource.
class ConfigFileHttp : public ::testing::Test {
 protected:
  // Builds an absolute http URL on the peer's loopback address and port.
  std::string url(const std::string& target) const {
    return "http://" + m_peer.host_port() + target;
  }
  qrvqd_test::ScriptedHttpPeer m_peer;
  qrvqd_test::LogLines m_log;
};

// The body goes through the file parser with the full URL as the warning source. Append off drops
// OLD, and expand on resolves %A% in B. The peer must see one HTTP/1.0 GET with Connection: close.
TEST_F(ConfigFileHttp, A200BodyIsParsedWithTheUrlAsSource) {
  m_peer.set("GET", "/cfg/app.cfg", 200, "stray\nA = \"1\"\nB = \"%A%-x\"\n");
  vorn::ConfigFile cfg;
  cfg.set("OLD", 1);
  EXPECT_EQ(cfg.read(url("/cfg/app.cfg"), false, true), 0);
  EXPECT_EQ(render(cfg), "A=[1] B=[1-x]");
  // texts(level) returns only lines at that level.
  EXPECT_EQ(m_log.texts(VORN_LOG_WARN),
            (Texts{"ConfigFile:" + url("/cfg/app.cfg") + "line: 1 expected an '='"}));

  const auto requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "GET /cfg/app.cfg HTTP/1.0");
  EXPECT_EQ(requests[0].header("Connection"), "close");
}

// A status other than 200 becomes the read's result and its body is not parsed, so the 500 body's
// A never appears. The "close" answer for /hangup fails with some non-zero code. Each read sends
// exactly one request, as the final count of 3 shows.
TEST_F(ConfigFileHttp, AFailedFetchReturnsItsCodeAndKeepsTheConfiguration) {
  m_peer.set("GET", "/gone", 404, "not here");
  m_peer.set("GET", "/broken", 500, "A = \"bad\"\n");
  m_peer.set("GET", "/hangup", 200, "", "close");
  struct Case {
    std::string uri;
    int expected;  // -1: any non-zero code
  };
  const Case cases[] = {{url("/gone"), 404}, {url("/broken"), 500}, {url("/hangup"), -1}};
  for (const Case& c : cases) {
    vorn::ConfigFile cfg;
    cfg.set("KEEP", "yes");
    const int rc = cfg.read(c.uri, false, true);
    if (c.expected == -1) {
      EXPECT_NE(rc, 0) << c.uri;
    } else {
      EXPECT_EQ(rc, c.expected) << c.uri;
    }
    EXPECT_EQ(render(cfg), "KEEP=[yes]") << c.uri;
  }
  EXPECT_EQ(m_peer.requests().size(), 3u);
}

TEST(ConfigFileHttpRefused, NoServerGivesAnErrorAndKeepsTheConfiguration) {
  // A port that was free a moment ago: bind, learn it, close.
  int port = 0;
  {
    qrvqd_test::ScriptedHttpPeer gone;
    port = gone.port();
  }
  // The refused connection must give a non-zero result, whatever error number the platform
  // reports, and leave KEEP.
  vorn::ConfigFile cfg;
  cfg.set("KEEP", 1);
  EXPECT_NE(cfg.read("http://127.0.0.1:" + std::to_string(port) + "/x", false, false), 0);
  EXPECT_EQ(render(cfg), "KEEP=[1]");
}

}  // namespace

// Hostile or broken files must not take the process down: a chain of
// references deeper than any real configuration, and references that double
// the text at every step, both end in an ERROR line, not in a stack overflow
// or an allocation of gigabytes.
TEST(ConfigFileExpansion, HostileReferenceChainsAreCutOffWithAnError) {
  struct Case {
    const char* what;
    std::string input;
    const char* first;       // the parameter to look at
    size_t max_size;         // its expanded value stays at most this long
    const char* error_head;  // some ERROR line starts with this
  };
  std::string deep;
  // P0 refers to P1 and so on up to P5000 = "end", 5001 parameters. With max_size 0, P0 must come
  // out empty once the nesting limit drops the reference.
  const int k_deep = 5000;
  for (int i = 0; i < k_deep; ++i)
    deep += "P" + std::to_string(i) + " = \"%P" + std::to_string(i + 1) + "%\"\n";
  deep += "P" + std::to_string(k_deep) + " = \"end\"\n";
  // D0 is 16 bytes and each Di is D(i-1) twice, so Di would be 16·2^i bytes. D22 already reaches
  // 67,108,864 = 64u << 20, and D64 would need 2^68 bytes.
  std::string doubling = "D0 = \"xxxxxxxxxxxxxxxx\"\n";
  for (int i = 1; i <= 64; ++i)
    doubling += "D" + std::to_string(i) + " = \"%D" + std::to_string(i - 1) + "%%D" +
                std::to_string(i - 1) + "%\"\n";
  const Case cases[] = {
      {"deep chain", deep, "P0", 0, "Variable nesting too deep in "},
      {"doubling chain", doubling, "D64", 64u << 20, "Expanded value too long in "},
  };
  // Other ERROR lines may appear; one line starting with the expected head is enough.
  for (const Case& c : cases) {
    qrvqd_test::LogLines log;
    vorn::ConfigFile cfg;
    std::istringstream in(c.input);
    ASSERT_EQ(cfg.read(in, false, true), 0) << c.what;
    std::string value;
    ASSERT_TRUE(cfg.get(c.first, &value)) << c.what;
    EXPECT_LE(value.size(), c.max_size) << c.what;
    bool seen = false;
    for (const auto& l : log.take())
      if (l.first == VORN_LOG_ERROR && l.second.rfind(c.error_head, 0) == 0) seen = true;
    EXPECT_TRUE(seen) << c.what;
  }
}

// One long line full of '%' and references expands in one pass over it; a
// rewrite in place would move the tail once per reference and keep this
// test (and a service reading such a file) busy for many minutes.
TEST(ConfigFileExpansion, ALongLineOfReferencesExpandsInOnePass) {
  // The value holds 4 Mi "%%" pairs, 8 MiB that become 4,194,304 '%', then 1 Mi "%B%" references
  // that each become "x". That totals 5,242,880 bytes. Pairs are read from the left, so the last
  // "%%" does not merge with the '%' opening the first reference.
  const size_t k_pairs = 4u << 20;
  const size_t k_refs = 1u << 20;
  std::string line = "B = \"x\"\nA = \"";
  for (size_t i = 0; i < k_pairs; ++i) line += "%%";
  for (size_t i = 0; i < k_refs; ++i) line += "%B%";
  line += "\"\n";
  vorn::ConfigFile cfg;
  std::istringstream in(line);
  ASSERT_EQ(cfg.read(in, false, true), 0);
  std::string value;
  ASSERT_TRUE(cfg.get("A", &value));
  ASSERT_EQ(value.size(), k_pairs + k_refs);
  EXPECT_EQ(value.find_first_not_of('%'), k_pairs);
  EXPECT_EQ(value.find_first_not_of('x', k_pairs), std::string::npos);
}

// A reference name is a text of its own: a zero byte in it must not make it
// look up the environment variable named by the bytes before the zero.
TEST(ConfigFileExpansion, AZeroByteInAReferenceIsNotTruncatedToAnEnvironmentName) {
  ASSERT_EQ(setenv("QRVQD_CFG_TEST_NUL", "leaked", 1), 0);
  qrvqd_test::LogLines log;
  vorn::ConfigFile cfg;
  // The name before the zero matches the variable set above; the full reference name also contains
  // the zero and "tail".
  const char text[] = "A = \"[%QRVQD_CFG_TEST_NUL\0tail%]\"\n";
  // sizeof text - 1 drops only the terminating zero, and the explicit length keeps the embedded
  // zero, where a plain const char* constructor would stop at it.
  std::istringstream in(std::string(text, sizeof text - 1));
  ASSERT_EQ(cfg.read(in, false, true), 0);
  // The reference matched neither a parameter nor the variable, so it expanded to nothing and
  // "leaked" is absent.
  EXPECT_EQ(render(cfg), "A=[[]]");
  unsetenv("QRVQD_CFG_TEST_NUL");
}
