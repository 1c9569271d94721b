// The example programs as an application runs them: child processes against
// the feed simulator, judged by their exit codes and what they print.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "e2e_support.h"

#ifdef QRVQD_EXAMPLES_DIR

namespace {

const char* const TOPIC = "1|EQ|US|ABC|";

class Examples : public ::testing::Test {
 protected:
  Examples() : m_sim({"--tick-ms", "20"}), m_dir(m_sim) {}

  std::vector<std::string> command(const char* example, std::vector<std::string> extra) {
    std::vector<std::string> args = {std::string(QRVQD_EXAMPLES_DIR) + "/" + example,
                                     "--auth",
                                     m_sim.info("auth"),
                                     "--user",
                                     m_sim.info("user"),
                                     "--serial",
                                     m_sim.info("serial"),
                                     "--key-id",
                                     m_sim.info("key_id"),
                                     "--key-file",
                                     m_dir.path() + "/key",
                                     "--counter",
                                     m_sim.info("counter"),
                                     "--otp-dir",
                                     m_dir.path() + "/otp",
                                     "--topic",
                                     TOPIC};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The decimal number right after the first `prefix` that has one and is
  // followed by `suffix`; -1 when there is none.
  static long number_between(const std::string& text, const std::string& prefix,
                             const std::string& suffix) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end == at + prefix.size() || text.compare(end, suffix.size(), suffix) != 0) continue;
      return std::stol(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return -1;
  }

  // How many times `pattern` occurs in `text`.
  static size_t occurrences(const std::string& text, const std::string& pattern) {
    size_t n = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
      ++n;
    return n;
  }

  // The recovery messages the simulator still holds back under its pace
  // ("paced" in its stats); -1 when its stats cannot be read.
  long paced() {
    rapidjson::Document stats;
    const std::string line = m_sim.output_of("stats");
    if (stats.Parse(line.c_str()).HasParseError() || !stats.IsObject() ||
        !stats.HasMember("paced") || !stats["paced"].IsInt64())
      return -1;
    return static_cast<long>(stats["paced"].GetInt64());
  }

  testpeer::FeedSimulator m_sim;
  e2e::Workspace m_dir;
};

TEST_F(Examples, SubscribePrintReportsTheMessagesItPrinted) {
  const e2e::ChildResult loud = e2e::run_child(command("subscribe_print", {"--seconds", "2"}), 120);
  ASSERT_EQ(0, loud.exit_code) << loud.output;
  const long reported = number_between(loud.output, "summary: ", " messages in");
  // 2 s of 20 ms ticks, plus the snapshot; every message printed under its topic.
  EXPECT_GT(reported, 20) << loud.output;
  EXPECT_EQ(static_cast<size_t>(reported), occurrences(loud.output, std::string(TOPIC) + "\n"))
      << loud.output;

  const e2e::ChildResult quiet =
      e2e::run_child(command("subscribe_print", {"--seconds", "1", "--quiet"}), 120);
  ASSERT_EQ(0, quiet.exit_code) << quiet.output;
  EXPECT_EQ(0u, occurrences(quiet.output, std::string(TOPIC) + "\n")) << quiet.output;
  EXPECT_GT(number_between(quiet.output, "summary: ", " messages in"), 0) << quiet.output;
}

TEST_F(Examples, PollLoopDispatchesFromItsOwnPoll) {
  const e2e::ChildResult run = e2e::run_child(command("poll_loop", {"--seconds", "2"}), 120);
  ASSERT_EQ(0, run.exit_code) << run.output;
  const long count = number_between(run.output, "\n", " messages\n");
  EXPECT_GT(count, 20) << run.output;
  EXPECT_EQ(static_cast<size_t>(count), occurrences(run.output, std::string(TOPIC) + "\n"))
      << run.output;
}

TEST_F(Examples, RecoverRangeGetsTheWholeRangeAndItsCompletion) {
  const e2e::ChildResult run = e2e::run_child(command("recover_range", {"--minutes", "1"}), 120);
  ASSERT_EQ(0, run.exit_code) << run.output;
  // The simulator replays at most five messages of a range.
  EXPECT_NE(std::string::npos,
            run.output.find(std::string("recovery of ") + TOPIC + " complete: 5 messages"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("\n5 messages dispatched\n")) << run.output;
  EXPECT_EQ(5u, occurrences(run.output, std::string(TOPIC) + "\n")) << run.output;
}

// A range that the connection's end cuts short (the service ends the
// session, or stops answering heartbeats) completes with that error behind
// the messages that came: the example names it on one line, as it names a
// failed call, and ends with 1, never as a recovery that completed.
TEST_F(Examples, ARecoveryCutShortIsNamedAndExitsWithOne) {
  const std::string named = std::string("recovery of ") + TOPIC + " failed: 10 ";
  for (const char* cut : {"force_disconnect maintenance", "mute_heartbeats on"}) {
    SCOPED_TRACE(cut);
    // The range's first message leaves at once, the other four and the
    // completion a minute apart.
    ASSERT_TRUE(m_sim.command("recovery_pace 60000"));
    const std::vector<std::string> args = command("recover_range", {"--minutes", "1"});
    std::future<e2e::ChildResult> run =
        std::async(std::launch::async, [&args] { return e2e::run_child(args, 120); });
    // Under way once its first message has left; an example that ended
    // before that (a failed login) ends the wait too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    long waiting = -1;
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline && (waiting = paced()) != 5) {
    }
    if (waiting != 5) {
      ADD_FAILURE() << "the range never got under way: " << m_sim.output_of("stats");
      if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        ADD_FAILURE() << run.get().output;
      return;  // the child ends at its time limit, and the future waits for it
    }
    ASSERT_TRUE(m_sim.command(cut));
    const e2e::ChildResult cut_short = run.get();
    EXPECT_EQ(1, cut_short.exit_code) << cut_short.output;
    EXPECT_EQ(1u, occurrences(cut_short.output, named)) << cut_short.output;
    const size_t at = cut_short.output.find("\n" + named);
    ASSERT_NE(std::string::npos, at) << cut_short.output;
    const std::string line =
        cut_short.output.substr(at + 1, cut_short.output.find('\n', at + 1) - at - 1);
    EXPECT_NE(std::string::npos, line.find("the connection closed")) << line;
    EXPECT_EQ(std::string::npos, cut_short.output.find(" complete: ")) << cut_short.output;

    // What is left of the range leaves now, for a session that is gone.
    ASSERT_TRUE(m_sim.command("mute_heartbeats off"));
    ASSERT_TRUE(m_sim.command("recovery_pace 0"));
    const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (paced() != 0 && std::chrono::steady_clock::now() < drained_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, paced());
  }
}

// Where the library cannot start, the consumer's constructor throws: here
// with no loopback address (a network namespace of the run's own, whose
// loopback device is down), over which the library's queues wake their
// readers. Each example names the exception on one line, as it names a
// failed call, and ends with 1, where the exception would abort it.
TEST_F(Examples, AConsumerThatCannotStartIsNamedAndExitsWithOne) {
  // With a user namespace where one may be made; a privileged process needs none.
  std::vector<std::string> unshare;
  for (const char* flags : {"-rn", "-n"}) {
    if (e2e::run_child({"/usr/bin/unshare", flags, "/bin/true"}, 60).exit_code == 0) {
      unshare = {"/usr/bin/unshare", flags};
      break;
    }
  }
  if (unshare.empty()) GTEST_SKIP() << "no network namespace can be made here";
  const char* const examples[] = {"subscribe_print", "poll_loop", "recover_range"};
  std::vector<std::vector<std::string>> lines;
  for (const char* example : examples) {
    lines.push_back(unshare);
    const std::vector<std::string> args = command(example, {});
    lines.back().insert(lines.back().end(), args.begin(), args.end());
  }
  const std::vector<e2e::ChildResult> runs = e2e::run_children(lines, 120);
  const std::string named =
      "QDConsumer failed: RecoveryChannel1: Set-up of RecoveryChannel1 failed: Unable to create "
      "recovery notify queue\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(examples[i]);
    const std::string& output = runs[i].output;
    EXPECT_EQ(1, runs[i].exit_code) << output;
    EXPECT_EQ(1u, occurrences(output, "QDConsumer failed: ")) << output;
    const size_t at = output.find(named);
    EXPECT_TRUE(at == 0 || (at != std::string::npos && output[at - 1] == '\n')) << output;
  }
}

// An option an example needs and was not given is named on one line, the
// whole of what it prints: the command line is checked before the library
// is started, which logs a line of its own where the example sets no logging
// callback.
TEST_F(Examples, AMissingOptionOrARefusedLoginFailsTheExample) {
  const struct {
    const char* example;
    const char* left_out;
  } cases[] = {
      {"subscribe_print", "--topic"}, {"poll_loop", "--topic"},       {"recover_range", "--topic"},
      {"poll_loop", "--auth"},        {"recover_range", "--otp-dir"},
  };
  std::vector<std::vector<std::string>> lines;
  for (const auto& c : cases) {
    std::vector<std::string> args = command(c.example, {});
    const auto at = std::find(args.begin(), args.end(), c.left_out);
    args.erase(at, at + 2);  // the option and its value
    lines.push_back(args);
  }
  const std::vector<e2e::ChildResult> runs = e2e::run_children(lines, 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.example) + " without " + c.left_out);
    const e2e::ChildResult& missing = runs[static_cast<size_t>(&c - cases)];
    EXPECT_EQ(1, missing.exit_code) << missing.output;
    EXPECT_EQ(std::string("missing ") + c.left_out + "\n", missing.output);
  }

  ASSERT_TRUE(m_sim.command("refuse_logins on"));
  const e2e::ChildResult refused = e2e::run_child(command("poll_loop", {"--seconds", "1"}), 120);
  EXPECT_EQ(1, refused.exit_code) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("authenticate failed")) << refused.output;
}

// A number an example cannot hold or use, or none given where one is needed,
// is refused with the range it takes and exit code 2, before it logs in,
// instead of being wrapped or cut to another number (4294967297 ms would
// become 1 ms), taken as 1, or handed to the library (which would log in with
// counter 0 for a counter it cannot read); a decimal with leading zeros is the
// number it reads as.
TEST_F(Examples, ANumberOutsideItsRangeIsRefused) {
  const char* const notify_range = "--notify-ms takes a whole number from 0 to 2147483647\n";
  const char* const seconds_range = "--seconds takes a whole number from 0 to 9223372036\n";
  // subscribe_print would unsubscribe before anything arrived.
  const char* const print_seconds_range = "--seconds takes a whole number from 1 to 9223372036\n";
  const char* const minutes_range = "--minutes takes a whole number from 0 to 153722867280912930\n";
  const char* const counter_range =
      "--counter takes a whole number from -9223372036854775808 to 9223372036854775807\n";
  struct Case {
    const char* example;
    std::vector<std::string> extra;
    const char* refusal;
  } cases[] = {
      {"subscribe_print", {"--seconds", "1", "--notify-ms", "99999999999"}, notify_range},
      {"subscribe_print", {"--seconds", "1", "--notify-ms", "4294967297"}, notify_range},
      {"subscribe_print", {"--seconds", "1", "--notify-ms", "2147483648"}, notify_range},
      {"subscribe_print", {"--seconds", "1", "--notify-ms", "-1"}, notify_range},
      {"subscribe_print", {"--seconds", "1", "--notify-ms", "1x"}, notify_range},
      {"subscribe_print", {"--seconds", "99999999999999999999"}, print_seconds_range},
      {"subscribe_print", {"--seconds", "9223372037"}, print_seconds_range},
      {"subscribe_print", {"--seconds", "0"}, print_seconds_range},
      {"subscribe_print", {"--seconds", "000"}, print_seconds_range},
      {"poll_loop", {"--seconds", "99999999999999999999"}, seconds_range},
      {"poll_loop", {"--seconds", "9223372037"}, seconds_range},
      {"recover_range", {"--minutes", "153722867280912931"}, minutes_range},
      {"recover_range", {"--minutes", "-1"}, minutes_range},
      // A counter is what a signed 64-bit integer holds, written as the
      // library reads it: an optional sign and digits, nothing else. Given
      // last, it replaces the one command() puts first.
      {"poll_loop", {"--counter", "abc"}, counter_range},
      {"poll_loop", {"--counter", "1.5"}, counter_range},
      {"poll_loop", {"--counter", "12x"}, counter_range},
      {"poll_loop", {"--counter", " 1"}, counter_range},
      {"poll_loop", {"--counter", "+-1"}, counter_range},
      {"poll_loop", {"--counter", "-"}, counter_range},
      {"recover_range", {"--counter", "9223372036854775808"}, counter_range},
      {"subscribe_print", {"--counter", "-9223372036854775809"}, counter_range},
      {"poll_loop", {"--counter", ""}, counter_range},
      // The option last, or followed by another, with no value of its own.
      {"subscribe_print", {"--seconds", "1", "--notify-ms"}, notify_range},
      {"subscribe_print", {"--seconds", "--quiet"}, print_seconds_range},
      {"poll_loop", {"--seconds"}, seconds_range},
      {"recover_range", {"--minutes"}, minutes_range},
      {"poll_loop", {"--counter"}, counter_range},
      {"poll_loop", {"--counter", "--force-input"}, counter_range},
  };
  // Each refusal comes before the example logs in: they run side by side.
  std::vector<std::vector<std::string>> lines;
  for (const Case& c : cases) lines.push_back(command(c.example, c.extra));
  const std::vector<e2e::ChildResult> runs = e2e::run_children(lines, 120);
  for (const Case& c : cases) {
    std::string shown = c.example;
    for (const auto& a : c.extra) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    const e2e::ChildResult& run = runs[static_cast<size_t>(&c - cases)];
    EXPECT_EQ(2, run.exit_code) << run.output;
    EXPECT_EQ(std::string(c.refusal), run.output);
  }

  // The largest limit is taken as it stands, and leading zeros are decimal.
  const e2e::ChildResult largest = e2e::run_child(
      command("subscribe_print", {"--seconds", "1", "--quiet", "--notify-ms", "2147483647"}), 120);
  EXPECT_NE(std::string::npos, largest.output.find("; notify limit 2147483647 ms;"))
      << largest.output;
  const e2e::ChildResult zeros = e2e::run_child(
      command("subscribe_print",
              {"--seconds", "0001", "--quiet", "--notify-ms", "000000000000000000000009"}),
      120);
  EXPECT_NE(std::string::npos, zeros.output.find("; notify limit 9 ms;")) << zeros.output;
  EXPECT_GE(number_between(zeros.output, " messages in ", "."), 1) << zeros.output;
}

// A counter the library takes is passed on as written: a negative one
// reaches the service (which expects another and refuses the log-in), and a
// sign or leading zeros stand for the counter they read as.
TEST_F(Examples, ACounterWithASignOrLeadingZerosIsTheNumberItReadsAs) {
  const std::vector<std::string> forced = {"--seconds", "0", "--force-input"};
  std::vector<std::string> negative = forced;
  negative.insert(negative.end(), {"--counter", "-1"});
  const e2e::ChildResult refused = e2e::run_child(command("poll_loop", negative), 120);
  EXPECT_EQ(1, refused.exit_code) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("authenticate failed")) << refused.output;
  EXPECT_EQ(std::string::npos, refused.output.find("is not a valid counter value"))
      << refused.output;

  // The service refused every password above: the counter it announced is
  // still the next it takes. The counter file the run above left is
  // replaced, as --force-input says: nothing to tell about it.
  std::vector<std::string> signed_zeros = forced;
  signed_zeros.insert(signed_zeros.end(), {"--counter", "+000" + m_sim.info("counter")});
  const e2e::ChildResult taken = e2e::run_child(command("poll_loop", signed_zeros), 120);
  EXPECT_EQ(0, taken.exit_code) << taken.output;
  EXPECT_EQ(std::string::npos, taken.output.find("is not a valid counter value")) << taken.output;
  EXPECT_EQ(std::string::npos, taken.output.find(" is there: its key and counter are used"))
      << taken.output;
}

// A word the example does not take (an option it has not, a stray word, a
// value for a flag, a value that is itself an option) is named on one line
// and ends it with exit code 2 before it logs in, however complete the rest
// of the command line: never a run with something other than what was asked.
TEST_F(Examples, AWordItDoesNotTakeIsNamedAndExitsWithTwo) {
  struct Case {
    const char* example;
    std::vector<std::string> extra;
    const char* refusal;
  } cases[] = {
      {"subscribe_print", {"--secnds", "1"}, "unknown option --secnds (try --help)\n"},
      {"poll_loop", {"--seconds", "0", "stray"}, "unexpected argument stray (try --help)\n"},
      {"recover_range", {"--seconds", "1"}, "unknown option --seconds (try --help)\n"},
      {"poll_loop", {"--quiet"}, "unknown option --quiet (try --help)\n"},
      {"subscribe_print", {"--quiet=1"}, "unknown option --quiet=1 (try --help)\n"},
      {"recover_range", {"-m", "1"}, "unknown option -m (try --help)\n"},
      {"poll_loop",
       {"--force-input", "true"},
       "unexpected argument true: --force-input is a flag and takes no value (try --help)\n"},
      {"subscribe_print",
       {"--quiet", "0"},
       "unexpected argument 0: --quiet is a flag and takes no value (try --help)\n"},
      // The topic given last on the line again, without a value of its own.
      {"subscribe_print",
       {"--topic", "--quiet"},
       "--topic needs a value, not the option --quiet (try --help)\n"},
      {"recover_range", {"--topic"}, "--topic needs a value (try --help)\n"},
      {"poll_loop", {"--key-file", ""}, "--key-file needs a value (try --help)\n"},
  };
  // Each refusal comes before the example logs in: they run side by side.
  std::vector<std::vector<std::string>> lines;
  for (const Case& c : cases) lines.push_back(command(c.example, c.extra));
  const std::vector<e2e::ChildResult> runs = e2e::run_children(lines, 120);
  for (const Case& c : cases) {
    std::string shown = c.example;
    for (const auto& a : c.extra) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    const e2e::ChildResult& run = runs[static_cast<size_t>(&c - cases)];
    EXPECT_EQ(2, run.exit_code) << run.output;
    EXPECT_EQ(std::string(c.refusal), run.output);
  }
}

// --help (or -h) prints every option the example takes and its exit codes,
// and exits with 0: before any option it needs is looked for, and whatever
// precedes it that the example takes.
TEST_F(Examples, HelpListsTheOptionsAndExitsWithZero) {
  const char* const common[] = {"--auth HOST:PORT", "--user U",        "--serial S",
                                "--key-id ID",      "--key-file FILE", "--counter N",
                                "--otp-dir DIR",    "--topic T",       "--force-input"};
  struct Case {
    const char* example;
    std::vector<std::string> own;  // the options of the example alone
  } cases[] = {
      {"subscribe_print", {"--seconds N", "--quiet", "--notify-ms N"}},
      {"poll_loop", {"--seconds N"}},
      {"recover_range", {"--minutes N"}},
  };
  // Each prints its help before it does anything else: they run side by side.
  std::vector<std::vector<std::string>> lines;
  for (const Case& c : cases) {
    const std::string path = std::string(QRVQD_EXAMPLES_DIR) + "/" + c.example;
    lines.push_back({path, "--help"});
    lines.push_back({path, "-h"});
    lines.push_back(command(c.example, {"--help"}));
  }
  const std::vector<e2e::ChildResult> runs = e2e::run_children(lines, 60);
  for (const Case& c : cases) {
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = static_cast<size_t>(&c - cases) * 3 + i;
      SCOPED_TRACE(std::string(c.example) + " with " + std::to_string(lines[at].size()) + " words");
      const e2e::ChildResult& run = runs[at];
      EXPECT_EQ(0, run.exit_code) << run.output;
      EXPECT_EQ(0u, run.output.rfind(std::string("usage: ") + c.example + " ", 0)) << run.output;
      for (const char* option : common)
        EXPECT_NE(std::string::npos, run.output.find(std::string("\n  ") + option + " "))
            << option << "\n"
            << run.output;
      for (const std::string& option : c.own)
        EXPECT_NE(std::string::npos, run.output.find("\n  " + option + " ")) << option << "\n"
                                                                             << run.output;
      EXPECT_NE(std::string::npos, run.output.find("\nExit codes:\n  0  ")) << run.output;
      EXPECT_EQ(std::string::npos, run.output.find("missing --")) << run.output;
    }
  }
}

// A range whose start the service cannot stamp (nanoseconds since the epoch
// in 64 bits reach back to 1677-09-21) is refused by the service as other
// bad ranges are, and the example prints the refusal and ends with 1 at
// once, not after the 30 s it waits for a request or a completion; the
// service still serves the next recovery.
TEST_F(Examples, ARangeBeyondTheServicesTimeStampsIsRefusedAtOnce) {
  // A few minutes more than the fewest that reach beyond, so that the clock
  // moving on before the example reads it cannot bring the start back
  // within reach; and the most minutes the example takes.
  const long long earliest_stamp_s = -9223372036;  // INT64_MIN ns, rounded towards 0
  const long long fewest = (std::time(nullptr) - earliest_stamp_s) / 60 + 5;
  for (const std::string& minutes : {std::to_string(fewest), std::string("153722867280912930")}) {
    SCOPED_TRACE(minutes);
    const auto start = std::chrono::steady_clock::now();
    const e2e::ChildResult run =
        e2e::run_child(command("recover_range", {"--minutes", minutes}), 120);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, run.exit_code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("recover failed: 13 INVALID_RANGE: "))
        << run.output;
    EXPECT_LT(took, std::chrono::seconds(25)) << run.output;
  }
  const e2e::ChildResult next = e2e::run_child(command("recover_range", {"--minutes", "1"}), 120);
  EXPECT_EQ(0, next.exit_code) << next.output;
  EXPECT_NE(std::string::npos, next.output.find("\n5 messages dispatched\n")) << next.output;
}

// The counter file under --otp-dir moves on with every login, and a file
// that is there wins over --counter: run after run against one long-lived
// service, each login sends a password the service has not seen yet. Every
// run that finds the file says that its --counter is not used.
TEST_F(Examples, AnExampleRunsTenTimesInARowAgainstOneService) {
  const std::string not_used = "the counter file " + m_dir.path() + "/otp/" + m_sim.info("key_id") +
                               ".data is there: its key and counter are used, not --key-file's "
                               "and --counter's (--force-input replaces them)\n";
  for (int run = 1; run <= 10; ++run) {
    // A counter the file's replaces, the service's own from the second run on.
    const std::string counter = run == 1 ? m_sim.info("counter") : std::to_string(run);
    const e2e::ChildResult r =
        e2e::run_child(command("poll_loop", {"--seconds", "0", "--counter", counter}), 120);
    ASSERT_EQ(0, r.exit_code) << "run " << run << ":\n" << r.output;
    EXPECT_EQ(run == 1 ? 0u : 1u, occurrences(r.output, not_used)) << "run " << run << ":\n"
                                                                   << r.output;
  }
}

// A key file that is not there, or cannot be read, is named with the
// cause, and the example stops, also when a counter file from an earlier run
// would have made the key unnecessary.
TEST_F(Examples, AKeyFileThatCannotBeReadIsNamed) {
  struct Case {
    const char* what;
    bool directory;  // a directory in the key file's place
    const char* cause;
  } cases[] = {
      {"missing", false, "No such file or directory"},
      {"a directory", true, "Is a directory"},
  };
  const auto key_file = [this, &cases](const Case& c) {
    return m_dir.path() + "/bad-key-" + std::to_string(&c - cases);
  };
  for (const auto& c : cases) {
    if (c.directory) {
      ASSERT_EQ(0, mkdir(key_file(c).c_str(), 0700)) << key_file(c);
    }
  }
  for (const bool counter_file_there : {false, true}) {
    if (counter_file_there) {
      const e2e::ChildResult first = e2e::run_child(command("poll_loop", {"--seconds", "0"}), 120);
      ASSERT_EQ(0, first.exit_code) << first.output;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (counter_file_there ? ", counter file there" : ""));
      std::vector<std::string> args = command("poll_loop", {"--seconds", "0"});
      args[10] = key_file(c);  // the value of --key-file
      const e2e::ChildResult run = e2e::run_child(args, 120);
      EXPECT_EQ(1, run.exit_code) << run.output;
      // One line, before the library logs its own.
      EXPECT_EQ("cannot read --key-file " + key_file(c) + ": " + c.cause + "\n", run.output);
    }
  }
}

// A key given with --force-input replaces the counter file's; without it the
// file's key is used, and a refused login says so and names the file.
TEST_F(Examples, ARefusedLoginWithTheStoredKeyNamesTheCounterFile) {
  std::string wrong = m_sim.info("key");
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  std::vector<std::string> with_wrong_key = command("poll_loop", {"--seconds", "0"});
  const std::string wrong_key_file = m_dir.path() + "/wrong_key";
  std::ofstream(wrong_key_file) << wrong << '\n';
  with_wrong_key[10] = wrong_key_file;  // the value of --key-file
  with_wrong_key.push_back("--force-input");
  const e2e::ChildResult forced_wrong = e2e::run_child(with_wrong_key, 120);
  EXPECT_EQ(1, forced_wrong.exit_code) << forced_wrong.output;

  const e2e::ChildResult stored_wrong =
      e2e::run_child(command("poll_loop", {"--seconds", "0"}), 120);
  EXPECT_EQ(1, stored_wrong.exit_code) << stored_wrong.output;
  const std::string counter_file = m_dir.path() + "/otp/" + m_sim.info("key_id") + ".data";
  EXPECT_NE(std::string::npos, stored_wrong.output.find("authenticate failed"))
      << stored_wrong.output;
  EXPECT_NE(std::string::npos, stored_wrong.output.find(counter_file)) << stored_wrong.output;
  EXPECT_NE(std::string::npos, stored_wrong.output.find("force_input")) << stored_wrong.output;

  // The service accepted nothing above: the counter it announced still works.
  std::vector<std::string> forced_right = command("poll_loop", {"--seconds", "0"});
  forced_right.push_back("--force-input");
  const e2e::ChildResult fixed = e2e::run_child(forced_right, 120);
  EXPECT_EQ(0, fixed.exit_code) << fixed.output;
}

}  // namespace

#endif

namespace {

// scripts/demo refuses a wrong command line before it builds or starts
// anything, naming what is wrong and exiting with 2, so a typo never reaches
// bash's own errors or a silently different run.
TEST(DemoScript, AWrongArgumentIsNamedAndExitsWithTwo) {
  const std::string demo = std::string(QRVQD_TEST_COMMON_DIR) + "/../../scripts/demo";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--example"}, "demo: --example needs a value"},
      {{"--seconds"}, "demo: --seconds needs a value"},
      {{"--topic"}, "demo: --topic needs a value"},
      {{"--topic", ""}, "demo: --topic needs a value"},
      {{"--notify-ms"}, "demo: --notify-ms needs a value"},
      {{"--seconds", "2", "--example"}, "demo: --example needs a value"},
      {{"--notify-ms", "abc"}, "demo: --notify-ms takes a whole number"},
      {{"--notify-ms", "-1"}, "demo: --notify-ms takes a whole number"},
      {{"--notify-ms", ""}, "demo: --notify-ms takes a whole number"},
      {{"--seconds", "1.5"}, "demo: --seconds takes a whole number"},
      // Numbers the example would wrap or cut, refused with the range it takes.
      {{"--notify-ms", "99999999999"},
       "demo: --notify-ms takes a whole number from 0 to 2147483647"},
      {{"--notify-ms", "4294967297"},
       "demo: --notify-ms takes a whole number from 0 to 2147483647"},
      {{"--notify-ms", "2147483648"},
       "demo: --notify-ms takes a whole number from 0 to 2147483647"},
      {{"--seconds", "99999999999999999999"},
       "demo: --seconds takes a whole number from 1 to 9223372036"},
      {{"--seconds", "9223372037"}, "demo: --seconds takes a whole number from 1 to 9223372036"},
      {{"--seconds", "000000000000009223372037"},
       "demo: --seconds takes a whole number from 1 to 9223372036"},
      {{"--example", "poll_loop", "--seconds", "9223372037"},
       "demo: --seconds takes a whole number from 0 to 9223372036"},
      // subscribe_print, the default, would unsubscribe before anything arrived.
      {{"--seconds", "0"}, "demo: --seconds takes a whole number from 1 to 9223372036"},
      {{"--seconds", "00", "--example", "subscribe_print"},
       "demo: --seconds takes a whole number from 1 to 9223372036"},
      {{"--example", "nope"}, "demo: unknown example 'nope'"},
      {{"--nope"}, "demo: unknown argument --nope"},
      // An empty word, as an unset variable in quotes gives, named as one.
      {{"--seconds", "2", ""}, "demo: unexpected empty argument (try --help)\n"},
      // A value that is itself an option, taken for the value it stands in for.
      {{"--topic", "--quiet"}, "demo: --topic needs a value, not the option --quiet"},
      {{"--seconds", "--topic", "X"}, "demo: --seconds needs a value, not the option --topic"},
      {{"--example", "-h"}, "demo: --example needs a value, not the option -h"},
      // Options of subscribe_print's that another example would refuse, once
      // the simulator runs.
      {{"--example", "poll_loop", "--quiet"},
       "demo: --quiet is subscribe_print's option, not poll_loop's"},
      {{"--notify-ms", "1", "--example", "recover_range"},
       "demo: --notify-ms is subscribe_print's option, not recover_range's"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/bash", demo};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "'" + a + "' ";
    const e2e::ChildResult run = e2e::run_child(argv, 60);
    EXPECT_EQ(2, run.exit_code) << shown << run.output;
    EXPECT_EQ(0u, run.output.rfind(c.message, 0)) << shown << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("unbound variable")) << shown << run.output;
  }
}

}  // namespace
