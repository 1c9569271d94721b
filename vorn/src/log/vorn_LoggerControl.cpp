// The logger's debug categories and subject filters, and its run-time
// control: the "LOGGER." commands on the host-local bus and the LOGGER_*
// environment variables.
#include <vorn/Logger.h>

#include <vorn/PostOffice.h>
#include <vorn/utils/string_utils.h>

#include "log/vorn_LoggerInternal.h"
#include "log/LogTexts.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace vorn {

using logger_detail::g_state;

// ---------------------------------------------------------------------------
// Debug categories and subject filters.
// ---------------------------------------------------------------------------
namespace {

// Entry n names bit n-1 of the debug flags and of the filter arrays, as set_debug pairs them;
// entry 0 stands for no bit, and the empty name at the end stops the loops that walk the table by
// name.
const DebCat _deb_categories[36] = {{"NONE", DEB_NONE},
                                    {"INIT", DEB_INIT},
                                    {"TRACE", DEB_TRACE},
                                    {"INPUT", DEB_INPUT},
                                    {"SOCKET_IN", DEB_SOCKET_IN},
                                    {"QUEUE_IN", DEB_QUEUE_IN},
                                    {"OUTPUT", DEB_OUTPUT},
                                    {"SOCKET_OUT", DEB_SOCKET_OUT},
                                    {"QUEUE_OUT", DEB_QUEUE_OUT},
                                    {"MAIN", DEB_MAIN},
                                    {"MSG_INQ", DEB_MSG_INQ},
                                    {"MSG_RESP", DEB_MSG_RESP},
                                    {"MSG_UPD", DEB_MSG_UPD},
                                    {"MSG_IN", DEB_MSG_IN},
                                    {"MSG_OUT", DEB_MSG_OUT},
                                    {"TIMER", DEB_TIMER},
                                    {"TIMER_Q", DEB_TIMER_Q},
                                    {"DB_LOOKUP", DEB_DB_LOOKUP},
                                    {"DB_UPDATE", DEB_DB_UPDATE},
                                    {"DB_DELETE", DEB_DB_DELETE},
                                    {"DB_INSERT", DEB_DB_INSERT},
                                    {"JOB1", DEB_JOB1},
                                    {"JOB2", DEB_JOB2},
                                    {"RESV0", DEB_RESV0},
                                    {"RESV1", DEB_RESV1},
                                    {"RESV2", DEB_RESV2},
                                    {"RESV3", DEB_RESV3},
                                    {"RESV4", DEB_RESV4},
                                    {"RESV5", DEB_RESV5},
                                    {"RESV6", DEB_RESV6},
                                    {"RESV7", DEB_RESV7},
                                    {"APP", DEB_APP},
                                    {"OPEN", DEB_OPEN},
                                    {"DB_ALL", DEB_DB_ALL},
                                    {"ALL", DEB_ALL},
                                    {"", DEB_NONE}};

// The result indexes _deb_categories directly, and the filter arrays after subtracting one.
int category_number(unsigned int value) { return vorn::ffs(static_cast<int>(value)); }

// Used by to_string to turn a category back into its table name.
const char* category_name(unsigned int value) {
  return _deb_categories[category_number(value)].category;
}

using logger_detail::to_upper;

// Takes ownership of a malloc'd string (or null) and frees the one it replaces, so each slot holds
// at most one allocation; free of a null slot does nothing.
void set_owned(char*& slot, char* value) {
  free(slot);
  slot = value;
}

}  // namespace

// Without arguments, only the application's own category is turned on.
void Logger::set_debug() { set_debug(DEB_APP); }

// Each selected category is turned on with no filter: any filter it had is freed, and is_debug
// then answers 0 for it.
void Logger::set_debug(DebugCategory category) {
  LoggerLock lock;
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    const unsigned int bit = 1u << (n - 1);
    if ((category & bit) == 0) continue;
    set_owned(g_state.filters[n - 1], nullptr);
    VORN_LOG(VORN_LOG_INFO, LogText::DEBUG_SET << _deb_categories[n].category);
  }
  // All of the given bits are ORed in, not only those the loop visited.
  g_logDebugFlags.fetch_or(category, std::memory_order_relaxed);
}

// The filter is stored upper-cased and once per selected category, each in its own copy, because
// every slot frees its string on its own.
void Logger::set_debug(DebugCategory category, const std::string& filter) {
  LoggerLock lock;
  const std::string upper = to_upper(filter);
  unsigned int marked = 0;
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    const unsigned int bit = 1u << (n - 1);
    if ((category & bit) == 0) continue;
    char* copy = strdup(upper.c_str());
    if (copy == nullptr) {
      VORN_LOG(VORN_LOG_ERROR, LogText::SET_DEBUG_MALLOC << errno);
      // Out of memory: the categories already given a filter keep it and are turned on below, and
      // the rest stay as they were.
      break;
    }
    set_owned(g_state.filters[n - 1], copy);
    marked |= bit;
    VORN_LOG(VORN_LOG_INFO, LogText::DEBUG_SET_FILTER << _deb_categories[n].category
                                                      << LogText::DEBUG_SET_FILTER_MID << upper);
  }
  // Only the categories that did get a filter are turned on.
  g_logDebugFlags.fetch_or(marked, std::memory_order_relaxed);
}

// Answers 1 only when the category is on, has a filter, and the upper-cased subject matches that
// filter. For example, after set_debug(DEB_INIT, "abc"), a call with "ABC" or "abc" is compared
// the same way.
int Logger::is_debug(DebugCategory category, const std::string& log_filt) {
  LoggerLock lock;
  if ((g_logDebugFlags.load(std::memory_order_relaxed) & category) == 0) return 0;
  const int n = category_number(category);
  const char* filter = g_state.filters[n - 1];
  if (filter == nullptr) return 0;
  return multisubjcmp(to_upper(log_filt).c_str(), filter) ? 1 : 0;
}

// Stores a free-form description for the category; nothing here reads it except the PRINT report.
// DEB_NONE has no slot and is ignored.
void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
  if (category == DEB_NONE) return;
  LoggerLock lock;
  char* copy = strdup(filt_info.c_str());
  if (copy == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::SET_FILT_INFO_MALLOC << errno);
    return;
  }
  set_owned(g_state.filter_info[category_number(category) - 1], copy);
}

void Logger::clr_filt_info(DebugCategory category) {
  if (category == DEB_NONE) return;
  LoggerLock lock;
  set_owned(g_state.filter_info[category_number(category) - 1], nullptr);
}

// For example, DEB_INIT with "x" gives "cat:INIT flt:x ", keeping the trailing blank; DEB_NONE
// with an empty filter gives an empty string.
std::string Logger::to_string(DebugCategory cat, const std::string& flt) {
  std::string r;
  if (cat != DEB_NONE) {
    r += "cat:";
    r += category_name(cat);
    r += ' ';
  }
  if (!flt.empty()) {
    r += "flt:";
    r += flt;
    r += ' ';
  }
  return r;
}

// The match is exact and case-sensitive, and the search starts at entry 1, so "NONE" is refused
// like any unknown name; the caller sees DEB_NONE for every failure.
DebugCategory Logger::category_to_enum(const std::string& cat) {
  for (int i = 1; _deb_categories[i].category[0] != '\0'; ++i) {
    if (cat == _deb_categories[i].category) return _deb_categories[i].bit_number;
  }
  VORN_LOG(VORN_LOG_ERROR, LogText::INVALID_CATEGORY << cat);
  return DEB_NONE;
}

// ---------------------------------------------------------------------------
// Run-time control: bus commands and environment variables.
// ---------------------------------------------------------------------------
namespace logger_detail {

// The help text handed to the bus with the "LOGGER.*" subscription.
const char* const kLoggerHelp =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

std::string to_upper(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string to_lower(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

// Splits on sep and trims blanks, dropping pieces left empty: "sec | | utc" gives {"sec", "utc"}.
// Because the loop runs while start is not past the end, an empty text makes one pass and yields
// nothing.
std::vector<std::string> split_trimmed(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    size_t b = start, e = end;
    while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (e > b) out.push_back(text.substr(b, e - b));
    start = end + 1;
  }
  return out;
}

// Frees every filter and description; the debug flags themselves are left as they are.
void clear_filters() {
  LoggerLock lock;
  for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
    set_owned(g_state.filters[i], nullptr);
    set_owned(g_state.filter_info[i], nullptr);
  }
}

// "false"/"no" and "true"/"yes" in any case, or else a number: "2" is true, while "on" and ""
// parse as 0 and so are false.
bool to_bool_helper(const char* c) {
  if (vorn::strcasecmp(c, "false") == 0 || vorn::strcasecmp(c, "no") == 0) return false;
  if (vorn::strcasecmp(c, "true") == 0 || vorn::strcasecmp(c, "yes") == 0) return true;
  return strtol(c, nullptr, 10) != 0;
}

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Two sections: the categories with a description, then the categories whose flag is on, each with
// its table index and its filter or "{None}".
std::string print_report() {
  std::string r =
      "The following filter descriptions are defined\n"
      "---------------------------------------------\n";
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    if (g_state.filter_info[n - 1] == nullptr) continue;
    r += "  Debug Cat: ";
    r += _deb_categories[n].category;
    r += "  Filt Info: [";
    r += g_state.filter_info[n - 1];
    r += "]\n";
  }
  r += "\nThe following DEBUGS are set for this process\n"
       "---------------------------------------------\n";
  const unsigned int flags = g_logDebugFlags.load(std::memory_order_relaxed);
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    if ((flags & (1u << (n - 1))) == 0) continue;
    r += "  Debug Cat: ";
    r += _deb_categories[n].category;
    r += "[" + std::to_string(n) + "] ";
    r += " Filt: [";
    r += g_state.filters[n - 1] != nullptr ? g_state.filters[n - 1] : "{None}";
    r += "]\n";
  }
  return r;
}

}  // namespace

// The body comes in upper case. "CLEAR" zeroes all the flags but keeps the filters, so a category
// turned on again with set_debug(value, filter) is matched against its new filter.
std::string change_debug(const std::string& body) {
  if (body == "CLEAR") {
    g_logDebugFlags.store(0, std::memory_order_relaxed);
    return "Debug's cleared";
  }
  if (body == "PRINT") return print_report();

  size_t pos = 0;
  // A leading DEBUG word is skipped, as in "DEBUG INIT": the whole first token is dropped, but a
  // body of exactly "DEBUG" is not, and is then refused as a category.
  if (body.size() > 5 && body.compare(0, 5, "DEBUG") == 0) {
    while (pos < body.size() && !is_space(body[pos])) ++pos;
  }
  while (pos < body.size() && is_space(body[pos])) ++pos;
  // An empty body, or one of blanks only, turns on DEB_APP.
  if (pos == body.size()) {
    Logger::set_debug(DEB_APP);
    return "Debug set for non-category debug information";
  }
  size_t end = pos;
  while (end < body.size() && !is_space(body[end])) ++end;
  const std::string word = body.substr(pos, end - pos);
  while (end < body.size() && is_space(body[end])) ++end;
  const DebugCategory value = Logger::category_to_enum(word);
  if (value == DEB_NONE) return "Invalid debug category: DEB_" + word;
  if (end == body.size()) {
    Logger::set_debug(value);
    return "Debug set for DEB_" + word;
  }
  // Everything after the category's blanks is the filter, trailing blanks included: "INIT  ab c "
  // gives the filter "ab c ".
  const std::string rest = body.substr(end);
  Logger::set_debug(value, rest);
  return "Debug set for DEB_" + word + " filter: " + rest;
}

namespace {

// The zone is carried over from the current flags unless "utc" or "local" appears; the precisions
// named are ORed together. Any other word is ignored, so a body without sec, msec or usec clears
// the precision bits and so stops timestamps while keeping the zone.
std::string apply_tstamp(const std::string& body) {
  bool utc = (g_state.time_flags.load() & VORN_LOG_TIME_UTC) != 0;
  unsigned int prec = 0;
  for (const std::string& word : split_trimmed(body, '|')) {
    if (vorn::strcasecmp(word.c_str(), "sec") == 0)
      prec |= VORN_LOG_TIME_SECS;
    else if (vorn::strcasecmp(word.c_str(), "msec") == 0)
      prec |= VORN_LOG_TIME_MSECS;
    else if (vorn::strcasecmp(word.c_str(), "usec") == 0)
      prec |= VORN_LOG_TIME_USECS;
    else if (vorn::strcasecmp(word.c_str(), "utc") == 0)
      utc = true;
    else if (vorn::strcasecmp(word.c_str(), "local") == 0)
      utc = false;
  }
  g_state.time_flags.store(prec | (utc ? VORN_LOG_TIME_UTC : 0u));
  return prec != 0 ? "Start logging timestamps" : "Stop logging timestamps";
}

// An empty body reopens the current file in its current append mode; the logger's lock guards only
// the reading of that state and is let go of before Logger::open runs.
std::string open_command(const std::string& body) {
  std::string name = body;
  bool append = false;
  {
    LoggerLock lock;
    if (name.empty()) {
      if (g_state.file_name == nullptr) return "ERROR: Logfile is opened as stdout and or stderr";
      name = g_state.file_name;
    }
    append = g_state.append;
  }
  if (Logger::open(name, append) != 0) return "ERROR: opening logfile: " + name;
  return "Opened logfile: " + name;
}

std::string apply_command(const std::string& subj, const std::string& body) {
  // Only LOGGER.DEBUG has its body upper-cased here; the other three pass fixed words.
  if (subj == "LOGGER.DEBUG") return change_debug(to_upper(body));
  if (subj == "LOGGER.DEBUG_ALL") return change_debug("ALL");
  if (subj == "LOGGER.CLEAR") return change_debug("CLEAR");
  if (subj == "LOGGER.PRINT") return change_debug("PRINT");
  if (subj == "LOGGER.LIMIT") {
    // A sign is not a number of megabytes ("-1" would wrap to a huge one);
    // a number too large for the byte count keeps the largest count.
    const char* p = body.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // For example, "5" gives 5,000,000 bytes, while "0", "abc", "-1" or "+5" give 0, which the
    // check below refuses.
    const unsigned long mb = (*p == '-' || *p == '+') ? 0 : strtoul(p, nullptr, 10);
    const unsigned long bytes = mb > ULONG_MAX / 1000000UL ? ULONG_MAX : mb * 1000000UL;
    // Any whole number of megabytes from 1 up passes this floor; only 0 falls below it.
    if (bytes < 10000) return "ERROR: Invalid logger limit: " + std::to_string(bytes);
    const size_t old = g_state.max_size;
    g_state.max_size = bytes;
    return "Changed limit from " + std::to_string(old) + " to " + std::to_string(bytes);
  }
  if (subj == "LOGGER.OPEN") return open_command(body);
  if (subj == "LOGGER.SEVERITY") {
    static const char* const kWords[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    const std::string word = to_upper(body);
    // kWords is read by LogLevel value up to VORN_LOG_NONE, so its words must stay in the order of
    // those values, ALL at 0.
    for (int i = 0; i <= VORN_LOG_NONE; ++i) {
      if (word == kWords[i]) {
        Logger::log_level(static_cast<LogLevel>(i));
        return "Log Severity changed to VORN_LOG_" + word;
      }
    }
    return "ERROR: Invalid severity: " + word;
  }
  if (subj == "LOGGER.TSTAMP") return apply_tstamp(body);
  if (subj == "LOGGER.THREAD_ID") {
    // The body is not upper-cased on this path, which to_bool_helper does not need.
    g_state.thread_id = to_bool_helper(body.c_str());
    return g_state.thread_id ? "Start logging thread-id" : "Stop logging thread-id";
  }
  if (subj == "LOGGER.LINE_NUM") {
    g_state.line_num = to_bool_helper(body.c_str());
    return g_state.line_num ? "Start logging file/line information"
                            : "Stop logging file/line information";
  }
  return "Invalid Logger Subject: " + subj;
}

}  // namespace

// Takes the bus lock before the logger's lock; handle_po_msg takes them in the same order.
std::string run_command(const std::string& subj, const std::string& body) {
  BusLock bus;
  LoggerLock lock;
  return apply_command(subj, body);
}

void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void* /*closure*/) {
  // An open may wait for good in the system (a FIFO nobody reads): it runs
  // without the logger's lock, which a fork takes.
  const std::string reply = subj == "LOGGER.OPEN" ? open_command(body) : run_command(subj, body);
  // The reply is logged with both locks taken again, in the same order as in run_command.
  BusLock bus;
  LoggerLock lock;
  VORN_LOG(VORN_LOG_INFO, subj << " " << body << " <" << from << ">"
                               << " reply ==>\n"
                               << reply);
  // Commands taken from the environment carry kNoSubscription and get no reply on the bus.
  if (sub_id != kNoSubscription) reply_to_command(from, subj, reply);
}

// Reads LOGGER_ASYNC first, then a LOGGER_DEBUG_<category> for each named category (empty means no
// filter), then the control variables, each run as the command of the same name.
void read_environment_variables() {
  const char* v = getenv("LOGGER_ASYNC");
  if (v != nullptr) g_state.async = to_bool_helper(v);
  for (int i = 1; _deb_categories[i].category[0] != '\0'; ++i) {
    const std::string name = std::string("LOGGER_DEBUG_") + _deb_categories[i].category;
    v = getenv(name.c_str());
    if (v == nullptr) continue;
    const std::string value = to_upper(v);
    if (value.empty())
      Logger::set_debug(_deb_categories[i].bit_number);
    else
      Logger::set_debug(_deb_categories[i].bit_number, value);
  }
  static const char* const kKeys[] = {"DEBUG",  "LIMIT",     "SEVERITY",
                                      "TSTAMP", "THREAD_ID", "LINE_NUM"};
  for (const char* key : kKeys) {
    v = getenv((std::string("LOGGER_") + key).c_str());
    if (v == nullptr) continue;
    // The value is upper-cased, so LOGGER_DEBUG=init acts as the bus command with body INIT, and
    // it is logged with "ENVIRONMENT" as its sender.
    handle_po_msg(kNoSubscription, "ENVIRONMENT", std::string("LOGGER.") + key, to_upper(v),
                  nullptr);
  }
}

// Does nothing while a subscription is held, so repeated calls subscribe once.
void subscribe_bus_commands() {
  if (g_state.bus_sub_id != kNoSubscription) return;
  unsigned int id = kNoSubscription;
  // A failed subscription is tried again by the next open().
  if (PostOffice::subscribe("LOGGER.*", kLoggerHelp, &handle_po_msg, nullptr, &id, true, true) == 0)
    g_state.bus_sub_id = id;
}

// Resets the id so that a later subscribe_bus_commands subscribes again.
void unsubscribe_bus_commands() {
  if (g_state.bus_sub_id == kNoSubscription) return;
  PostOffice::unsubscribe(g_state.bus_sub_id);
  g_state.bus_sub_id = kNoSubscription;
}

void reply_to_command(const std::string& from, const std::string& subj, const std::string& reply) {
  PostOffice::reply(from, subj, reply);
}

}  // namespace logger_detail

// Applies the LOGGER_* environment at library load.
class LogEnvironmentReader {
 public:
  // Runs read_environment_variables while the library's static objects are constructed.
  LogEnvironmentReader() { logger_detail::read_environment_variables(); }
};

namespace {
LogEnvironmentReader g_vorn_environment_reader;
}  // namespace

}  // namespace vorn
