// What every example does before its own part: read the command line, then
// authenticate, connect and log in (fetching the field dictionary).
//
// Common options: --auth HOST:PORT --user U [--serial S] --key-id ID
//   --key-file FILE (the device key, read from a file so that it never shows
//   in the process list) --counter N --otp-dir DIR (where the one-time-password
//   login keeps its counter) --topic T [--force-input]
//
// The counter file under --otp-dir is shared with every other program that
// logs in with the same key id, and the counter in it moves on with every
// login. A file that is there wins over --key-file and --counter, so an
// example can be run again and again, and beside the application, without
// replaying passwords the service has already seen. --force-input makes the
// given key and counter replace the file's: only for a new key, or to
// re-synchronise a counter with the service.
#pragma once

#include <QDConsumer.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace example {

using Options = std::map<std::string, std::string>;

// "--name value" pairs over the given defaults; a lone "--flag" maps to an
// empty value, so that an option that needs one (a number, a path) given
// none is told apart from one given "1".
inline Options parse(int argc, char** argv, Options defaults) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const bool has_value = i + 1 < argc && std::string(argv[i + 1]).compare(0, 2, "--") != 0;
    defaults[name] = has_value ? argv[++i] : "";
  }
  return defaults;
}

// Whether the flag `name` is given, alone or as "1".
inline bool flag(const Options& opt, const std::string& name) {
  const auto given = opt.find(name);
  return given != opt.end() && (given->second.empty() || given->second == "1");
}

// The longest --seconds: a run's elapsed time is a steady-clock duration
// (nanoseconds in 64 bits), and a longer one would wrap when compared with it.
constexpr unsigned long long kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
        .count();

// The value of option `name` as a decimal whole number (leading zeros
// allowed) from 0 to `max`; otherwise a line naming the range and false, where
// atoi and atol would quietly wrap it, cut it or read it as 0.
inline bool whole_number(const Options& opt, const std::string& name, unsigned long long max,
                         unsigned long long& value) {
  const auto given = opt.find(name);
  const std::string text = given == opt.end() ? "" : given->second;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == 0 && value <= max) return true;
  }
  std::cerr << name << " takes a whole number from 0 to " << max << '\n';
  return false;
}

inline bool failed(const char* what, const Quorvel::Datafeed::Error& error) {
  if (error == Quorvel::Datafeed::Error::NoError) return false;
  std::cerr << what << " failed: " << error.code() << " " << error.description() << '\n';
  return true;
}

inline bool log_in(Quorvel::Datafeed::QDConsumer& consumer, Options& opt) {
  for (const char* required :
       {"--auth", "--user", "--key-id", "--key-file", "--counter", "--otp-dir", "--topic"}) {
    if (opt[required].empty()) {
      std::cerr << "missing " << required << '\n';
      return false;
    }
  }
  std::ifstream key_file(opt["--key-file"]);
  std::string key;
  if (key_file) key_file >> key;
  // A file that opens may still fail to read: a directory does.
  if (!key_file.is_open() || key_file.bad()) {
    std::cerr << "cannot read --key-file " << opt["--key-file"] << ": " << std::strerror(errno)
              << '\n';
    return false;
  }
  return !failed("authenticate",
                 consumer.authenticate(opt["--auth"], opt["--user"], opt["--serial"],
                                       opt["--key-id"], key, opt["--counter"], opt["--otp-dir"],
                                       flag(opt, "--force-input"))) &&
         !failed("connect", consumer.connect()) && !failed("log_in", consumer.log_in(true));
}

}  // namespace example
