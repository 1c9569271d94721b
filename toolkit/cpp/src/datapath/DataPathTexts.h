// Every fixed text of the market-data path (log lines and error
// descriptions) in one place. Operators and applications match on them, so
// they are kept exactly as they stand, odd spellings included.
#pragma once

namespace Quorvel {
namespace Datafeed {
namespace texts {

// Component base and control protocol.
const char kControlAddressPrefix[] = "inproc://";
const char kControlAddressSuffix[] = "ControlAddress";
const char kControlSocketSuffix[] = "ControlSocket";
const char kInvalidFlag[] = "Invalid type, size does not match the message size";
const char kEmptyControlMessage[] = "Empty control message sent to ";
const char kErrorFor1[] = "Error ";
const char kErrorFor2[] = " for ";
const char kErrorFor3[] = " trying to process control message: ";
const char kErrorFor4[] = ", request contents:";
const char kTooBigToPrint[] = "... (to big to print)";
const char kMaskedTail[] = "...(masked)";
const char kUnableToSend1[] = "Unable to send ";
const char kUnableToSend2[] = " request";
const char kUnableToIssue1[] = "Unable to issue ";
const char kUnableToIssue2[] = " request: ";
const char kTooFewFrames[] = "Too few frames returned by ";
const char kNoReply1[] = "No reply from ";
const char kNoReply2[] = " within ";
const char kNoReply3[] = " ms to request ";
const char kSendingToServer[] = "Sending message to server: ";
const char kBytesBeforeEncryption[] = " bytes before encryption)";
const char kEncryptError1[] = "Error ";
const char kEncryptError2[] = " encrypting request: ";
const char kSetUpFailed1[] = "Set-up of ";
const char kSetUpFailed2[] = " failed: ";
const char kNotStarted[] = " was stopped before it started";
const char kWrongArgs1[] = "Wrong number of args to ";
const char kWrongArgs2[] = ": ";
const char kUnknownRequest[] = "Unknown request type: ";
const char kUnknownRequestLog1[] = "Unknown request type '";
const char kUnknownRequestLog2[] = "' sent to ";

// Subscriber.
const char kSubscriberName[] = "Subscriber";
const char kPubAddrSuffix[] = "PubAddr";
const char kSubSocketSuffix[] = "SubSocket";
const char kTooFewFramesMsg[] = "Received message with too few frames: ";
const char kBadMetadata[] = "Received message with bad metadata: ";
const char kMonitorStartFailed[] = "Unable to start connection monitor for new subscriber: ";
const char kConnectedSubscriber1[] = "Connected subscriber ";
const char kConnectedSubscriber2[] = " to ";
const char kDisconnectedSubscriber1[] = "Disconnected subscriber ";
const char kDisconnectedSubscriber2[] = " from ";
const char kCanNotConnect[] = "Can not connect to ";
const char kCanNotDisconnectFrom[] = "Can not disconnect from ";
const char kCanNotDisconnectTo[] = "Can not disconnect to ";
const char kUnableTo[] = "Unable to ";
const char kSubscribeTo[] = "subscribe to";
const char kUnsubscribeFrom[] = "unsubscribe from";
const char kSubscribingTo[] = "subscribing to";
const char kUnsubscribingFrom[] = "unsubscribing from";
const char kFailedToSendSubscription[] = "Failed to send subscription message to server";
const char kShortOneTimeTopic1[] = "One-time topic of ";
const char kShortOneTimeTopic2[] = " bytes refused: at least 36 are needed";
const char kSubscriberPort1[] = "Subscriber ";
const char kSubscriberPort2[] = " (port ";
const char kSubscriberPort3[] = ") ";
const char kDestructorSubscriber[] = "~Subscriber()";
const char kWaitingForMonitor[] = "Waiting for monitor thread to end";
const char kWorkerPipeFull1[] = "Worker ";
const char kWorkerPipeFull2[] = " is at its high-water mark; messages dropped so far: ";
const char kSnapshotCompleteLost1[] = "Snapshot completion could not be handed to worker ";
const char kSnapshotCompleteLost2[] = " within ";
const char kSnapshotCompleteLost3[] = " ms; that worker will not acknowledge the snapshot";

// Worker.
const char kWorkerName[] = "Worker";
const char kQueueCreateFailed[] = "Unable to create worker notify queue";
const char kCannotParseTopic[] = "Cannot parse message topic: ";
const char kSnapshotShortSubject1[] = "Snapshot update with topic ";
const char kSnapshotShortSubject2[] =
    " contained subscribed topic with too few characters: expected at least ";
const char kActual[] = ", actual: ";
const char kCouldNotAssignTopicFields[] = "Could not assign topic fields";
const char kSnapshotMessageFor[] = "Snapshot message for ";
const char kQueuedMessageFor[] = "Queued message for ";
const char kMissingGenesis[] = " missing MSG_GENESIS";
const char kMissingSymbol[] = " missing VENDOR_SYMBOL";
const char kMissingIso[] = " missing ISO_CODE";
const char kBadMessageFromServer[] = "Bad message from server: ";
const char kUndecodable1[] = "Dropping message for topic ";
const char kUndecodable2[] = ": data frame names no known encoding (first byte ";
const char kWorkerUnableToConnect[] = "Worker unable to connect to ";
const char kWrongArgsSnapshotComplete[] = "Wrong number of args to SNAPSHOT_COMPLETE: ";
const char kOttNotFound1[] = "One time topic ";
const char kOttNotFound2[] = " not found in map";
const char kTopicNotWaiting1[] = "Topic ";
const char kTopicNotWaiting2[] = " was not waiting on snapshots";
const char kAlreadyPending[] = "Worker is already pending snapshots for topic ";
const char kAliasExists1[] = "One time topic ";
const char kAliasExists2[] = " already exists as alias for ";
const char kAliasExists3[] = " and cannot be used for ";
const char kDestructorWorker[] = "~Worker()";

// Notify queue.
const char kUnableToOpenPipe[] = "Unable to open tcp pipe: error ";
const char kUnableToNotify[] = "Unable to notify ";
const char kUnableToDrain[] = "Unable to drain ";
const char kColonError[] = ": error ";
const char kTimerError[] = "Timer error: ";
const char kQueueFull1[] = "Notify queue ";
const char kQueueFull2[] = " was full (";
const char kQueueFull3[] = " messages) and dropped ";
const char kQueueFull4[] = " messages (total ";

// Collector.
const char kNullCallback[] = "Callback must not be null";
const char kSourceInvalid1[] = "Source [";
const char kSourceInvalid2[] = "] is invalid";
const char kNoDescriptor[] = "Unable to open file descriptor for callback";
const char kAlreadyRegistered1[] = "Callback for [";
const char kAlreadyRegistered2[] = "] already registered for source [";
const char kFdInvalid1[] = "File descriptor [";
const char kFdInvalid2[] = "] is invalid for dispatch";
const char kPrefixNotAssociated1[] = "Topic prefix [";
const char kPrefixNotAssociated2[] = "]  for source [";
const char kPrefixNotAssociated3[] = "] is not associated with a callback";
const char kFdNotAssociated1[] = "File descriptor [";
const char kFdNotAssociated2[] = "] is not associated with a callback";
const char kQueueNotFound1[] = "Queue with file descriptor [";
const char kQueueNotFound2[] = "] and prefix [";
const char kQueueNotFound3[] = "] for source [";
const char kQueueNotFound4[] = "] not found";
const char kNotRegistered1[] = "Callback for [";
const char kNotRegistered2[] = "] for source [";
const char kNotRegistered3[] = "] not registered, ";
const char kTopicsKnown[] = "topics known: ";
const char kPollReturnedError[] = "Poll returned error ";
const char kDispatchReentered[] = "dispatch called from one of its own callbacks";
const char kDestructorCollector[] = "~Collector";
const char kWaitingForPollThread[] = "Waiting for poll thread to end";

// Latency tracker.
const char kLatencies[] = "Latencies (ms):";

// Recovery channel.
const char kRecoveryChannelName[] = "RecoveryChannel";
const char kRecoverySocketSuffix[] = "RecoverySocket";
const char kRecoveryQueueCreateFailed[] = "Unable to create recovery notify queue";
const char kFailedToStartMonitor[] = "Failed to start monitor: ";
const char kRecoveryConnected[] = "Recovery channel connected to ";
const char kDisconnectedRecovery1[] = "Disconnected recovery channel ";
const char kRecoveryChannelId[] = "Recovery channel ";
const char kUnknownCommand1[] = "Unknown command '";
const char kUnknownCommand2[] = "' sent to RecoveryChannel";
const char kUnknownCommand[] = "Unknown command: ";
const char kBadMetadataShort[] = "Received message with bad metadata";
const char kRecoveryShortSubject1[] = "Recovery message with topic ";
const char kDestructorRecovery[] = "~RecoveryChannel()";

}  // namespace texts
}  // namespace Datafeed
}  // namespace Quorvel
