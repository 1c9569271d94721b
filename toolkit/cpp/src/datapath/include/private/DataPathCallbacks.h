// The callbacks through which the data path reports to the consumer. They
// are called on the reporting component's thread (or, for a recovery
// completion, on the thread that delivers the data before it) and only queue
// work for the consumer's command thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Error.h"

namespace Quorvel {
namespace Datafeed {

namespace ServerMessages {
class ServerMessage;
}

typedef std::function<void(const std::shared_ptr<ServerMessages::ServerMessage>&)>
    ServerMessageCallback;
typedef std::function<void(const std::string& topic, unsigned int count, const Error& error)>
    SnapshotCompleteAckCallback;
typedef std::function<void(bool connected)> ConnectionChangeCallback;

}  // namespace Datafeed
}  // namespace Quorvel
