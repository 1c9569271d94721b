/*
 * Exercises the vorn directory client: name rules and path helpers, host selection from the
 * environment, and the read, write, erase and find calls for services, deployments, version sets,
 * labels and machines. The DirectoryClient fixture points QRVA_DIRECTORY_HOST at a
 * ScriptedHttpPeer on loopback. Its set() scripts an answer per method and target, and requests()
 * records every request, so tests check both the objects and the exact traffic. Reads are GETs
 * with a _depth parameter, and service and label writes are POSTs with _method=bulkUpdate whose
 * body is a JSON array of percent-encoded query strings. Failures return the HTTP status or an
 * errno-style code such as 22 and log lines that LogLines captures.
 */
#include <vorn/Logger.h>
#include <vorn/api/directory.h>
#include <vorn/utils/os_utils.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "scripted_http_peer.h"
#include "service/directory_internal.h"
#include "temp_dir.h"

namespace {

using Texts = std::vector<std::string>;
using Reg = vorn::QrvaServiceRegistration;
using Dep = vorn::QrvaServiceDeployment;
using Svc = vorn::QrvaService;
using Request = qrvqd_test::ScriptedHttpPeer::Request;

// The method and target of each request the peer received.
Texts targets(const std::vector<Request>& requests) {
  // Keeps the request line up to its last space, dropping the protocol, so "GET /x HTTP/1.0"
  // becomes "GET /x". A line with no space stays whole, because substr with npos takes everything.
  Texts out;
  for (const Request& r : requests) out.push_back(r.line.substr(0, r.line.rfind(' ')));
  return out;
}

// As the table pins it, a valid name has 1 to 63 characters of lower-case letters, digits and '-',
// starts with a letter and does not end with '-'. Upper case, '_', spaces, '/' and '.' are
// rejected.
TEST(DirectoryNames, ServiceNamesFollowTheNamingRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {{"a", true},
                        {"a1", true},
                        {"a-b", true},
                        {std::string(63, 'x'), true},
                        {"", false},
                        {"-a", false},
                        {"a-", false},
                        {"1a", false},
                        {"Ab", false},
                        {"a_b", false},
                        {std::string(64, 'x'), false},
                        {"a b", false},
                        {"a/b", false},
                        {"a..b", false}};
  for (const Case& c : cases) EXPECT_EQ(vorn::valid_service_name(c.name), c.valid) << c.name;
}

// Paths split at the last '/'. A leading '/' leaves an empty path name, a trailing one leaves an
// empty object name, and a path with no '/' is all object name.
TEST(DirectoryNames, PathAndObjectNamesSplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* pathname;
    const char* objectname;
  };
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"abc", "", "abc"}, {"/x", "", "x"}, {"x/", "x", ""}, {"", "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::qrva_pathname(c.path), c.pathname) << c.path;
    EXPECT_EQ(vorn::qrva_objectname(c.path), c.objectname) << c.path;
  }
}

// A pointer from getenv can be invalidated by later setenv or unsetenv calls, so both values are
// copied before the environment is changed and are restored at the end. With both variables unset,
// the built-in hosts are non-empty and differ from each other.
TEST(DirectoryNames, HostsComeFromTheEnvironmentOrTheSystemType) {
  const char* saved_dir = getenv("QRVA_DIRECTORY_HOST");
  const std::string keep_dir = saved_dir ? saved_dir : "";
  const char* saved_ps = getenv("QRVA_PUBSUB_HOST");
  const std::string keep_ps = saved_ps ? saved_ps : "";

  unsetenv("QRVA_DIRECTORY_HOST");
  unsetenv("QRVA_PUBSUB_HOST");
  const bool prod = vorn::get_system_type() == vorn::SYSTEM_TYPE_PROD;
  EXPECT_EQ(vorn::qrva_is_prod_system(), prod);
  const std::string builtin = vorn::qrva_directory_host();
  EXPECT_FALSE(builtin.empty());
  EXPECT_FALSE(vorn::qrva_pubsub_host().empty());
  EXPECT_NE(vorn::qrva_pubsub_host(), builtin);
  EXPECT_EQ(vorn::qrva_directory_namespace(), "/qrva");

  setenv("QRVA_DIRECTORY_HOST", "dir.example:81", 1);
  setenv("QRVA_PUBSUB_HOST", "ps.example", 1);
  EXPECT_FALSE(vorn::qrva_is_prod_system());
  EXPECT_EQ(vorn::qrva_directory_url("/apps/x"), "http://dir.example:81/qrva/apps/x");
  EXPECT_EQ(vorn::qrva_pubsub_host(), "ps.example");
  setenv("QRVA_DIRECTORY_HOST", "", 1);
  EXPECT_EQ(vorn::qrva_directory_url("/apps"), "http:///qrva/apps");

  if (saved_dir) {
    setenv("QRVA_DIRECTORY_HOST", keep_dir.c_str(), 1);
  } else {
    unsetenv("QRVA_DIRECTORY_HOST");
  }
  if (saved_ps) {
    setenv("QRVA_PUBSUB_HOST", keep_ps.c_str(), 1);
  } else {
    unsetenv("QRVA_PUBSUB_HOST");
  }
}

// A fake directory on loopback, reached through QRVA_DIRECTORY_HOST, and a
// token program that gives every request a system ticket.
class DirectoryClient : public ::testing::Test {
 protected:
  // The script prints three header lines and a blank line, which the client adds to each directory
  // request, so requests carry the system name svc and a signature header. chmod makes the script
  // executable, and a setenv overwrite flag of 0 keeps any value already present.
  static void SetUpTestSuite() {
    // Kept until the process ends, when it goes.
    static const qrvqd_test::TempDir dir("directory_ticket");
    const std::string script =
        dir.write("token.sh",
                  "#!/bin/sh\nprintf 'X-Tiko-UserType: SYSTEM\\r\\nX-Tiko-System: svc\\r\\n"
                  "X-TikoSig-DSA1024: s3cr3t-signature\\r\\n\\r\\n'\n");
    ::chmod(script.c_str(), 0755);
    // The token program is fixed at its first use in the process.
    setenv("LLD_TOKEN_BINARY", script.c_str(), 0);
  }
  // Each test aims the client at its own peer, and TearDown removes the variable so later tests
  // start from the defaults.
  void SetUp() override { setenv("QRVA_DIRECTORY_HOST", m_peer.host_port().c_str(), 1); }
  void TearDown() override { unsetenv("QRVA_DIRECTORY_HOST"); }

  qrvqd_test::ScriptedHttpPeer m_peer;
  qrvqd_test::LogLines m_log;
};

// A service with one hostname, weak affinity and one online deployment d1 holding one registration
// keyed h1:81. The "unknown" member has no counterpart and must be skipped by the reader.
const char* k_service_json =
    "{\"name\":\"svc\",\"owner\":\"o\",\"hostnames\":[\"h1\"],\"cluster-affinity\":\"weak\","
    "\"deployments\":{\"d1\":{\"service\":\"svc\",\"version\":\"1\",\"type\":\"online\","
    "\"uris\":{\"h1:81\":{\"host\":\"h1\",\"port\":81}}}},\"unknown\":{\"x\":[1]}}";

// A read replaces local state: the stale hostname and the old deployment vanish, one line reports
// the discard, and afterwards neither the service nor its deployments are dirty. The depth
// argument 3 goes into the query as _depth=3, and the request carries the token program's system
// header.
TEST_F(DirectoryClient, ReadingAServiceAsksForItsDepthWithATicket) {
  m_peer.set("GET", "/qrva/apps/svc?_depth=3", 200, k_service_json);
  Svc svc("svc");
  svc.add_hostname("stale");
  svc.insert_deployment("old", Dep::TYPE_MANUAL, "0");
  ASSERT_EQ(svc.read_from_directory(m_peer.host_port(), 3), 0);
  EXPECT_EQ(m_log.texts(), (Texts{"Changes to configuration for svc are being discarded and "
                                  "reloaded from directory"}));
  EXPECT_FALSE(svc.dirty());
  EXPECT_FALSE(svc.deployments_dirty());
  EXPECT_EQ(svc.hostnames(), (Texts{"h1"}));
  EXPECT_EQ(svc.cluster_affinity(), Svc::AFFINITY_WEAK);
  std::vector<std::string> ids;
  svc.get_deployment_ids(&ids);
  EXPECT_EQ(ids, (Texts{"d1"}));
  const Dep* d = svc.find_deployment("d1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type(), Dep::TYPE_ONLINE);
  ASSERT_EQ(d->registrations().get().size(), 1u);
  EXPECT_EQ(d->registrations().get()[0].id(), "h1:81");

  const auto requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(targets(requests), (Texts{"GET /qrva/apps/svc?_depth=3"}));
  EXPECT_EQ(requests[0].header("X-Tiko-System"), "svc");
}

// Tracing is enabled for the QrvaService category only, so the service read logs one DEBUG line
// starting with "cat:" and the machine read adds none. That line starts with the category prefix
// and "read:" and holds the target and a "rsp:" section with the body, but not the signature
// value. Tracing is switched off afterwards so later tests log no trace lines.
TEST_F(DirectoryClient, TracesShowTheExchangeWithoutTheTicketSignature) {
  m_peer.set("GET", "/qrva/apps/svc?_depth=5", 200, "{\"owner\":\"traced\"}");
  m_peer.set("GET", "/qrva/machines/m1?_depth=5", 200, "{}");
  vorn::Logger::set_debug(vorn::DEB_TRACE, "QrvaService");
  Svc svc("svc");
  ASSERT_EQ(svc.read_from_directory(), 0);
  vorn::QrvaMachine machine("m1");
  ASSERT_EQ(machine.read_from_directory(), 0);  // filtered out: no line
  vorn::Logger::clear_debug();
  vorn::Logger::clr_filt_info(vorn::DEB_TRACE);
  Texts lines;
  for (const std::string& l : m_log.texts(vorn::VORN_LOG_DEBUG))
    if (l.rfind("cat:", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& trace = lines[0];
  EXPECT_EQ(trace.rfind(vorn::Logger::to_string(vorn::DEB_TRACE, "QrvaService") + "read:\n", 0), 0u)
      << trace;
  EXPECT_NE(trace.find("/qrva/apps/svc?_depth=5"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\nrsp:\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("traced"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cr3t-signature"), std::string::npos) << trace;
  // The ticket itself did go out.
  EXPECT_EQ(m_peer.requests().at(0).header("X-TikoSig-DSA1024"), "s3cr3t-signature");
}

// A 404 keeps the local owner and the dirty flag, and the second of two lines gives the status and
// its reason. JSON cut off after "hostnames" returns 22, but owner, parsed before the fault, stays
// applied, and the line quotes the JSON.
TEST_F(DirectoryClient, ServiceReadFailuresKeepTheRecord) {
  m_peer.set("GET", "/qrva/apps/gone?_depth=5", 404, "nope");
  m_peer.set("GET", "/qrva/apps/bad?_depth=5", 200, "{\"owner\":\"x\",\"hostnames\":{");
  {
    Svc svc("gone");
    svc.set_owner("mine");
    EXPECT_EQ(svc.read_from_directory(), 404);
    EXPECT_EQ(svc.owner(), "mine");
    EXPECT_TRUE(svc.dirty());
    const Texts lines = m_log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Unable to fetch gone from directory, status: 404 - Not Found");
  }
  {
    Svc svc("bad");
    EXPECT_EQ(svc.read_from_directory(), 22);
    EXPECT_EQ(svc.owner(), "x");  // what was read before the fault stays
    const Texts lines = m_log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Bad json for service: bad error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" json: {\"owner\":\"x\",\"hostnames\":{"), std::string::npos)
        << lines[0];
  }
}

// An invalid name makes read and write return 22 with the same line, before any request. Hosts
// containing '/' or '@' are refused with 22 too, so a host cannot carry a path or user part into
// the URL; those two calls log three lines between them. promote fails the same way with one line
// and leaves the record clean.
TEST_F(DirectoryClient, BadServiceNamesAndHostsAreRefusedBeforeAnyRequest) {
  Svc svc("My_App");
  svc.set_owner("x");
  EXPECT_EQ(svc.read_from_directory(), 22);
  EXPECT_EQ(svc.write_to_directory(), 22);
  const Texts lines = m_log.texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "service My_App does not conform to standards, please use lowercased alphanumeric, "
            "and '-' only");
  EXPECT_EQ(lines[2], lines[1]);
  Svc good("good");
  good.set_owner("x");
  EXPECT_EQ(good.write_to_directory("evil.example/steal?x="), 22);
  EXPECT_EQ(good.read_from_directory("user@evil.example", 5), 22);
  EXPECT_EQ(m_log.texts().size(), 3u);
  // Promotion reads first, so a bad name stops it before any request too.
  Svc upper("Upper");
  EXPECT_EQ(upper.promote(), 22);
  EXPECT_FALSE(upper.dirty());
  EXPECT_EQ(m_log.texts().size(), 1u);
  EXPECT_TRUE(m_peer.requests().empty());
}

// One table row: a label for failure messages, a function that changes a fresh service named svc,
// and the exact bulkUpdate body that writing it must send.
struct BulkCase {
  const char* what;
  void (*build)(Svc*);
  const char* body;  // "" when nothing is sent
};

// Only changed members are sent, after name=svc. Once any own member is set, cluster-affinity and
// deployer both appear, with none and manual when left unset. Asking find_deployment for an
// unknown id still produces an update holding only the name.
const BulkCase k_bulk_cases[] = {
    {"nothing changed", [](Svc*) {}, ""},
    {"own members",
     [](Svc* s) {
       s->set_owner("me");
       s->add_hostname("h1");
       s->add_hostname("h2");
       s->set_cluster_affinity(Svc::AFFINITY_WEAK);
     },
     "[\"?name=svc&owner=me&hostnames=h1&hostnames=h2&cluster-affinity=weak&deployer=manual\"]"},
    {"deployments flag without a dirty deployment", [](Svc* s) { s->find_deployment("none"); },
     "[\"?name=svc\"]"},
    {"values are percent-encoded",
     [](Svc* s) {
       s->set_owner("a b");
       s->set_notify("a&b");
       s->set_pool("q\"uote\\");
       s->set_source_location("git://x/y~z");
       s->set_deployer(Svc::DEPLOYER_VERSION_API);
     },
     "[\"?name=svc&owner=a%20b&notify=a%26b&pool=q%22uote%5C&source=git%3A%2F%2Fx%2Fy~z"
     "&cluster-affinity=none&deployer=version-api\"]"},
    {"dirty deployment with registrations",
     [](Svc* s) {
       // d-1 is inserted first yet sent after d-0. Registrations are keyed host:port, and the uri
       // omits port 80 but keeps 8080. state defaults to ready and pid to 0, zone appears only
       // when set, and every deployment carries the default owner.
       Dep* d = s->insert_deployment("d-1", Dep::TYPE_PLATFORM, "1.0");
       d->path("/opt/x").scale(2).env({"A=1", "B 2"}).args({"-v"});
       Reg r80;
       r80.host("h").port(80).location("l").cluster("c").user("u").pid(12);
       Reg r8080;
       r8080.host("h").port(8080).location("l").cluster("c").zone("z").user("u");
       d->registrations().insert(r80);
       d->registrations().insert(r8080);
       Dep* clean = s->insert_deployment("d-0", Dep::TYPE_MANUAL, "0");
       (void)clean;
     },
     // Deployments go in id order; both are dirty after stamping.
     "[\"?name=svc\",\"/deployments/d-0?&service=svc&version=0&owner=OWNER&type=manual&scale=0"
     "&path=\",\"/deployments/d-1?&service=svc&version=1.0&owner=OWNER&type=platform&scale=2"
     "&path=%2Fopt%2Fx&env=A%3D1&env=B%202&args=-v\",\"/deployments/d-1/uris/h:80?host=h"
     "&location=l&cluster=c&user=u&state=ready&port=80&pid=12&uri=http://h\","
     "\"/deployments/d-1/uris/h:8080?host=h&location=l&cluster=c&zone=z&user=u&state=ready"
     "&port=8080&pid=0&uri=http://h:8080\"]"},
};

// seen counts the requests recorded before each case, so fresh holds only the ones this case
// caused; the iterator offset needs a signed type. Each write of a changed service is one POST
// with Content-Type application/directory+json.
TEST_F(DirectoryClient, ServiceWritesSendTheChangedPartsAsBulkUpdates) {
  m_peer.set("POST", "/qrva/apps/svc?_method=bulkUpdate", 200, "{}");
  size_t seen = 0;
  for (const BulkCase& c : k_bulk_cases) {
    Svc svc("svc");
    c.build(&svc);
    EXPECT_EQ(svc.write_to_directory(), 0) << c.what;
    const auto requests = m_peer.requests();
    const std::vector<Request> fresh(requests.begin() + static_cast<long>(seen), requests.end());
    seen = requests.size();
    if (*c.body == '\0') {
      EXPECT_TRUE(fresh.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(fresh.size(), 1u) << c.what;
    EXPECT_EQ(targets(fresh), (Texts{"POST /qrva/apps/svc?_method=bulkUpdate"})) << c.what;
    EXPECT_EQ(fresh[0].header("Content-Type"), "application/directory+json") << c.what;
    std::string expected = c.body;
    // The default owner is taken from a throwaway service whose temporary lives to the end of the
    // full expression, so owner() is copied first. The loop below replaces each 5-character
    // "OWNER" with it.
    const std::string owner = Svc("x").insert_deployment("x", Dep::TYPE_MANUAL, "")->owner();
    for (size_t at; (at = expected.find("OWNER")) != std::string::npos;)
      expected.replace(at, 5, owner);
    EXPECT_EQ(fresh[0].body, expected) << c.what;
    // A written record stays dirty: the same write sends the same update.
    EXPECT_EQ(svc.write_to_directory(), 0);
    // The second request becomes part of seen, so the next case skips it as well.
    const auto again = m_peer.requests();
    seen = again.size();
    EXPECT_EQ(again.back().body, expected) << c.what;
  }
}

// A refused write returns the status, leaves the service dirty, and logs the status, its reason
// and the answer's body.
TEST_F(DirectoryClient, AFailedWriteReportsTheStatusAndTheAnswer) {
  m_peer.set("POST", "/qrva/apps/svc?_method=bulkUpdate", 500, "disk full");
  Svc svc("svc");
  svc.set_owner("me");
  EXPECT_EQ(svc.write_to_directory(), 500);
  EXPECT_TRUE(svc.dirty());
  EXPECT_EQ(m_log.texts(), (Texts{"Unable to write service: svc to directory,  status: 500 - "
                                  "Internal Server Error body: disk full"}));
}

// The id is encoded as one path segment, '/' as %2F and space as %20, and deployment reads use
// depth 6. The read resets every field before applying the answer. path, scale and the type return
// to defaults, COMMAND_LINE when no type is given. The local registration is replaced by a:1, and
// dirty is cleared.
TEST_F(DirectoryClient, DeploymentReadsResetTheRecordAndEncodeTheirPath) {
  m_peer.set("GET", "/qrva/apps/svc/deployments/dep%2F1%20x?_depth=6", 200,
             "{\"version\":\"7\",\"uris\":{\"a:1\":{\"host\":\"a\",\"port\":1}}}");
  Svc svc("svc");
  Dep* d = svc.insert_deployment("dep/1 x", Dep::TYPE_PLATFORM, "old");
  d->path("/p").scale(4);
  Reg r;
  r.host("z").port(9);
  d->registrations().insert(r);
  ASSERT_EQ(d->read_from_directory("svc", "dep/1 x"), 0);
  EXPECT_FALSE(d->dirty());
  EXPECT_EQ(d->version(), "7");
  EXPECT_EQ(d->path(), "");
  EXPECT_EQ(d->scale(), 0u);
  EXPECT_EQ(d->type(), Dep::TYPE_COMMAND_LINE);
  ASSERT_EQ(d->registrations().get().size(), 1u);
  EXPECT_EQ(d->registrations().get()[0].id(), "a:1");
  EXPECT_EQ(targets(m_peer.requests()),
            (Texts{"GET /qrva/apps/svc/deployments/dep%2F1%20x?_depth=6"}));
  EXPECT_EQ(m_log.texts(), (Texts{"Changes to configuration for svc/dep/1 x are being discarded "
                                  "and reloaded from directory"}));

  // For a default-constructed deployment the failure line names the record "/nope".
  Dep missing;
  EXPECT_EQ(missing.read_from_directory("svc", "nope"), 404);
  EXPECT_EQ(m_log.texts(), (Texts{"Unable to fetch /nope from directory, s: 404 - Not Found"}));
}

// Empty ids, "." and "..", empty service, type or label names, and a find path climbing with ".."
// each return 22 and log one line without sending a request, since such a segment would aim the
// request at another resource. An empty label read logs "empty label".
TEST_F(DirectoryClient, IdsThatWouldNameAnotherResourceAreRefused) {
  struct Case {
    const char* what;
    int (*call)();
  };
  const Case cases[] = {
      {"erase deployment empty id",
       [] { return vorn::erase_deployment_from_directory("svc", ""); }},
      {"erase deployment dot-dot",
       [] { return vorn::erase_deployment_from_directory("svc", ".."); }},
      {"erase deployment empty service",
       [] { return vorn::erase_deployment_from_directory("", "d"); }},
      {"erase version set empty", [] { return vorn::erase_version_set_from_directory(""); }},
      {"erase version set dot", [] { return vorn::erase_version_set_from_directory("."); }},
      {"erase label empty", [] { return vorn::erase_label_from_directory(""); }},
      {"erase label empty type", [] { return vorn::erase_label_from_directory("l", ""); }},
      {"read deployment empty", [] { return Dep().read_from_directory("svc", ""); }},
      {"read version set empty", [] { return vorn::QrvaVersionSet("").read_from_directory(""); }},
      {"read machine dot-dot", [] { return vorn::QrvaMachine("..").read_from_directory(); }},
      {"write service with deployment dot-dot",
       [] {
         Svc svc("svc");
         svc.insert_deployment("..", Dep::TYPE_PLATFORM, "1");
         return svc.write_to_directory();
       }},
      {"write version set dot", [] { return vorn::QrvaVersionSet(".").write_to_directory(); }},
      {"find climbing out",
       [] {
         std::vector<std::string> p;
         return vorn::qrva_directory_find(&p, "/apps/../x", "a", "b");
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 22) << c.what;
    EXPECT_EQ(m_log.texts().size(), 1u) << c.what;
  }
  vorn::QrvaLabel empty("");
  EXPECT_EQ(empty.read_from_directory(), 22);
  EXPECT_EQ(m_log.texts(), (Texts{"empty label"}));
  EXPECT_TRUE(m_peer.requests().empty());
}

// Reading into a set that maps "old" leaves only what the directory returned. It sets the id to
// the one requested, even when the fetch fails with 404. A write sends the whole map as one JSON
// object with services sorted by name, under Content-Type application/json.
TEST_F(DirectoryClient, VersionSetsReadIntoAnEmptiedMapAndWriteWhole) {
  m_peer.set("GET", "/qrva/version-sets/vs-1?_depth=5", 200,
             "{\"apps\":{\"svc\":{\"deployment-id\":\"d9\"}}}");
  vorn::QrvaVersionSet set("");
  set.set_deployment("old", "x");
  ASSERT_EQ(set.read_from_directory("vs-1"), 0);
  EXPECT_EQ(set.id(), "vs-1");
  std::vector<std::string> names;
  set.services(&names);
  EXPECT_EQ(names, (Texts{"svc"}));

  vorn::QrvaVersionSet fresh("");
  fresh.set_deployment("svc-b", "dep-2");
  fresh.set_deployment("svc-a", "dep-1");
  // The set was built without an id; the expected target id is pinned as a literal.
  m_peer.set("POST", "/qrva/version-sets/10e2481cb5a381352679b8004d1b7eaa?_method=bulkUpdate", 200);
  ASSERT_EQ(fresh.write_to_directory(), 0);
  const auto requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // requests[0] is the vs-1 read, so the write is the second request.
  EXPECT_EQ(targets(requests)[1],
            "POST /qrva/version-sets/10e2481cb5a381352679b8004d1b7eaa?_method=bulkUpdate");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body,
            "{\"apps\":{\"svc-a\":{\"deployment-id\":\"dep-1\"},\"svc-b\":{\"deployment-id\":"
            "\"dep-2\"}}}");

  vorn::QrvaVersionSet missing("");
  EXPECT_EQ(missing.read_from_directory("vs-2"), 404);
  EXPECT_EQ(missing.id(), "vs-2");
  EXPECT_EQ(m_log.texts(),
            (Texts{"Unable to fetch version-set vs-2 from directory, status: 404 - Not Found"}));
}

// Empty entries are dropped from version-sets. With no version-set, the first listed becomes
// current, and a version-set alone becomes the list's only entry. An empty record leaves both
// empty. Each read drops the parent set beforehand, logs that, and leaves the label clean. A group
// argument replaces the default app group, and the name is encoded in the path.
TEST_F(DirectoryClient, LabelReadsNormaliseTheirVersionSets) {
  struct Case {
    const char* json;
    Texts sets;
    const char* current;
  };
  const Case cases[] = {
      {"{\"version-sets\":[\"\",\"vs-a\",\"vs-b\"]}", {"vs-a", "vs-b"}, "vs-a"},
      {"{\"version-set\":\"vs-c\",\"version-sets\":[]}", {"vs-c"}, "vs-c"},
      {"{\"version-set\":\"vs-b\",\"version-sets\":[\"vs-a\",\"vs-b\"]}", {"vs-a", "vs-b"}, "vs-b"},
      {"{}", {}, ""},
  };
  for (const Case& c : cases) {
    m_peer.set("GET", "/qrva/app-groups/quorvel-server/labels/lbl?_depth=5", 200, c.json);
    vorn::QrvaLabel label("lbl");
    label.parent("dirty-before");
    ASSERT_EQ(label.read_from_directory(), 0) << c.json;
    EXPECT_FALSE(label.dirty());
    EXPECT_EQ(label.get_version_sets(), c.sets) << c.json;
    EXPECT_EQ(label.version_set(), c.current) << c.json;
    EXPECT_EQ(m_log.texts(), (Texts{"Changes to label:  lbl discarded from read"}));
  }
  vorn::QrvaLabel other("x y");
  EXPECT_EQ(other.read_from_directory("grp"), 404);
  EXPECT_EQ(targets(m_peer.requests()).back(), "GET /qrva/app-groups/grp/labels/x%20y?_depth=5");
  EXPECT_EQ(m_log.texts(),
            (Texts{"Unable to fetch label: x y from directory:  status: 404 - Not Found"}));
}

// An unchanged label writes nothing. A changed label without version sets first sends DELETE
// ...?version-sets, then the bulkUpdate; one with sets skips the DELETE, hence three requests
// rather than four. The body carries version-set (here vs-a, the first added), each of
// version-sets, created and the encoded parent.
TEST_F(DirectoryClient, LabelWritesDeleteAnEmptyListFirst) {
  const std::string base = "/qrva/app-groups/quorvel-server/labels/lbl";
  m_peer.set("DELETE", base + "?version-sets", 200);
  m_peer.set("POST", base + "?_method=bulkUpdate", 200);
  vorn::QrvaLabel clean("lbl");
  EXPECT_EQ(clean.write_to_directory(), 0);
  EXPECT_TRUE(m_peer.requests().empty());

  vorn::QrvaLabel emptied("lbl");
  emptied.parent("p a");
  ASSERT_EQ(emptied.write_to_directory(), 0);
  auto requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(targets(requests),
            (Texts{"DELETE " + base + "?version-sets", "POST " + base + "?_method=bulkUpdate"}));
  EXPECT_EQ(requests[1].body,
            "[\"?version-set=&created=" + std::to_string(emptied.created()) + "&parent=p%20a\"]");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/directory+json");

  vorn::QrvaLabel full("lbl");
  full.add_version_set("vs-a");
  full.add_version_set("vs-b");
  ASSERT_EQ(full.write_to_directory(), 0);
  requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, "[\"?version-set=vs-a&version-sets=vs-a&version-sets=vs-b&created=" +
                                  std::to_string(full.created()) + "&parent=\"]");
  EXPECT_EQ(m_log.texts(), Texts{});

  // A refused delete is reported and the write goes on; a refused write
  // reports what was sent.
  m_peer.set("DELETE", base + "?version-sets", 500, "no");
  m_peer.set("POST", base + "?_method=bulkUpdate", 409, "conflict");
  // The failed DELETE is logged and the write still goes out. The POST's 409 becomes the result,
  // and its line ends with the body that was sent.
  EXPECT_EQ(emptied.write_to_directory(), 409);
  const Texts lines = m_log.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Unable to delete vs for label: lbl status: 500 - Internal Server Error body: no");
  EXPECT_EQ(lines[1],
            "Unable to write label: lbl to directory,  status: 409 - Conflict body: "
            "conflict\nSent:\n[\"?version-set=&created=" +
                std::to_string(emptied.created()) + "&parent=p%20a\"]");
}

// A small directory of labels and version sets for the chain operations.
class LabelChain : public DirectoryClient {
 protected:
  // Scripts a 200 answer with the given JSON for a label read in the default app group, and below
  // for a version-set read.
  void label(const std::string& name, const std::string& json) {
    m_peer.set("GET", "/qrva/app-groups/quorvel-server/labels/" + name + "?_depth=5", 200, json);
  }
  void version_set(const std::string& id, const std::string& json) {
    m_peer.set("GET", "/qrva/version-sets/" + id + "?_depth=5", 200, json);
  }
};

// qrva_find_deployment takes the last-listed version set that maps the app, then falls back to the
// parent label. For child, vs-missing fails with 404 and is logged and vs-o lacks the app, so the
// parent both answers dep-b. With no match the result is 404 and the output is emptied. A label
// that is its own parent stops the walk with 22.
TEST_F(LabelChain, TheNewestVersionSetAndThenTheParentDecide) {
  version_set("vs-a", "{\"apps\":{\"app\":{\"deployment-id\":\"dep-a\"}}}");
  version_set("vs-b", "{\"apps\":{\"app\":{\"deployment-id\":\"dep-b\"}}}");
  version_set("vs-o", "{\"apps\":{\"other\":{\"deployment-id\":\"dep-o\"}}}");
  label("both", "{\"version-sets\":[\"vs-a\",\"vs-b\"]}");
  label("child", "{\"version-sets\":[\"vs-o\",\"vs-missing\"],\"parent\":\"both\"}");
  label("none", "{\"version-sets\":[\"vs-o\"]}");
  label("loop", "{\"parent\":\"loop\"}");

  std::string d = "stale";
  EXPECT_EQ(vorn::qrva_find_deployment("app", "both", &d), 0);
  EXPECT_EQ(d, "dep-b");
  // Discards the first lookup's lines so the count below covers only child's lookup.
  m_log.texts();
  d = "stale";
  EXPECT_EQ(vorn::qrva_find_deployment("app", "child", &d), 0);
  EXPECT_EQ(d, "dep-b");
  const Texts lines = m_log.texts();
  ASSERT_EQ(lines.size(), 2u);  // the missing set's fetch and its walk
  EXPECT_EQ(lines[1], "read version-set: vs-missing e: 404");
  d = "stale";
  EXPECT_EQ(vorn::qrva_find_deployment("app", "none", &d), 404);
  EXPECT_EQ(d, "");

  const size_t before = m_peer.requests().size();
  m_log.texts();
  EXPECT_EQ(vorn::qrva_find_deployment("app", "loop", &d), 22);
  // before was taken just above, so 11 counts only this lookup's reads of "loop".
  EXPECT_EQ(m_peer.requests().size() - before, 11u);
  EXPECT_EQ(m_log.texts(), (Texts{"infinite loop for find_deployment app: app label: loop"}));

  EXPECT_EQ(vorn::qrva_find_deployment("app", "unknown", &d), 404);
  const Texts unknown = m_log.texts();
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(unknown.back(), "unable to read label: unknown e: 404");
}

// push_version_set_to_label reads the label first. For a label that answers 404 it writes a new
// one holding only the pushed set, and for a set already present it writes nothing. pop reads,
// removes the set and writes back, so removing vs-a makes vs-b current and keeps created 5.
// Popping from an unreadable label returns 404 after one read.
TEST_F(LabelChain, PushAndPopRewriteStoredLabels) {
  const std::string post = "POST /qrva/app-groups/quorvel-server/labels/";
  m_peer.set("POST", "/qrva/app-groups/quorvel-server/labels/new?_method=bulkUpdate", 200);
  m_peer.set("POST", "/qrva/app-groups/quorvel-server/labels/has?_method=bulkUpdate", 200);
  label("has", "{\"version-sets\":[\"vs-a\",\"vs-b\"],\"created\":5}");

  EXPECT_EQ(vorn::push_version_set_to_label("vs-n", "new"), 0);
  auto requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(targets(requests)[1], post + "new?_method=bulkUpdate");
  // created is not fixed for a new label, so only the body's start is compared.
  EXPECT_EQ(requests[1].body.rfind("[\"?version-set=vs-n&version-sets=vs-n&created=", 0), 0u)
      << requests[1].body;

  EXPECT_EQ(vorn::push_version_set_to_label("vs-a", "has"), 0);
  EXPECT_EQ(m_peer.requests().size(), 3u);  // read only: nothing changed

  EXPECT_EQ(vorn::pop_version_set_from_label("vs-a", "has"), 0);
  requests = m_peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].body, "[\"?version-set=vs-b&version-sets=vs-b&created=5&parent=\"]");

  EXPECT_EQ(vorn::pop_version_set_from_label("vs-a", "absent"), 404);
  EXPECT_EQ(m_peer.requests().size(), 6u);
}

// Erasing a record the directory lacks returns 404, and only the deployment erase logs it. Ids are
// percent-encoded in the path: '?' as %3F, space as %20. A label erase takes an optional app
// group, here g, and logs the 503 with status and reason.
TEST_F(DirectoryClient, ErasingUnknownRecordsReturns404) {
  struct Case {
    const char* what;
    int (*call)();
    const char* target;
    size_t log_lines;
  };
  const Case cases[] = {
      {"version set", [] { return vorn::erase_version_set_from_directory("vs-x"); },
       "DELETE /qrva/version-sets/vs-x", 0},
      {"label", [] { return vorn::erase_label_from_directory("l x"); },
       "DELETE /qrva/app-groups/quorvel-server/labels/l%20x", 0},
      {"deployment", [] { return vorn::erase_deployment_from_directory("svc", "d?1"); },
       "DELETE /qrva/apps/svc/deployments/d%3F1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 404) << c.what;
    EXPECT_EQ(targets(m_peer.requests()).back(), c.target) << c.what;
    EXPECT_EQ(m_log.texts().size(), c.log_lines) << c.what;
  }
  m_peer.set("DELETE", "/qrva/version-sets/vs-y", 200);
  m_peer.set("DELETE", "/qrva/app-groups/g/labels/l", 503, "busy");
  EXPECT_EQ(vorn::erase_version_set_from_directory("vs-y"), 0);
  EXPECT_EQ(vorn::erase_label_from_directory("l", "g"), 503);
  EXPECT_EQ(m_log.texts(), (Texts{"Error removing label: l status: 503 rsn: Service Unavailable"}));
}

// find sends GET <path>?_method=find&<key>=<encoded value> and fills the vector with the answer's
// elements as text, so the number 3 becomes "3". The vector is emptied first, so it is empty after
// a non-JSON answer (22) or an error status (500), each logged once.
TEST_F(DirectoryClient, FindListsThePathsTheDirectoryAnswers) {
  m_peer.set("GET", "/qrva/machines?_method=find&pool=a%20b%26c", 200, "[\"/m/1\",\"/m/2\",3]");
  m_peer.set("GET", "/qrva/apps?_method=find&owner=x", 200, "not json");
  m_peer.set("GET", "/qrva/apps?_method=find&owner=y", 500, "oops");
  std::vector<std::string> paths{"stale"};
  EXPECT_EQ(vorn::qrva_directory_find(&paths, "/machines", "pool", "a b&c"), 0);
  EXPECT_EQ(paths, (Texts{"/m/1", "/m/2", "3"}));
  EXPECT_EQ(vorn::qrva_directory_find(&paths, "/apps", "owner", "x"), 22);
  EXPECT_TRUE(paths.empty());
  const Texts bad = m_log.texts();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("invalid json from directory e: ", 0), 0u);
  EXPECT_NE(bad[0].find(" body: not json"), std::string::npos);
  paths = {"stale"};
  EXPECT_EQ(vorn::qrva_directory_find(&paths, "/apps", "owner", "y"), 500);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(m_log.texts(), (Texts{"directory read err: 500 rsn: Internal Server Error b: oops"}));
}

// The directory's reason, body and what the JSON reader quotes of the body
// are the peer's bytes: the failure lines show them escaped and cut short,
// never a forged line, a terminal sequence or a whole large body.
TEST_F(DirectoryClient, AnswersReachTheLogEscapedAndCutShort) {
  // Control bytes from the peer appear as \xHH with upper-case hex, so a newline becomes \x0A, a
  // carriage return \x0D and escape \x1B. Bodies are cut after 128 bytes with the rest counted:
  // 100000 − 128 = 99872. Each case logs exactly one line, free of raw escape, newline and
  // carriage return and under 1024 bytes.
  const std::string forged = "down\nFORGED line\r\x1b[2J";
  const std::string shown_forged = "down\\x0AFORGED line\\x0D\\x1B[2J";
  const struct {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string reason;
    std::function<int()> run;
    int result;
    std::string line;  // the whole line, or its end after "..."
  } cases[] = {
      {"reason of a failed read", "GET", "/qrva/apps/svc?_depth=5", 404, "", "Gone\x1b[2J\x08!",
       [] { return Svc("svc").read_from_directory(); }, 404,
       "Unable to fetch svc from directory, status: 404 - Gone\\x1B[2J\\x08!"},
      {"reason and body of a failed find", "GET", "/qrva/apps?_method=find&owner=y", 500, forged,
       "Oops\x1b]0;x\x07",
       [] {
         std::vector<std::string> paths;
         return vorn::qrva_directory_find(&paths, "/apps", "owner", "y");
       },
       500, "directory read err: 500 rsn: Oops\\x1B]0;x\\x07 b: " + shown_forged},
      {"body the JSON reader refused", "GET", "/qrva/apps?_method=find&owner=x", 200, "x" + forged,
       "",
       [] {
         std::vector<std::string> paths;
         return vorn::qrva_directory_find(&paths, "/apps", "owner", "x");
       },
       22, "... body: x" + shown_forged},
      {"long body of a failed write", "POST", "/qrva/apps/svc?_method=bulkUpdate", 500,
       std::string(100000, 'b'), "",
       [] {
         Svc svc("svc");
         svc.set_owner("me");
         return svc.write_to_directory();
       },
       500, "... body: " + std::string(128, 'b') + " ... (99872 more bytes not shown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument replaces the reason text of the peer's status line.
    m_peer.set(c.method, c.target, c.status, c.body, "answer", c.reason);
    EXPECT_EQ(c.run(), c.result);
    const Texts lines = m_log.texts();
    ASSERT_EQ(lines.size(), 1u);
    // A leading "..." marks an expected tail, and only the line's end is compared, since its start
    // quotes text the test does not fix, such as the JSON reader's error.
    if (c.line.rfind("...", 0) == 0) {
      const std::string tail = c.line.substr(3);
      ASSERT_GE(lines[0].size(), tail.size()) << lines[0];
      EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(lines[0].find_first_of("\x1b\n\r"), std::string::npos) << lines[0];
    EXPECT_LT(lines[0].size(), 1024u);
  }
}

// Machine reads use depth 5 and fill pools and zone. A 404 returns the status and logs one line.
TEST_F(DirectoryClient, MachinesAreReadWithoutEmptyingFirst) {
  m_peer.set("GET", "/qrva/machines/host1?_depth=5", 200, "{\"pool\":[\"p\"],\"zone\":\"z\"}");
  vorn::QrvaMachine m("host1");
  ASSERT_EQ(m.read_from_directory(), 0);
  EXPECT_EQ(m.pools(), (Texts{"p"}));
  EXPECT_EQ(m.zone(), "z");
  vorn::QrvaMachine gone("host2");
  EXPECT_EQ(gone.read_from_directory(), 404);
  EXPECT_EQ(m_log.texts(),
            (Texts{"Unable to fetch machine: host2 from directory:  status: 404 - Not Found"}));
}

// directory_timeouts() returns shared settings, so the request limit is lowered to 1 here and set
// back to 30 for later tests. The "silent" and "close" answers must each end well within 10
// seconds with a code that is neither 0 nor 200, keep the local owner, and log a fetch failure
// last.
TEST_F(DirectoryClient, ASilentOrVanishingDirectoryGivesATransportCode) {
  vorn::DirectoryTimeouts& limits = vorn::directory_timeouts();
  limits.request = 1;
  m_peer.set("GET", "/qrva/apps/quiet?_depth=5", 200, "", "silent");
  m_peer.set("GET", "/qrva/apps/hangup?_depth=5", 200, "", "close");
  for (const char* name : {"quiet", "hangup"}) {
    Svc svc(name);
    svc.set_owner("keep");
    const auto start = std::chrono::steady_clock::now();
    const int rc = svc.read_from_directory();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(rc, 0) << name;
    EXPECT_NE(rc, 200) << name;
    EXPECT_LT(took, std::chrono::seconds(10)) << name;
    EXPECT_EQ(svc.owner(), "keep") << name;
    const Texts lines = m_log.texts();
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back().rfind(std::string("Unable to fetch ") + name + " from directory", 0), 0u)
        << lines.back();
  }
  limits.request = 30;

  // No host at all: the request cannot even be sent.
  setenv("QRVA_DIRECTORY_HOST", "", 1);
  vorn::QrvaMachine m("h");
  const int rc = m.read_from_directory();
  // With an empty host the read fails before any answer, again with a code that is neither 0 nor
  // 200.
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 200);
}

}  // namespace
