// Every fixed text of the service directory's records and client: log lines,
// enumeration texts, JSON keys, URL pieces. The directory and the operators
// reading the logs depend on them, so they are kept exactly as they stand.
#pragma once

namespace vorn {
namespace DirectoryText {

// Enumeration texts.
constexpr const char* STATE_UNKNOWN = "unknown";
constexpr const char* STATE_INIT = "init";
constexpr const char* STATE_READY = "ready";
constexpr const char* STATE_BUSY = "busy";
constexpr const char* STATE_UNREACHABLE = "unreachable";
constexpr const char* STATE_DEAD = "dead";
constexpr const char* TYPE_MANUAL = "manual";
constexpr const char* TYPE_CMDLINE = "cmdline";
constexpr const char* TYPE_PREBUILD = "prebuild";
constexpr const char* TYPE_PLATFORM = "platform";
constexpr const char* TYPE_ONLINE = "online";
constexpr const char* AFFINITY_NONE = "none";
constexpr const char* AFFINITY_WEAK = "weak";
constexpr const char* AFFINITY_STRONG = "strong";
constexpr const char* DEPLOYER_MANUAL = "manual";
constexpr const char* DEPLOYER_VERSION_API = "version-api";
constexpr const char* DEPLOYER_ONLINE = "online";
constexpr const char* DEPLOYER_WEBDEPLOY = "webdeploy";

// Records.
constexpr const char* INVALID_REGISTRATION = "invalid registration h: ";
constexpr const char* INVALID_REGISTRATION_PORT = " p: ";
constexpr const char* UNABLE_TO_OPEN_PLATFORM = "unable to open platform config: ";
constexpr const char* PLATFORM_ERROR_SEP = " - ";

}  // namespace DirectoryText
}  // namespace vorn
