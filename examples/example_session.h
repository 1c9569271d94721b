// What every example does before its own part: read the command line, then
// authenticate, connect and log in (fetching the field dictionary).
//
// Common options: --auth HOST:PORT --user U [--serial S] --key-id ID
//   --key-file FILE (the device key, read from a file so that it never shows
//   in the process list) --counter N --otp-dir DIR (where the one-time-password
//   login keeps its counter) --topic T [--force-input]; --help lists them with
//   the example's own.
//
// The counter file under --otp-dir is shared with every other program that
// logs in with the same key id, and the counter in it moves on with every
// login. A file that is there wins over --key-file and --counter, so an
// example can be run again and again, and beside the application, without
// replaying passwords the service has already seen; the example says so on a
// line of its own. --force-input makes the given key and counter replace the
// file's: only for a new key, or to re-synchronise a counter with the service.
//
// A command line is taken whole or not at all: an option the example does not
// have, a word that belongs to no option, or a value an option does not take
// is named on one line and the example exits with 2 before it does anything,
// so that a typo never becomes a run with other settings than the ones asked
// for.
#pragma once

#include <QDConsumer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace example {

// The values of a command line by option name, defaults included; a flag
// that is given maps to an empty value.
using Options = std::map<std::string, std::string>;

// One option an example takes.
struct Option {
  enum Kind {
    FLAG,    // takes no value: given, it is on
    TEXT,    // takes a value that is not empty
    NUMBER,  // takes a decimal whole number from `min` to `max`
    SIGNED,  // takes a decimal whole number, signed, that 64 bits hold
  };
  const char* name;  // as given, "--seconds"
  Kind kind;
  const char* value;           // the value's name in the usage, "N"; nullptr for a flag
  const char* help;            // what it does, for --help
  bool required;               // the example cannot log in without it
  unsigned long long max;      // NUMBER: the largest value taken
  const char* default_value;   // the value when not given; nullptr: none
  unsigned long long min = 0;  // NUMBER: the smallest value taken
};

// The longest --seconds: a run's elapsed time is a steady-clock duration
// (nanoseconds in 64 bits), and a longer one would wrap when compared with it.
constexpr unsigned long long kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
        .count();

inline const Option kCommonOptions[] = {
    {"--auth", Option::TEXT, "HOST:PORT", "the authentication endpoint", true, 0, nullptr},
    {"--user", Option::TEXT, "U", "the user name", true, 0, nullptr},
    {"--serial", Option::TEXT, "S", "the device serial", false, 0, nullptr},
    {"--key-id", Option::TEXT, "ID", "the id of the device key", true, 0, nullptr},
    {"--key-file", Option::TEXT, "FILE",
     "a file holding the device key (kept out of the process list)", true, 0, nullptr},
    {"--counter", Option::SIGNED, "N", "the one-time-password counter", true, 0, nullptr},
    {"--otp-dir", Option::TEXT, "DIR", "where the counter file (DIR/ID.data) is kept between runs",
     true, 0, nullptr},
    {"--topic", Option::TEXT, "T", "the topic, in upper case, as 1|EQ|US|ABC|", true, 0, nullptr},
    {"--force-input", Option::FLAG, nullptr, "the given key and counter replace the counter file's",
     false, 0, nullptr},
};

// What --help says about an example, and the options of its own.
struct Program {
  const char* name;
  const char* about;  // what it does, a sentence or two
  std::vector<Option> own;
  const char* exit_0;  // when it ends with 0
  const char* exit_1;  // when it ends with 1 (2 is the command line's)
};

inline const Option* find_option(const Program& program, const std::string& name) {
  for (const Option& option : kCommonOptions)
    if (name == option.name) return &option;
  for (const Option& option : program.own)
    if (name == option.name) return &option;
  return nullptr;
}

// Whether a word is an option's name rather than a value: a value that looks
// like one is far more likely a value left out than a topic or a path.
inline bool is_option_word(const std::string& word) {
  return word.compare(0, 2, "--") == 0 || word == "-h";
}

// `text` as a decimal whole number (leading zeros allowed) from 0 to `max`,
// where atoi and atol would quietly wrap it, cut it or read it as 0.
inline bool whole_number(const std::string& text, unsigned long long max,
                         unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value <= max;
}

// `text` as the library reads a counter: a decimal whole number with an
// optional sign, that a signed 64-bit integer holds. Any other text it would
// log as invalid and replace with 0.
inline bool signed_number(const std::string& text) {
  const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
    return false;
  errno = 0;
  std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The range a number option takes, as --help and a refusal name it.
inline std::string range(const Option& option) {
  if (option.kind == Option::SIGNED)
    return std::to_string(INT64_MIN) + " to " + std::to_string(INT64_MAX);
  return std::to_string(option.min) + " to " + std::to_string(option.max);
}

// The value of a NUMBER option that parse() took or defaulted.
inline unsigned long long number(const Options& opt, const std::string& name) {
  const auto given = opt.find(name);
  return given == opt.end() ? 0 : std::strtoull(given->second.c_str(), nullptr, 10);
}

inline void print_usage(std::ostream& out, const Program& program) {
  std::vector<const Option*> options;
  for (const Option& option : kCommonOptions) options.push_back(&option);
  for (const Option& option : program.own) options.push_back(&option);
  const auto shown = [](const Option& option) {
    return std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
  };
  const std::string help_option = "--help, -h";
  size_t width = help_option.size();
  std::string line = std::string("usage: ") + program.name;
  for (const Option* option : options) {
    width = std::max(width, shown(*option).size());
    if (!option->required) continue;
    if (line.size() + 1 + shown(*option).size() > 80) {
      out << line << '\n';
      line = "        ";
    }
    line += " " + shown(*option);
  }
  out << line << " [OPTION]...\n" << program.about << "\n\n";
  for (const Option* option : options) {
    out << "  " << shown(*option) << std::string(width + 2 - shown(*option).size(), ' ')
        << option->help;
    if (option->kind == Option::NUMBER || option->kind == Option::SIGNED) {
      out << " (" << range(*option);
      if (option->default_value) out << ", default " << option->default_value;
      out << ')';
    }
    if (option->required) out << ", required";
    out << '\n';
  }
  out << "  " << help_option << std::string(width + 2 - help_option.size(), ' ')
      << "print this text and exit\n\n"
      << "A flag takes no value: given, it is on; left out, it is off.\n"
      << "A number is a decimal whole number.\n\n"
      << "Exit codes:\n"
      << "  0  " << program.exit_0 << "\n"
      << "  1  " << program.exit_1 << "\n"
      << "  2  the command line has a word it does not take, named on one line\n";
}

// A line on standard error in one write: the library's log, on the same
// stream from its own thread, cannot then land in the middle of it.
inline void say(const std::string& line) { std::cerr << line + '\n'; }

// One line that names what the command line got wrong, and exit code 2.
[[noreturn]] inline void refuse(const std::string& what) {
  say(what + " (try --help)");
  std::exit(2);
}

// Where parse() keeps the device key read from --key-file: not an option's
// name, which starts with "--".
constexpr const char* kKey = "key";

// The command line read against the common options and the program's own.
// Words are read in order, as the demo reads its own: --help (or -h) prints
// the usage and exits with 0, whatever follows it; an option it does not
// have, a word that belongs to no option, or a value an option does not take
// ends the program with a line that names it and exit code 2. An option
// given twice takes its last value. Then an option it needs and was not
// given, or a key file that cannot be read, ends it with a line that names
// it and exit code 1: all of this before the program makes its consumer,
// whose first log line would otherwise come before that one line.
inline Options parse(int argc, char** argv, const Program& program) {
  Options values;
  for (const Option& option : kCommonOptions)
    if (option.default_value) values[option.name] = option.default_value;
  for (const Option& option : program.own)
    if (option.default_value) values[option.name] = option.default_value;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      print_usage(std::cout, program);
      std::exit(0);
    }
    const Option* option = find_option(program, word);
    if (option == nullptr) {
      if (word.size() > 1 && word[0] == '-') refuse("unknown option " + word);
      if (word.empty()) refuse("unexpected empty argument");
      // A value after a flag: "--quiet 0" must not be read as quiet.
      const Option* before = i > 1 ? find_option(program, argv[i - 1]) : nullptr;
      if (before != nullptr && before->kind == Option::FLAG)
        refuse("unexpected argument " + word + ": " + before->name +
               " is a flag and takes no value");
      refuse("unexpected argument " + word);
    }
    if (option->kind == Option::FLAG) {
      values[option->name] = "";
      continue;
    }
    const bool has_value = i + 1 < argc && !is_option_word(argv[i + 1]);
    const std::string value = has_value ? argv[++i] : "";
    unsigned long long number_value = 0;
    if ((option->kind == Option::NUMBER &&
         (!whole_number(value, option->max, number_value) || number_value < option->min)) ||
        (option->kind == Option::SIGNED && !signed_number(value))) {
      say(std::string(option->name) + " takes a whole number from " + range(*option));
      std::exit(2);
    }
    if (option->kind == Option::TEXT && value.empty()) {
      if (i + 1 < argc && !has_value)
        refuse(std::string(option->name) + " needs a value, not the option " + argv[i + 1]);
      refuse(std::string(option->name) + " needs a value");
    }
    values[option->name] = value;
  }
  for (const Option& option : kCommonOptions) {
    if (option.required && values[option.name].empty()) {
      say(std::string("missing ") + option.name);
      std::exit(1);
    }
  }
  std::ifstream key_file(values["--key-file"]);
  std::string key;
  if (key_file) key_file >> key;
  // A file that opens may still fail to read: a directory does.
  if (!key_file.is_open() || key_file.bad()) {
    const int cause = errno;
    say("cannot read --key-file " + values["--key-file"] + ": " + std::strerror(cause));
    std::exit(1);
  }
  values[kKey] = key;
  return values;
}

inline bool failed(const char* what, const Quorvel::Datafeed::Error& error) {
  if (error == Quorvel::Datafeed::Error::NoError) return false;
  say(std::string(what) + " failed: " + std::to_string(static_cast<int>(error.code())) + " " +
      error.description());
  return true;
}

// The consumer with `worker_count` workers. Its constructor throws where the
// library cannot start (on a host with no loopback address, say): named on
// one line as a failed call is, and exit code 1, where the exception would
// otherwise abort the program.
inline std::unique_ptr<Quorvel::Datafeed::QDConsumer> make_consumer(int worker_count) {
  try {
    return std::make_unique<Quorvel::Datafeed::QDConsumer>(0, worker_count);
  } catch (const std::exception& e) {
    say(std::string("QDConsumer failed: ") + e.what());
    std::exit(1);
  }
}

// With the options parse() took and checked.
inline bool log_in(Quorvel::Datafeed::QDConsumer& consumer, Options& opt) {
  // The library takes the key and counter of a counter file that is there,
  // not the ones given, and says so in an INFO record only, which
  // subscribe_print does not show.
  const std::string counter_file = opt["--otp-dir"] + "/" + opt["--key-id"] + ".data";
  if (opt.count("--force-input") == 0 && std::ifstream(counter_file).is_open())
    say("the counter file " + counter_file +
        " is there: its key and counter are used, not --key-file's and --counter's"
        " (--force-input replaces them)");
  return !failed("authenticate",
                 consumer.authenticate(opt["--auth"], opt["--user"], opt["--serial"],
                                       opt["--key-id"], opt[kKey], opt["--counter"],
                                       opt["--otp-dir"], opt.count("--force-input") != 0)) &&
         !failed("connect", consumer.connect()) && !failed("log_in", consumer.log_in(true));
}

}  // namespace example
