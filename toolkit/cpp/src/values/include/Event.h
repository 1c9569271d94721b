// The outcome of an asynchronous consumer call, or an unsolicited change,
// as the application's event callback receives it: a type, an Error, the
// request id and named result values (keys are case-insensitive). The
// callback runs on the consumer's event thread and gets a reference valid
// only during the call; copy the Event (a plain value) to keep it.
//
// Values by type (all text; numbers in decimal):
//   AUTHENTICATE        Host, User, Serial, KeyId, Path, ForceInput ("1"/"0"),
//                       Key and Counter masked
//   CONNECTION_CHANGED  Connected: "1" once every channel is connected, "0"
//                       when one is lost (unsolicited)
//   CONNECTION_RECOVERY LastHeartbeat: when the last heartbeat was answered,
//                       in nanoseconds since the epoch ("0": none was)
//                       (unsolicited, once a lost connection is rebuilt;
//                       QD_E_PROTOCOL when a subscription could not be
//                       restored, the description naming each)
//   LOGIN               RequestFiles ("1"/"0")
//   SUBSCRIBE           Topic (normalised), SnapshotMode (0, 1), DataMode
//                       (0 LIVE, 1 DELAYED, 2 CANNED); also unsolicited, with
//                       QD_E_UNEXPECTED_SUBSCRIBE
//   UNSUBSCRIBE         Topic; unsolicited as SUBSCRIBE, with
//                       QD_E_UNEXPECTED_UNSUBSCRIBE
//   REQUEST_FILE        Filename, Contents
//   SNAPSHOT_COMPLETE   Topic, SnapshotCount (unsolicited, after a subscribe
//                       with REQUIRE_SNAPSHOT)
//   RECOVERY_COMPLETE   Topic, MessageCount (unsolicited, behind the last
//                       recovered message)
//   STOP, CONNECT, DISCONNECT, RECOVER: none
#pragma once

#include <string>

#include <vorn/Export.h>

#include "Error.h"

namespace Quorvel {
namespace Datafeed {

class EventImpl;

class QRVQD_API Event {
 public:
  enum EventType {
    STOP = 0,
    AUTHENTICATE = 1,
    CONNECTION_CHANGED = 2,
    CONNECTION_RECOVERY = 3,
    CONNECT = 4,
    DISCONNECT = 5,
    LOGIN = 6,
    SUBSCRIBE = 7,
    UNSUBSCRIBE = 8,
    REQUEST_FILE = 9,
    SNAPSHOT_COMPLETE = 10,
    RECOVER = 11,
    RECOVERY_COMPLETE = 12,
    COUNT = 13
  };

  Event();
  Event(const Event& other);
  Event& operator=(const Event& other);
  ~Event();

  EventType type() const;
  const Error& error() const;
  // The request id of the command the event concludes, 36 characters.
  const std::string& id() const;
  // "KEY: value, KEY: value" over all result values in key order.
  const std::string& all_values() const;
  bool has_value(const std::string& key) const;
  // An empty string when there is no value under the key.
  const std::string& get_value(const std::string& key) const;

  static std::string to_string(EventType type);

 private:
  friend class EventImpl;
  EventImpl* m_impl;
};

}  // namespace Datafeed
}  // namespace Quorvel
