// Every fixed text of the service helpers and the statistics registry, in one
// place. The texts are part of the observable behaviour (operators grep logs
// and output for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace ServiceText {

// Command-line filter.
constexpr const char* CANNOT_OPEN = "Couldn't open file ";

// Statistics registry.
constexpr const char* STATS_ALREADY_OPEN = "StatsManager stats file already opened";
// Texts ending in a space or ':' have a value streamed right after them, such as this file name,
// while texts starting with a space follow a value such as the app name.
constexpr const char* STATS_OPENED = "Stat File opened: ";
constexpr const char* STATS_OPEN_FAILED = "StatsManager open failed for ";
constexpr const char* STATS_CLOSE_PRINTING = "StatsManager::close() currently printing stats";
constexpr const char* STATS_MODULE = "Stats Module:";
constexpr const char* STATS_ENABLED = " Enabled: ";
constexpr const char* STATS_HEADER = " Statistics - ";
constexpr const char* STATS_SEPARATOR = "----------------------------------------\n";
constexpr const char* STATS_JUNK = "   ----- Anything after this line is junk!! ----- ";
constexpr const char* STATS_STDOUT = "stdout";
constexpr const char* STATS_ALL = "ALL";

// Service frames (both generations).
constexpr const char* SVC_ONLY_ONE = "Only one Service is allowed per process";
// Joined with SVC_DONT_START_2 around a name to make one sentence: "Please don't start <name> from
// the command line. You may smash logfiles!".
constexpr const char* SVC_MORE_THAN_ONE = "Tried to create more than one Service";
constexpr const char* SVC_DONT_START_1 = "Please don't start ";
constexpr const char* SVC_DONT_START_2 = " from the command line. You may smash logfiles!";
constexpr const char* SVC_PO_SET_NAME = "PO: set_name e:";
constexpr const char* SVC_STATS_SET_NAME = "Stats: set_name e:";
constexpr const char* SVC_OPENING = "opening ";
// Like the other texts ending in "e:", it is followed by a numeric error code, as in "closing
// StatsManager e:" << err in FrameRep::stop_tail.
constexpr const char* SVC_E = " e:";
// Pairs with SVC_PID: "[pid:" opens a bracket that this text closes, and the argument list follows
// on an indented second line.
constexpr const char* SVC_INITIALIZING = "] Initializing. Args:\n  ";
constexpr const char* SVC_PID = "[pid:";
constexpr const char* SVC_OPENING_CONFIG = "Opening config file: ";
constexpr const char* SVC_CONFIG_READ = "Successfully read config file: ";
constexpr const char* SVC_CONFIG_ERROR = "Error reading config file: ";
// Goes with the read_config_files rule that a re-read replaces the configuration only when every
// file read by the previous pass can be read again.
constexpr const char* SVC_CONFIG_KEPT =
    "A config file read before cannot be read again; keeping the current configuration";
constexpr const char* SVC_CONFIG_EMPTY = "Empty config file. Config filenames: ";
constexpr const char* SVC_CONFIG_DUMP = "Config file:\n";
// This key and SYSTEM::HOSTNAME are filled in by read_config_files only where no configuration
// file set them.
constexpr const char* SVC_PROCESS_PID = "PROCESS::PID";
constexpr const char* SVC_SYSTEM_HOSTNAME = "SYSTEM::HOSTNAME";
constexpr const char* SVC_OVERRIDE = "Config override: ";
// The word that failed to parse is appended after "--set ".
constexpr const char* SVC_OVERRIDE_BAD = "ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set ";
// Stands in for the value of a "--set" that names a credential parameter on the start-up line.
constexpr const char* SVC_HIDDEN = "*****";
constexpr const char* SVC_OVERRIDE_PANIC = "Unable to process command line parameters";
// Starts with "::", the separator of prefixed parameter names such as "<prefix>::USERS".
constexpr const char* SVC_LOGSIZE_KEY = "::LOGSIZE";
// Four pieces that are streamed with the rejected size, the minimum and the default between them,
// ending in " bytes.".
constexpr const char* SVC_LOGSIZE_BAD_1 = "Invalid log size limit of ";
constexpr const char* SVC_LOGSIZE_BAD_2 = ". Value must be >= ";
constexpr const char* SVC_LOGSIZE_BAD_3 = ". Reverting to default of ";
constexpr const char* SVC_LOGSIZE_BAD_4 = " bytes.";
constexpr const char* SVC_LOGSIZE_SET = "Setting max log size to ";
constexpr const char* SVC_BYTES = " bytes";
constexpr const char* SVC_SIG_INSTALL_1 = "unable to install ";
constexpr const char* SVC_SIG_INSTALL_2 = " handler e: ";
// log_verify_failure writes the prefix, the code, then this text; with prefix "opening stat e:"
// and err 2 the line reads "opening stat e:2 verify failed {(err==0)}".
constexpr const char* SVC_VERIFY = " verify failed {(err==0)}";
constexpr const char* SVC_STARTED_ONCE = "A Service can only be started once";
// Texts prefixed SVC2_ are the Service2 counterparts of the SVC_ texts of the same meaning.
constexpr const char* SVC2_STARTED_ONCE = "A Service2 can only be started once";
constexpr const char* SVC_OPENING_STAT = "opening stat e:";
// Passed to FrameRep::start_stats as timer_text and logged between app name and interval in
// seconds; for app "feed" and interval 60 it reads "feed setting stat timer to 60", while the
// timer gets 60000.
constexpr const char* SVC_SETTING_TIMER = " setting stat timer to ";
constexpr const char* SVC_START_SETTING_TIMER = " start, setting stat timer to ";
constexpr const char* SVC_SET_TIMER = "set stat timer e:";
constexpr const char* SVC_STATS_SUBSCRIBE = "stats subscribe e:";
constexpr const char* SVC_CB_STATS = "cb for stats e:";
// Prefix of the verify failure that start_bus logs when tying the notify socket to the loop fails.
constexpr const char* SVC_TIE = "tie_po_to_select() e:";
constexpr const char* SVC_CB_TERM = "cb for term msg e:";
constexpr const char* SVC_CB_CONFIG = "cb for config msg e:";
// tie_po_to_select logs this with the code, clears the socket and then returns the same code.
constexpr const char* SVC_ADD_SELECTOR = "Unable to add to Selector. E:";
constexpr const char* SVC_PO_LISTENING = "PostOffice listening on ";
constexpr const char* SVC_INIT_ERROR = "Service Initialization error: ";
constexpr const char* SVC2_INIT_ERROR = "Service2 Initialization error: ";
constexpr const char* SVC_APP_INIT_ERROR = "Application Initialization error: ";
constexpr const char* SVC_INIT_OK = " initialized successfully!!!";
constexpr const char* SVC_PRE_MAIN = "in pre_main() e:";
constexpr const char* SVC_EXITING = " exiting err:";
constexpr const char* SVC_RTN = " rtn:";
constexpr const char* SVC_TERMINATE_POST = "Unable to post terminate message err:";
constexpr const char* SVC_GOING_DOWN = " is going down!!!";
constexpr const char* SVC_APP_CLEANUP = "Application cleanup error: ";
constexpr const char* SVC_CLEANUP = "Service cleanup error: ";
constexpr const char* SVC2_CLEANUP = "Service2 cleanup error: ";
constexpr const char* SVC_STATS_DOWN = "shutting down the Stats Engine";
constexpr const char* SVC_STATS_CLOSE = "closing StatsManager e:";
constexpr const char* SVC_SHUTDOWN = "Service has been shutdown";
constexpr const char* SVC2_SHUTDOWN = "Service2 has been shutdown";
// Appended to the app name as the body of the reply that stop_tail sends to a pending termination
// request.
constexpr const char* SVC_CLEANUP_DONE = " Cleanup finished... calling exit";
constexpr const char* SVC_PO_DOWN = "shutting down the Post Office";
constexpr const char* SVC_PO_SHUTDOWN = "PO: shutdown e:";
constexpr const char* SVC_LOGGER_DOWN = "shutting down the Logger";
constexpr const char* SVC_GOODBYE = "GOODBYE";
constexpr const char* SVC_TERM_SIGNAL = " recvd a termination signal: ";
constexpr const char* SVC_UNKNOWN_SIGNAL = "unknown signal caught: ";
constexpr const char* SVC_WAITPID_ERR = "unknown error waitpid err: ";
constexpr const char* SVC_WAITPID_VALUE = "waitpid returned unexpected value ";
constexpr const char* SVC_WAITPID_ERR2 = " err: ";
constexpr const char* SVC_WAITPID_MANY =
    "processed 1000 child exits in 1 signal, may miss children";
constexpr const char* SVC_GOT_SIGNAL = "got a signal ";
constexpr const char* SVC_NOT_STARTED = "stop() called on a service that was not started";

// Bus commands of the service frames.
constexpr const char* SVC_STATS_SUBJ = "STATS.*";
constexpr const char* SVC_TERM_SUBJ = "TERMINATE.+";
constexpr const char* SVC_CONFIG_SUBJ = "CONFIG.*";
// Command subjects are this prefix plus a command word, as TERMINATE.SIGNAL below shows.
constexpr const char* SVC_TERM_PREFIX = "TERMINATE.";
constexpr const char* SVC_TERM_SIGNAL_SUBJ = "TERMINATE.SIGNAL";
// Differs from SVC_STATS_HELP_2 only in the STATS.REOPEN line; FrameRep::stats_help starts out as
// SVC_STATS_HELP_2.
constexpr const char* SVC_STATS_HELP_1 =
    "STATS.WRITE          Write to Stat File Immediately\n"
    "STATS.CLEAR          Sends a on_clear_stats to all modules\n"
    "STATS.REOPEN         Re-opens the Stats File (in-case it was deleted\n"
    "STATS.ENABLE         {module name} Enables the stats from module\n"
    "STATS.DISABLE        {module name} Disables the stats from module\n"
    "STATS.DUMP           Dumps all active modules";
constexpr const char* SVC_STATS_HELP_2 =
    "STATS.WRITE          Write to Stat File Immediately\n"
    "STATS.CLEAR          Sends a on_clear_stats to all modules\n"
    "STATS.REOPEN         Re-opens stats File (in-case it was deleted)\n"
    "STATS.ENABLE         {module name} Enables the stats from module\n"
    "STATS.DISABLE        {module name} Disables the stats from module\n"
    "STATS.DUMP           Dumps all active modules";
constexpr const char* SVC_TERM_HELP =
    "TERMINATE.[COMMAND] Execute command and shutdown this process ASAP.";
constexpr const char* SVC_CONFIG_HELP =
    "CONFIG.REOPEN        Reads the config file sends on_config_change event.";
// With SVC_REOPEN_CONFIG the line reads "req from:<sender> to reopen config file"; the other " to
// ..." texts complete it the same way.
constexpr const char* SVC_REQ_FROM = "req from:";
constexpr const char* SVC_PRINT_STATS = " to print stats";
constexpr const char* SVC_CLEAR_STATS = " to clear stats";
constexpr const char* SVC_REOPEN_STATS = " to reopen stat file";
constexpr const char* SVC_ENABLING = "Enabling statistics for: ";
constexpr const char* SVC_DISABLING = "Disabling statistics for: ";
constexpr const char* SVC_PRINTING_MODULES = "Printing Modules";
// A rejected message is logged as "Bad Config Msg f:<from> s:<subject> b:<body>" using SVC_S and
// SVC_B; the stats variant has the same form.
constexpr const char* SVC_BAD_STATS = "Bad Stats Msg f:";
constexpr const char* SVC_BAD_CONFIG = "Bad Config Msg f:";
constexpr const char* SVC_S = " s:";
constexpr const char* SVC_B = " b:";
constexpr const char* SVC_REOPEN_CONFIG = " to reopen config file";
constexpr const char* SVC_CONFIG_REOPENED = "config file reopened";
// Logged as "<app> recvd a termination msg from <sender>" before on_terminate runs.
constexpr const char* SVC_TERM_MSG = " recvd a termination msg from ";
constexpr const char* SVC_NO_STATS = " no stats, unsubscribing with StatsManager";
// Logged with the dispatch code; after the service's subscriptions are dropped, SVC_BUS_DROPPED
// follows.
constexpr const char* SVC_DISPATCH_ERROR = "PostOffice: dispatch(), E:";
constexpr const char* SVC_BUS_DROPPED =
    "Control subjects dropped until the service is started again";

}  // namespace ServiceText
}  // namespace vorn
