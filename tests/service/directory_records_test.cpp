/*
 * Exercises the directory record types (registrations, registration lists, services with their
 * deployments, version sets, labels, machines and platform configs) through JSON write and read
 * round trips with the vorn memory writer and reader. The helpers at the top turn a value into
 * compact JSON, read text into a record or list and return the reader's error description, and
 * flatten a registration list into one line for comparisons. Golden JSON lists keys in byte order.
 * Values that depend on the machine, such as the current user, the host name and the system
 * cluster, are computed at run time. LogLines objects capture log output so tests can check
 * warnings.
 */
#include <chrono>
#include <vorn/JsonStreams.h>
#include <vorn/api/directory.h>
#include <vorn/utils/istream.h>
#include <vorn/utils/os_utils.h>
#include <vorn/utils/string.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "temp_dir.h"

namespace {

using Texts = std::vector<std::string>;
using Reg = vorn::QrvaServiceRegistration;
using Dep = vorn::QrvaServiceDeployment;
using Svc = vorn::QrvaService;

// Looks up the real user ID in the password database and falls back to "error" when there is no
// entry; default registrations and stamped deployments carry this name.
std::string current_user() {
  const struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "error";
}

std::string local_host() {
  // The buffer starts zeroed and one byte is held back from gethostname, so the result stays
  // terminated even if the name is cut short.
  char buf[512] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Writes any value the JSON writer accepts, such as a record or a registration list, and returns
// the compact text.
template <class T>
std::string json_of(const T& v) {
  vorn::JsonMemoryWriter<std::string> w;
  w << v;
  return w.json();
}

// Takes the base-class reference so every record type is written through the JsonSerializable
// interface.
std::string json_of_record(const vorn::JsonSerializable& v) { return json_of(v); }

// Reads text into the record; returns the reader's error text ("" if none).
std::string read_into(const std::string& text, vorn::JsonSerializable* rec) {
  // An empty return means the read succeeded; callers match only a prefix of a non-empty
  // description.
  vorn::JsonMemoryReader r(text.data(), text.size());
  r >> *rec;
  return r.error() ? r.error_description() : std::string();
}

// Same as read_into, but for a registration list, which is read here through its own type rather
// than the JsonSerializable base.
std::string read_list(const std::string& text, vorn::QrvaServiceRegistrationList* list) {
  vorn::JsonMemoryReader r(text.data(), text.size());
  r >> *list;
  return r.error() ? r.error_description() : std::string();
}

// "id host:port state location user" per registration.
std::string render(const vorn::QrvaServiceRegistrationList& list) {
  // Entries are joined by " | " in list order, and the port is always printed; e.g. id "b:1", host
  // b, port 1, dead, location ny, user u gives "b:1 b:1 dead ny u".
  std::string out;
  for (const Reg& r : list.get()) {
    if (!out.empty()) out += " | ";
    out += r.id() + " " + r.host() + ":" + std::to_string(r.port()) + " " +
           vorn::to_string(r.state()) + " " + r.location() + " " + r.user();
  }
  return out;
}

// A default registration writes every key: strings empty, numbers zero, state "unknown", and user
// already set to the current user; no "id" key appears.
TEST(DirectoryRecords, AFreshRegistrationIsWrittenWithEveryKeyInByteOrder) {
  EXPECT_EQ(json_of_record(Reg()),
            "{\"cluster\":\"\",\"host\":\"\",\"location\":\"\",\"pid\":0,\"port\":0,"
            "\"state\":\"unknown\",\"uri\":\"\",\"user\":\"" +
                current_user() + "\",\"zone\":\"\"}");
}

// Each host or port setter recomputes the id as "host:port", or the host alone when the port is 0,
// and marks the record dirty.
TEST(DirectoryRecords, RegistrationIdFollowsHostAndPort) {
  Reg r;
  EXPECT_FALSE(r.dirty());
  r.host("h");
  EXPECT_EQ(r.id(), "h");
  EXPECT_TRUE(r.dirty());
  r.port(8080);
  EXPECT_EQ(r.id(), "h:8080");
  r.host("g");
  EXPECT_EQ(r.id(), "g:8080");
  // Setting the port back to 0 drops the ":port" suffix again, so the id returns to the bare host.
  r.port(0);
  EXPECT_EQ(r.id(), "g");
  Reg chained;
  // Setters return the record, which makes this chain possible, and any one of them makes the
  // record dirty.
  chained.location("l").cluster("c").zone("z").user("u").state(Reg::SERVER_STATE_BUSY).pid(7);
  EXPECT_TRUE(chained.dirty());
  EXPECT_EQ(json_of_record(chained),
            "{\"cluster\":\"c\",\"host\":\"\",\"location\":\"l\",\"pid\":7,\"port\":0,"
            "\"state\":\"busy\",\"uri\":\"\",\"user\":\"u\",\"zone\":\"z\"}");
}

// insert works on a copy: it rejects port 0 with the return code 22 and a log line, and otherwise
// fills host, state, location and user only where they are empty or undefined.
TEST(DirectoryRecords, InsertingCompletesTheCopyAndRefusesPortZero) {
  qrvqd_test::LogLines log;
  vorn::QrvaServiceRegistrationList list;
  Reg bare;
  bare.port(9000);
  Reg named;
  named.host("a").port(1);
  // Changing the host after the port recomputes the id from b and 1, giving "b:1".
  named.host("b").location("ny").state(Reg::SERVER_STATE_DEAD);  // id "b:1"
  Reg forced;
  forced.host("x");
  forced.port(0);  // id "x", no port
  // The rejection log line shows the host and port as "h: <host> p: <port>", so here it reads "h:
  // x p: 0".
  EXPECT_EQ(list.insert(forced), 22);
  EXPECT_EQ(log.texts(), (Texts{"invalid registration h: x p: 0"}));
  // An id set beforehand stays, even if host and port disagree with it.
  Reg odd;
  odd.port(5);
  odd.host("h");  // id "h:5"
  odd.port(6);    // id "h:6"

  // An empty host with a nonzero port still keeps the separator, so the id is ":9000" rather than
  // "9000".
  bare.host("");  // id "" with port 9000 back on
  EXPECT_EQ(bare.id(), ":9000");
  Reg empty_id;
  empty_id.port(9000);
  vorn::QrvaServiceRegistrationList fresh;
  // empty_id never had a host, so its id is ":9000". The rendered copy keeps that id but gets the
  // local host name, state ready, the system cluster as location and the current user.
  ASSERT_EQ(fresh.insert(empty_id), 0);
  EXPECT_EQ(empty_id.host(), "");  // the argument is unchanged
  EXPECT_EQ(empty_id.state(), Reg::SERVER_STATE_UNDEFINED);
  // The location that insert fills in is the text of the system cluster.
  const std::string cluster = vorn::to_string(vorn::get_system_cluster());
  const std::string user = current_user();
  EXPECT_EQ(render(fresh), ":9000 " + local_host() + ":9000 ready " + cluster + " " + user);

  // named keeps its explicit dead state and its ny location, while odd receives ready and the
  // cluster; entries render in insertion order.
  ASSERT_EQ(list.insert(named), 0);
  ASSERT_EQ(list.insert(odd), 0);
  EXPECT_EQ(render(list), "b:1 b:1 dead ny " + user + " | h:6 h:6 ready " + cluster + " " + user);
}

// A list is read as an object whose keys become the ids. A "uri" supplies the host, and its port
// when it has one, otherwise port 80; an explicit "port" is used only when the uri has none (9
// beats 7 in the fourth case).
TEST(DirectoryRecords, RegistrationListsReadAndWriteById) {
  const std::string user = current_user();
  const std::string cluster = vorn::to_string(vorn::get_system_cluster());
  struct Case {
    const char* json;
    std::string listed;
    const char* error;  // reader error text prefix, "" for none
    // The number of log lines a case should produce, one per entry rejected by insert; in the
    // fifth case "a" has no port and is dropped.
    size_t log_lines;
  };
  // Entries read before a parse error stay in the list, as the last two cases show; null and {}
  // both give an empty list without error.
  const Case cases[] = {
      {"{\"x:1\":{\"uri\":\"http://h2:8081/p\"}}", "x:1 h2:8081 ready " + cluster + " " + user, "",
       0},
      {"{\"x:1\":{\"uri\":\"http://h2/p\"}}", "x:1 h2:80 ready " + cluster + " " + user, "", 0},
      {"{\"x:1\":{\"uri\":\"http://h2/p\",\"port\":7}}", "x:1 h2:7 ready " + cluster + " " + user,
       "", 0},
      {"{\"x:1\":{\"uri\":\"http://h2:9/p\",\"port\":7}}", "x:1 h2:9 ready " + cluster + " " + user,
       "", 0},
      {"{\"a\":{\"host\":\"h\"},\"b\":{\"host\":\"h\",\"port\":\"12\",\"state\":\"BUSY\","
       "\"location\":\"l\",\"user\":\"u\"}}",
       "b h:12 busy l u", "", 1},
      {"null", "", "", 0},
      {"{}", "", "", 0},
      {"[]", "", "Expected object begin", 0},
      {"{\"a\":{\"host\":\"h\",\"port\":1},\"b\":[]}", "a h:1 ready " + cluster + " " + user,
       "Expected object begin", 0},
      {"{\"a\":{\"host\":\"h\",\"port\":1},\"b\":{\"host\":", "a h:1 ready " + cluster + " " + user,
       "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    // Each case builds its own log capture and list, so neither counts nor entries carry over
    // between cases.
    qrvqd_test::LogLines log;
    vorn::QrvaServiceRegistrationList list;
    const std::string error = read_list(c.json, &list);
    EXPECT_EQ(render(list), c.listed) << c.json;
    // An empty expected prefix always compares equal, so the next check is what makes sure no
    // error text appeared.
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << c.json << " -> " << error;
    EXPECT_EQ(error.empty(), *c.error == '\0') << c.json << " -> " << error;
    EXPECT_EQ(log.texts().size(), c.log_lines) << c.json;
  }

  // Reading appends; writing keys by id, repeats included.
  vorn::QrvaServiceRegistrationList list;
  // A second read appends to the list instead of replacing it, and both entries keep the key "a"
  // even though their hosts differ.
  ASSERT_EQ(
      read_list("{\"a\":{\"host\":\"h\",\"port\":1,\"location\":\"l\",\"user\":\"u\"}}", &list),
      "");
  ASSERT_EQ(
      read_list("{\"a\":{\"host\":\"g\",\"port\":2,\"location\":\"l\",\"user\":\"u\"}}", &list),
      "");
  // The writer keys each entry by its id, so the two entries produce the repeated key "a". Read
  // entries get state ready, while cluster stays "".
  EXPECT_EQ(json_of(list),
            "{\"a\":{\"cluster\":\"\",\"host\":\"h\",\"location\":\"l\",\"pid\":0,\"port\":1,"
            "\"state\":\"ready\",\"uri\":\"\",\"user\":\"u\",\"zone\":\"\"},"
            "\"a\":{\"cluster\":\"\",\"host\":\"g\",\"location\":\"l\",\"pid\":0,\"port\":2,"
            "\"state\":\"ready\",\"uri\":\"\",\"user\":\"u\",\"zone\":\"\"}}");
  EXPECT_EQ(json_of(vorn::QrvaServiceRegistrationList()), "{}");
}

// to_string gives each enum value its text and maps values outside the set to a default: State 9
// to "unknown", Type 7 to "cmdline", Affinity -1 to "none", Deployer 4 to "manual".
TEST(DirectoryRecords, EnumerationTextsWriteAndReadBack) {
  struct Case {
    std::string written;
    const char* text;
  };
  const Case cases[] = {
      {vorn::to_string(Reg::SERVER_STATE_UNDEFINED), "unknown"},
      {vorn::to_string(Reg::SERVER_STATE_INITIALIZING), "init"},
      {vorn::to_string(Reg::SERVER_STATE_READY), "ready"},
      {vorn::to_string(Reg::SERVER_STATE_BUSY), "busy"},
      {vorn::to_string(Reg::SERVER_STATE_UNREACHABLE), "unreachable"},
      {vorn::to_string(Reg::SERVER_STATE_DEAD), "dead"},
      {vorn::to_string(static_cast<Reg::State>(9)), "unknown"},
      {vorn::to_string(Dep::TYPE_MANUAL), "manual"},
      {vorn::to_string(Dep::TYPE_COMMAND_LINE), "cmdline"},
      {vorn::to_string(Dep::TYPE_PREBUILD), "prebuild"},
      {vorn::to_string(Dep::TYPE_PLATFORM), "platform"},
      {vorn::to_string(Dep::TYPE_ONLINE), "online"},
      {vorn::to_string(static_cast<Dep::Type>(7)), "cmdline"},
      {vorn::to_string(Svc::AFFINITY_NONE), "none"},
      {vorn::to_string(Svc::AFFINITY_WEAK), "weak"},
      {vorn::to_string(Svc::AFFINITY_STRONG), "strong"},
      {vorn::to_string(static_cast<Svc::Affinity>(-1)), "none"},
      {vorn::to_string(Svc::DEPLOYER_MANUAL), "manual"},
      {vorn::to_string(Svc::DEPLOYER_VERSION_API), "version-api"},
      {vorn::to_string(Svc::DEPLOYER_ONLINE), "online"},
      {vorn::to_string(Svc::DEPLOYER_WEBDEPLOY), "webdeploy"},
      {vorn::to_string(static_cast<Svc::Deployer>(4)), "manual"},
  };
  // Written texts are lowercase, and INITIALIZING is spelled "init".
  for (const Case& c : cases) EXPECT_EQ(c.written, c.text);

  struct Read {
    const char* text;
    Reg::State state;
    Dep::Type type;
    Svc::Affinity affinity;
    Svc::Deployer deployer;
  };
  // Every text is parsed as all four enums at once. Matching ignores case, skips leading spaces
  // and stops after the first word ("  BUSY trailing" gives busy). Empty, numeric or over-long
  // words ("readyx") give each enum's default: UNDEFINED, COMMAND_LINE, NONE, MANUAL.
  const Read reads[] = {
      {"ready", Reg::SERVER_STATE_READY, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"  BUSY trailing", Reg::SERVER_STATE_BUSY, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"Init", Reg::SERVER_STATE_INITIALIZING, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"unreachable", Reg::SERVER_STATE_UNREACHABLE, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"dead", Reg::SERVER_STATE_DEAD, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"online", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_ONLINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_ONLINE},
      {"MANUAL", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_MANUAL, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"platform", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_PLATFORM, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"prebuild", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_PREBUILD, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"Strong", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_STRONG,
       Svc::DEPLOYER_MANUAL},
      {"weak", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_WEAK,
       Svc::DEPLOYER_MANUAL},
      {"WebDeploy", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_WEBDEPLOY},
      {"version-api", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_VERSION_API},
      {"", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"2", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
      {"readyx", Reg::SERVER_STATE_UNDEFINED, Dep::TYPE_COMMAND_LINE, Svc::AFFINITY_NONE,
       Svc::DEPLOYER_MANUAL},
  };
  for (const Read& r : reads) {
    // "online" is both a deployment type and a deployer, so the Online row expects a non-default
    // value in two columns.
    EXPECT_EQ(vorn::from_string<Reg::State>(r.text), r.state) << r.text;
    EXPECT_EQ(vorn::from_string<Dep::Type>(r.text), r.type) << r.text;
    EXPECT_EQ(vorn::from_string<Svc::Affinity>(r.text), r.affinity) << r.text;
    EXPECT_EQ(vorn::from_string<Svc::Deployer>(r.text), r.deployer) << r.text;
  }
}

// The state member takes any JSON scalar. Strings go through from_string, while a number, null or
// bool leaves UNDEFINED; an object or array raises the listed error.
TEST(DirectoryRecords, EnumerationMembersReadFromJsonScalarsOnly) {
  struct Case {
    const char* state_json;
    Reg::State expected;
    const char* error;
  };
  const Case cases[] = {
      {"\"BUSY\"", Reg::SERVER_STATE_BUSY, ""},
      {"3", Reg::SERVER_STATE_UNDEFINED, ""},
      {"null", Reg::SERVER_STATE_UNDEFINED, ""},
      {"true", Reg::SERVER_STATE_UNDEFINED, ""},
      {"{\"a\":1}", Reg::SERVER_STATE_UNDEFINED, "Expected value[int,string,bool,decimal,null]"},
      {"[\"ready\"]", Reg::SERVER_STATE_UNDEFINED, "Expected value[int,string,bool,decimal,null]"},
  };
  for (const Case& c : cases) {
    Reg r;
    // Starting from DEAD shows that every case overwrites the state, including those that fail
    // with an error.
    r.state(Reg::SERVER_STATE_DEAD);
    const std::string error = read_into(std::string("{\"state\":") + c.state_json + "}", &r);
    EXPECT_EQ(r.state(), c.expected) << c.state_json;
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << c.state_json << " " << error;
    EXPECT_EQ(error.empty(), *c.error == '\0') << c.state_json << " " << error;
  }
  // Null into the other member kinds: text "null", numbers 0.
  Reg r;
  r.host("h").port(5).pid(3);
  // null read into a string member becomes the text "null", and false or null read into a numeric
  // member becomes 0.
  ASSERT_EQ(read_into("{\"host\":null,\"port\":false,\"pid\":null}", &r), "");
  EXPECT_EQ(r.host(), "null");
  EXPECT_EQ(r.port(), 0);
  EXPECT_EQ(r.pid(), 0);
}

// Builds a service with one platform deployment and one registration, used as the golden fixture
// by the next two tests.
Svc sample_service() {
  Svc svc("svc");
  svc.set_owner("me");
  svc.add_hostname("h1");
  svc.add_hostname("h2");
  svc.set_cluster_affinity(Svc::AFFINITY_WEAK);
  svc.set_environments({{"prod", {{"K", {"a", "b"}}}}});
  // With an explicit id the key stays "platform-1.0". The deployment's owner is stamped with the
  // current user, not the service owner "me", as the golden text shows.
  Dep* d = svc.insert_deployment("platform-1.0", Dep::TYPE_PLATFORM, "1.0");
  d->path("/opt/svc").scale(3).env({"E=1"}).args({"--x"});
  Reg reg;
  reg.host("h1").port(8080).location("l").user("u");
  // Inserting through the deployment's own list fills the ready state seen in the golden "uris"
  // entry, which is keyed by the registration id.
  d->registrations().insert(reg);
  return svc;
}

TEST(DirectoryRecords, ServiceJsonIsGoldenAndReadsBackToTheSameText) {
  const Svc svc = sample_service();
  const std::string user = current_user();
  const std::string golden =
      "{\"cluster-affinity\":\"weak\",\"deployer\":\"manual\",\"deployments\":{\"platform-1.0\":{"
      "\"args\":[\"--x\"],\"env\":[\"E=1\"],\"owner\":\"" +
      user +
      "\",\"path\":\"/opt/svc\",\"polling-timeout\":0,\"scale\":3,\"service\":\"svc\","
      "\"type\":\"platform\",\"uris\":{\"h1:8080\":{\"cluster\":\"\",\"host\":\"h1\","
      "\"location\":\"l\",\"pid\":0,\"port\":8080,\"state\":\"ready\",\"uri\":\"\",\"user\":\"u\","
      "\"zone\":\"\"}},\"version\":\"1.0\"}},\"environments\":{\"prod\":{\"K\":[\"a\",\"b\"]}},"
      "\"hostnames\":[\"h1\",\"h2\"],\"name\":\"svc\",\"notify\":\"\",\"owner\":\"me\","
      "\"pool\":\"\",\"source\":\"\"}";
  // Deployments are written under their ids, and each one also carries its service name and
  // registrations ("uris").
  EXPECT_EQ(json_of_record(svc), golden);

  // The constructor name "other" is replaced by the "name" key, so the read-back text matches the
  // golden text exactly.
  Svc back("other");
  ASSERT_EQ(read_into(golden, &back), "");
  EXPECT_EQ(json_of_record(back), golden);
  // Reading a service does not mark it dirty.
  EXPECT_FALSE(back.dirty());
  const Dep* d = back.find_deployment("platform-1.0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id(), "platform-1.0");  // the entry's key, not a member
  EXPECT_EQ(d->registrations().get().at(0).id(), "h1:8080");

  // Copies carry their own bindings and flags.
  Svc copy = svc;
  // Changing the copy's pool leaves the original's text equal to the golden text, so the two share
  // no written state.
  copy.set_pool("p");
  EXPECT_EQ(json_of_record(svc), golden);
  EXPECT_NE(json_of_record(copy), golden);
  EXPECT_TRUE(copy.dirty());
  EXPECT_TRUE(copy.deployments_dirty());
}

// Unknown keys are skipped whatever they nest, an explicit null clears a list member, and a member
// whose key is absent keeps its current value.
TEST(DirectoryRecords, ReadingSkipsUnknownKeysAndKeepsAbsentMembers) {
  Svc svc = sample_service();
  ASSERT_EQ(
      read_into("{\"owner\":\"you\",\"extra\":{\"deep\":[1,{\"x\":null}]},\"hostnames\":null}",
                &svc),
      "");
  EXPECT_EQ(svc.owner(), "you");
  EXPECT_TRUE(svc.hostnames().empty());
  EXPECT_NE(svc.find_deployment("platform-1.0"), nullptr);  // "deployments" absent: kept
  // null for "deployments" removes every deployment. get_deployment_ids then clears its output
  // vector before filling it, so "stale" disappears.
  ASSERT_EQ(read_into("{\"deployments\":null}", &svc), "");
  std::vector<std::string> ids{"stale"};
  svc.get_deployment_ids(&ids);
  EXPECT_TRUE(ids.empty());
}

// insert_deployment builds the id "<type text>-<version>", sets version and service, sets the
// owner to the current user rather than the service owner, and marks both the deployment and the
// service's deployments dirty.
TEST(DirectoryRecords, StampingDeploymentsMakesIdsVersionsAndFlags) {
  Svc svc("svc");
  svc.set_owner("someone");
  Dep* platform = svc.insert_deployment(Dep::TYPE_PLATFORM, "1.0");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->id(), "platform-1.0");
  EXPECT_EQ(platform->version(), "1.0");
  EXPECT_EQ(platform->service(), "svc");
  EXPECT_EQ(platform->owner(), current_user());
  EXPECT_TRUE(platform->dirty());
  EXPECT_TRUE(svc.deployments_dirty());

  platform->path("/p").scale(2);
  // Inserting under an existing id returns the same object and updates only type and version on
  // it.
  Dep* again = svc.insert_deployment("platform-1.0", Dep::TYPE_ONLINE, "2.0");
  EXPECT_EQ(again, platform);
  EXPECT_EQ(again->type(), Dep::TYPE_ONLINE);
  EXPECT_EQ(again->version(), "2.0");
  EXPECT_EQ(again->path(), "/p");  // what stamping does not set stays
  EXPECT_EQ(again->scale(), 2u);

  // With no version, or an empty id and version, the id becomes "manual-" plus 32 lowercase hex
  // characters, and that hex part is also used as the version.
  const Dep* generated = svc.insert_deployment(Dep::TYPE_MANUAL);
  const Dep* other = svc.insert_deployment("", Dep::TYPE_MANUAL, "");
  for (const Dep* d : {generated, other}) {
    ASSERT_NE(d, nullptr);
    // 7 is the length of "manual-"; the check expects exactly 32 characters after it.
    ASSERT_EQ(d->id().size(), 7u + 32u) << d->id();
    EXPECT_EQ(d->id().compare(0, 7, "manual-"), 0);
    EXPECT_EQ(d->id().find_first_not_of("0123456789abcdef", 7), std::string::npos) << d->id();
    EXPECT_EQ(d->version(), d->id().substr(7));
  }
  EXPECT_NE(generated->id(), other->id());
  std::vector<std::string> ids;
  // Ids come back sorted: the two manual ids and "platform-1.0".
  svc.get_deployment_ids(&ids);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  Svc fresh("f");
  const Svc& as_const = fresh;
  // The const lookup leaves the deployments flag clear, but the non-const lookup sets it even when
  // nothing is found.
  EXPECT_EQ(as_const.find_deployment("none"), nullptr);
  EXPECT_FALSE(fresh.deployments_dirty());
  EXPECT_EQ(fresh.find_deployment("none"), nullptr);
  EXPECT_TRUE(fresh.deployments_dirty());
}

// Without an explicit id, the id is a hex digest of the contents. one and two share it, so the
// digest covers service and deployment texts joined with no separator ("ab"+"c" versus "a"+"bc").
TEST(DirectoryRecords, VersionSetIdIsTheDigestOfItsContents) {
  EXPECT_EQ(vorn::QrvaVersionSet("").id(), "d41d8cd98f00b204e9800998ecf8427e");
  vorn::QrvaVersionSet one("");
  one.set_deployment("ab", "c");
  vorn::QrvaVersionSet two("");
  two.set_deployment("a", "bc");
  EXPECT_EQ(one.id(), two.id());
  EXPECT_EQ(one.id(), "900150983cd24fb0d6963f7d28e17f72");

  // An explicit id is returned only until the contents change; the first set_deployment replaces
  // it with the digest.
  vorn::QrvaVersionSet set("explicit");
  EXPECT_EQ(set.id(), "explicit");
  set.set_deployment("svc-b", "dep-2");
  set.set_deployment("svc-a", "dep-1");
  EXPECT_EQ(set.id(), "10e2481cb5a381352679b8004d1b7eaa");
  // Apps are written sorted by service name, whatever order they were inserted in.
  EXPECT_EQ(json_of_record(set),
            "{\"apps\":{\"svc-a\":{\"deployment-id\":\"dep-1\"},"
            "\"svc-b\":{\"deployment-id\":\"dep-2\"}}}");
  ASSERT_NE(set.get_deployment("svc-a"), nullptr);
  EXPECT_EQ(*set.get_deployment("svc-a"), "dep-1");
  EXPECT_EQ(set.get_deployment("svc-c"), nullptr);

  // Reading leaves a cached id alone; append empties it.
  ASSERT_EQ(read_into("{\"apps\":{\"x\":{\"deployment-id\":\"y\"}}}", &set), "");
  EXPECT_EQ(set.id(), "10e2481cb5a381352679b8004d1b7eaa");
  vorn::QrvaVersionSet more("m");
  more.set_deployment("svc-a", "dep-9");
  // append adds more's svc-a entry next to x and recomputes the id, so the cached digest changes.
  set.append(more);
  std::vector<std::string> names;
  set.services(&names);
  EXPECT_EQ(names, (Texts{"svc-a", "x"}));
  EXPECT_EQ(*set.get_deployment("svc-a"), "dep-9");
  EXPECT_NE(set.id(), "10e2481cb5a381352679b8004d1b7eaa");
  // An id set explicitly holds until the contents change again.
  set.id("pinned");
  EXPECT_EQ(set.id(), "pinned");
}

TEST(DirectoryRecords, LabelsStackVersionSets) {
  // time() reads the kernel's coarse clock, which may lag the precise one
  // the stamp comes from by a tick: both bounds read the precise clock.
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  // The creation stamp is taken at construction, so it must fall between these two clock readings.
  const time_t before = now();
  vorn::QrvaLabel label("lbl");
  EXPECT_GE(label.created(), before);
  EXPECT_LE(label.created(), now());
  EXPECT_FALSE(label.dirty());
  // Sets keep insertion order, and version_set() reports the first one.
  label.add_version_set("a");
  label.add_version_set("b");
  EXPECT_EQ(label.get_version_sets(), (Texts{"a", "b"}));
  EXPECT_EQ(label.version_set(), "a");

  vorn::QrvaLabel same("s");
  same.add_version_set("a");
  // Copying keeps the dirty flag that add_version_set set on same.
  vorn::QrvaLabel clean = same;  // copies carry the flag
  EXPECT_TRUE(clean.dirty());

  // Removing the first entry moves version_set() to the next one, and it becomes "" once none are
  // left.
  label.remove_version_set("a");
  EXPECT_EQ(label.get_version_sets(), (Texts{"b"}));
  EXPECT_EQ(label.version_set(), "b");
  label.remove_version_set("b");
  EXPECT_TRUE(label.get_version_sets().empty());
  EXPECT_EQ(label.version_set(), "");

  // No change at all for a repeated add or a remove of an absent entry.
  vorn::QrvaLabel quiet("q");
  // Reading leaves the label clean, and version-set is taken as given ("z") even though it is not
  // in the list.
  ASSERT_EQ(read_into("{\"version-sets\":[\"a\"],\"version-set\":\"z\"}", &quiet), "");
  EXPECT_FALSE(quiet.dirty());
  quiet.add_version_set("a");
  quiet.remove_version_set("z");
  EXPECT_FALSE(quiet.dirty());
  EXPECT_EQ(quiet.version_set(), "z");

  // clear empties parent and the sets but keeps the label name and the creation stamp.
  label.parent("up").add_version_set("c");
  const int64_t created = label.created();
  label.clear();
  EXPECT_EQ(label.label(), "lbl");
  EXPECT_EQ(label.created(), created);
  EXPECT_EQ(label.parent(), "");
  EXPECT_TRUE(label.get_version_sets().empty());

  vorn::QrvaLabel written("w");
  // created is accepted as a string of digits and written back as a number.
  ASSERT_EQ(read_into("{\"created\":\"1700000000\",\"parent\":\"p\"}", &written), "");
  // Adding to a label with no sets makes the new one its version-set.
  written.add_version_set("vs-1");
  EXPECT_EQ(json_of_record(written),
            "{\"created\":1700000000,\"parent\":\"p\",\"version-set\":\"vs-1\","
            "\"version-sets\":[\"vs-1\"]}");
}

// The host comes from the constructor and is never written. Pools are read from the "pool" key and
// valid paths from "path", and the unknown "other" key is skipped.
TEST(DirectoryRecords, MachinesReadTheirSingularListKeys) {
  vorn::QrvaMachine m("host1");
  ASSERT_EQ(read_into("{\"cluster\":\"a\",\"pool\":[\"p1\",\"p2\"],\"path\":[\"/x\"],"
                      "\"zone\":\"z\",\"location\":\"ny\",\"other\":1}",
                      &m),
            "");
  EXPECT_EQ(m.host(), "host1");
  EXPECT_EQ(m.pools(), (Texts{"p1", "p2"}));
  EXPECT_EQ(m.valid_paths(), (Texts{"/x"}));
  EXPECT_EQ(json_of_record(m),
            "{\"cluster\":\"a\",\"location\":\"ny\",\"path\":[\"/x\"],\"pool\":[\"p1\",\"p2\"],"
            "\"zone\":\"z\"}");
}

class PlatformConfigFile : public ::testing::Test {
 protected:
  // Each call rewrites the same platform.json in the temporary directory and returns its path.
  std::string file(const std::string& json) { return m_dir.write("platform.json", json); }
  // Sets every member and adds "page" and "unbound", which are not written back.
  static std::string full() {
    return "{\"name\":\"app\",\"type\":\"server\",\"pool\":\"p\",\"owners\":{\"admin_email\":"
           "\"a@x\",\"notify_email\":\"n@x\",\"page\":\"555\"},\"deployer\":\"WEBDEPLOY\","
           "\"source\":\"git://s\",\"dependencies\":{\"front-end-services\":[\"fe\"],"
           "\"back-end-services\":[\"be1\",\"be2\"]},\"environments\":{\"prod\":{\"K\":[\"v\"]}},"
           "\"cluster-affinity\":\"strong\",\"unbound\":[1,2]}";
  }
  qrvqd_test::TempDir m_dir{"platform"};
  qrvqd_test::LogLines m_log;
};

TEST_F(PlatformConfigFile, AGoodFileReplacesEveryMember) {
  vorn::QrvaPlatformConfig cfg;
  // 0 means success. The deployer text is matched ignoring case but written in lowercase.
  ASSERT_EQ(cfg.read_from_file(file(full())), 0);
  EXPECT_EQ(cfg.name(), "app");
  EXPECT_EQ(cfg.type(), "server");
  EXPECT_EQ(cfg.admin_email(), "a@x");
  EXPECT_EQ(cfg.notify_email(), "n@x");
  EXPECT_EQ(cfg.deployer(), Svc::DEPLOYER_WEBDEPLOY);
  EXPECT_EQ(cfg.cluster_affinity(), Svc::AFFINITY_STRONG);
  EXPECT_EQ(cfg.fe_dependencies(), (Texts{"fe"}));
  EXPECT_EQ(cfg.be_dependencies(), (Texts{"be1", "be2"}));
  EXPECT_EQ(
      json_of_record(cfg),
      "{\"cluster-affinity\":\"strong\",\"dependencies\":{\"back-end-services\":[\"be1\","
      "\"be2\"],\"front-end-services\":[\"fe\"]},\"deployer\":\"webdeploy\","
      "\"environments\":{\"prod\":{\"K\":[\"v\"]}},\"name\":\"app\",\"owners\":{"
      "\"admin_email\":\"a@x\",\"notify_email\":\"n@x\"},\"pool\":\"p\",\"source\":\"git://s\","
      "\"type\":\"server\"}");

  // Trailing text after the object is ignored. Each member absent from the file goes back to its
  // default, and an unknown deployer reads as manual.
  ASSERT_EQ(cfg.read_from_file(file("{\"deployer\":\"nonsense\"}  trailing garbage")), 0);
  EXPECT_EQ(json_of_record(cfg), json_of_record(vorn::QrvaPlatformConfig()));

  // A top-level null makes string members "null", the deployer manual and collections empty, and
  // it logs nothing.
  ASSERT_EQ(cfg.read_from_file(file("null")), 0);
  EXPECT_EQ(cfg.name(), "null");
  EXPECT_EQ(cfg.admin_email(), "null");
  EXPECT_EQ(cfg.deployer(), Svc::DEPLOYER_MANUAL);
  EXPECT_TRUE(cfg.environments().empty());
  EXPECT_TRUE(cfg.fe_dependencies().empty());
  EXPECT_EQ(m_log.texts(), Texts{});
}

TEST_F(PlatformConfigFile, AFileThatCannotBeReadChangesNothing) {
  vorn::QrvaPlatformConfig cfg;
  ASSERT_EQ(cfg.read_from_file(file(full())), 0);
  const std::string before = json_of_record(cfg);
  const std::string missing = (m_dir.path() / "missing.json").string();
  // A file that cannot be opened returns 2 and logs the path.
  EXPECT_EQ(cfg.read_from_file(missing), 2);
  EXPECT_EQ(m_log.texts(), (Texts{"unable to open platform config: " + missing}));

  struct Case {
    const char* json;
  };
  // Cases: input cut off mid-object, an array at the top level, owners given as an array, an empty
  // file, and a missing comma.
  const Case cases[] = {{"{\"name\":\"x\",\"pool\":"},
                        {"[1]"},
                        {"{\"owners\":[]}"},
                        {""},
                        {"{\"name\":\"x\" \"pool\":\"y\"}"}};
  for (const Case& c : cases) {
    const std::string path = file(c.json);
    // Parse failures return -1 and leave the configuration exactly as before.
    EXPECT_EQ(cfg.read_from_file(path), -1) << c.json;
    EXPECT_EQ(json_of_record(cfg), before) << c.json;
    const Texts lines = m_log.texts();
    // Expecting one line per case means texts() must yield only the lines logged since its
    // previous call, which leaves out the earlier open failure.
    ASSERT_EQ(lines.size(), 1u) << c.json;
    EXPECT_EQ(lines[0].compare(0, path.size() + 3, path + " - "), 0) << lines[0];
  }
}

// == compares pool, owner against admin_email, notify against notify_email, source, deployer,
// affinity and environments. The service name and hostnames are ignored.
TEST_F(PlatformConfigFile, ComparesWithTheDirectoryRecord) {
  vorn::QrvaPlatformConfig cfg;
  ASSERT_EQ(cfg.read_from_file(file(full())), 0);
  auto matching = []() {
    Svc s("different-name");
    s.set_pool("p");
    s.set_owner("a@x");
    s.set_notify("n@x");
    s.set_source_location("git://s");
    s.set_deployer(Svc::DEPLOYER_WEBDEPLOY);
    s.set_cluster_affinity(Svc::AFFINITY_STRONG);
    s.set_environments({{"prod", {{"K", {"v"}}}}});
    s.add_hostname("ignored");
    return s;
  };
  EXPECT_TRUE(cfg == matching());
  struct Case {
    const char* what;
    // A plain function pointer works because each lambda below captures nothing.
    void (*change)(Svc*);
  };
  const Case cases[] = {
      {"pool", [](Svc* s) { s->set_pool("q"); }},
      {"owner", [](Svc* s) { s->set_owner("b@x"); }},
      {"notify", [](Svc* s) { s->set_notify(""); }},
      {"source", [](Svc* s) { s->set_source_location("git://t"); }},
      {"deployer", [](Svc* s) { s->set_deployer(Svc::DEPLOYER_ONLINE); }},
      {"affinity", [](Svc* s) { s->set_cluster_affinity(Svc::AFFINITY_WEAK); }},
      {"extra key",
       [](Svc* s) {
         // Environments must match exactly: an extra key with no values, an extra value or a
         // different environment name each break equality.
         s->set_environments({{"prod", {{"K", {"v"}}, {"L", {}}}}});
       }},
      {"value order",
       [](Svc* s) {
         s->set_environments({{"prod", {{"K", {"v", "w"}}}}});
       }},
      {"env name",
       [](Svc* s) {
         s->set_environments({{"dev", {{"K", {"v"}}}}});
       }},
  };
  for (const Case& c : cases) {
    Svc s = matching();
    c.change(&s);
    EXPECT_FALSE(cfg == s) << c.what;
  }
  vorn::QrvaPlatformConfig empty;
  // A default config equals a freshly named service.
  EXPECT_TRUE(empty == Svc("x"));
}

}  // namespace
