// Every fixed text of the service directory's records and client: log lines,
// enumeration texts, JSON keys, URL pieces. The directory and the operators
// reading the logs depend on them, so they are kept exactly as they stand.
#pragma once

namespace vorn {
namespace DirectoryText {

// Enumeration texts.
constexpr const char* STATE_UNKNOWN = "unknown";
// These follow the order of the State enumerators 1 to 5, as the TYPE, AFFINITY and DEPLOYER
// groups below follow Type, Affinity and Deployer from 0.
constexpr const char* STATE_INIT = "init";
constexpr const char* STATE_READY = "ready";
constexpr const char* STATE_BUSY = "busy";
constexpr const char* STATE_UNREACHABLE = "unreachable";
constexpr const char* STATE_DEAD = "dead";
// "manual" and "online" are also Deployer texts. Each is read into the enumeration of the operator
// that is called, so the shared words do not collide.
constexpr const char* TYPE_MANUAL = "manual";
constexpr const char* TYPE_CMDLINE = "cmdline";
constexpr const char* TYPE_PREBUILD = "prebuild";
constexpr const char* TYPE_PLATFORM = "platform";
constexpr const char* TYPE_ONLINE = "online";
constexpr const char* AFFINITY_NONE = "none";
constexpr const char* AFFINITY_WEAK = "weak";
constexpr const char* AFFINITY_STRONG = "strong";
constexpr const char* DEPLOYER_MANUAL = "manual";
// This is the only enumeration text with a '-' in it.
constexpr const char* DEPLOYER_VERSION_API = "version-api";
constexpr const char* DEPLOYER_ONLINE = "online";
constexpr const char* DEPLOYER_WEBDEPLOY = "webdeploy";

// Records.
constexpr const char* INVALID_REGISTRATION = "invalid registration h: ";
// Follows the host after INVALID_REGISTRATION, giving "invalid registration h: <host> p: <port>"
// for the error line that insert writes.
constexpr const char* INVALID_REGISTRATION_PORT = " p: ";
constexpr const char* UNABLE_TO_OPEN_PLATFORM = "unable to open platform config: ";
constexpr const char* PLATFORM_ERROR_SEP = " - ";

// Client: fixed values.
constexpr const char* SCHEME = "http://";
constexpr const char* NAMESPACE = "/qrva";
constexpr const char* DEFAULT_LABEL_TYPE = "quorvel-server";
// There are two body types, a bulk directory one and plain JSON; CONTENT_TYPE is the header name
// they are sent under.
constexpr const char* BULK_CONTENT_TYPE = "application/directory+json";
constexpr const char* JSON_CONTENT_TYPE = "application/json";
constexpr const char* CONTENT_TYPE = "Content-Type";
// A value that is set but empty still counts as set, so it gives an empty host instead of the
// built-in one.
constexpr const char* ENV_DIRECTORY_HOST = "QRVA_DIRECTORY_HOST";
constexpr const char* ENV_PUBSUB_HOST = "QRVA_PUBSUB_HOST";
// The deployment environment's own hosts.
constexpr const char* PROD_DIRECTORY_HOST = "qrva-directory.prod.quorvel.net";
constexpr const char* DEV_DIRECTORY_HOST = "qrva-directory.dev.quorvel.net";
constexpr const char* PROD_PUBSUB_HOST = "qrva-pubsub.prod.quorvel.net";
constexpr const char* DEV_PUBSUB_HOST = "qrva-pubsub.dev.quorvel.net";

// The class names of the JSON-bound directory records, one for each record type except the
// registration list.
constexpr const char* FILTER_SERVICE = "QrvaService";
constexpr const char* FILTER_DEPLOYMENT = "QrvaServiceDeployment";
constexpr const char* FILTER_VERSION_SET = "QrvaVersionSet";
constexpr const char* FILTER_LABEL = "QrvaLabel";
constexpr const char* FILTER_MACHINE = "QrvaMachine";
// TRACE_READ and TRACE_WRITE end in a line break and TRACE_RSP has one on each side, so what
// follows each of them starts on its own line.
constexpr const char* TRACE_READ = "read:\n";
constexpr const char* TRACE_WRITE = "write:\n";
constexpr const char* TRACE_RSP = "\nrsp:\n";
constexpr const char* TRACE_DELETE = "delete: ";

// Client: log lines.
constexpr const char* CHANGES_DISCARDED = "Changes to configuration for ";
// Completes CHANGES_DISCARDED after the service name; each piece carries its own blanks.
constexpr const char* CHANGES_DISCARDED_TAIL = " are being discarded and reloaded from directory";
constexpr const char* BAD_SERVICE_NAME = "service ";
// States in words the rule that valid_service_name checks, which goes with the 22 returned for a
// bad name.
constexpr const char* BAD_SERVICE_NAME_TAIL =
    " does not conform to standards, please use lowercased alphanumeric, and '-' only";
constexpr const char* BAD_JSON_SERVICE = "Bad json for service: ";
constexpr const char* BAD_JSON_VERSION_SET = "Bad json for version-set: ";
constexpr const char* BAD_JSON_LABEL = "Bad json for label: ";
constexpr const char* BAD_JSON_MACHINE = "Bad json for machine: ";
constexpr const char* ERROR_PART = " error: ";
// ERROR_PART without its leading blank, for when it opens a line.
constexpr const char* ERROR_PART_NO_BLANK = "error: ";
constexpr const char* JSON_PART = " json: ";
constexpr const char* UNABLE_TO_FETCH = "Unable to fetch ";
constexpr const char* FROM_DIRECTORY_STATUS = " from directory, status: ";
// FROM_DIRECTORY_STATUS and FROM_DIRECTORY_S differ only in the word in front of the number.
constexpr const char* FROM_DIRECTORY_S = " from directory, s: ";
constexpr const char* STATUS_SEP = " - ";
constexpr const char* UNABLE_TO_FETCH_VERSION_SET = "Unable to fetch version-set ";
constexpr const char* LABEL_CHANGES_DISCARDED = "Changes to label:  ";
constexpr const char* LABEL_CHANGES_DISCARDED_TAIL = " discarded from read";
constexpr const char* EMPTY_LABEL = "empty label";
constexpr const char* UNABLE_TO_FETCH_LABEL = "Unable to fetch label: ";
constexpr const char* UNABLE_TO_FETCH_MACHINE = "Unable to fetch machine: ";
constexpr const char* FROM_DIRECTORY_COLON = " from directory: ";
constexpr const char* STATUS_PART = " status: ";
constexpr const char* INVALID_JSON_FROM_DIRECTORY = "invalid json from directory e: ";
constexpr const char* BODY_PART = " body: ";
constexpr const char* DIRECTORY_READ_ERR = "directory read err: ";
constexpr const char* RSN_PART = " rsn: ";
constexpr const char* B_PART = " b: ";
constexpr const char* UNABLE_TO_WRITE_SERVICE = "Unable to write service: ";
constexpr const char* TO_DIRECTORY_COMMA = " to directory, ";
constexpr const char* UNABLE_TO_WRITE = "Unable to write ";
constexpr const char* TO_DIRECTORY_S = " to directory, s ";
constexpr const char* UNABLE_TO_WRITE_VERSION_SET = "Unable to write version-set ";
constexpr const char* UNABLE_TO_DELETE_VS = "Unable to delete vs for label: ";
constexpr const char* UNABLE_TO_WRITE_LABEL = "Unable to write label: ";
constexpr const char* SENT_PART = "\nSent:\n";
// The wording speaks of a loop, but per qrva_find_deployment the limit is a label chain deeper
// than 11, which returns 22.
constexpr const char* INFINITE_LOOP = "infinite loop for find_deployment app: ";
constexpr const char* LABEL_PART = " label: ";
constexpr const char* UNABLE_TO_READ_LABEL = "unable to read label: ";
constexpr const char* E_PART = " e: ";
constexpr const char* READ_VERSION_SET = "read version-set: ";
constexpr const char* ERROR_REMOVING_DEPLOYMENT = "Error removing deployment service ";
constexpr const char* ID_PART = " id: ";
constexpr const char* ERROR_REMOVING_VERSION_SET = "Error removing version-set id: ";
constexpr const char* ERROR_REMOVING_LABEL = "Error removing label: ";
// INVALID_ID and INVALID_HOST share the "directory request refused" opening, so one search finds
// both.
constexpr const char* INVALID_ID = "directory request refused, invalid id: ";
constexpr const char* INVALID_HOST = "directory request refused, invalid host: ";
// This has no separator at either end, so it reads as a complete message.
constexpr const char* NOT_STARTED = "request not started";

}  // namespace DirectoryText
}  // namespace vorn
