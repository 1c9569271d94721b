// The consumer's value types: Error, Event with its result map, LogMessage,
// and the count-down latch.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "private/EventImpl.h"
#include "private/LogMessageImpl.h"
#include "private/SimpleLatch.h"

namespace {

using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::Event;
using Quorvel::Datafeed::EventHandler;
using Quorvel::Datafeed::EventImpl;
using Quorvel::Datafeed::LogMessage;
using Quorvel::Datafeed::LogMessageImpl;
using Quorvel::Datafeed::ResultMap;

// Equality needs both code and description to match, so a zero code carrying a note differs from
// NoError.
TEST(Error, EqualityComparesCodeAndDescription) {
  struct Case {
    Error a, b;
    bool equal;
  };
  const Case cases[] = {
      {Error(), Error::NoError, true},
      {Error(Error::QD_NO_ERROR, "note"), Error::NoError, false},
      {Error(Error::QD_E_TIMEOUT, "late"), Error(Error::QD_E_TIMEOUT, "late"), true},
      {Error(Error::QD_E_TIMEOUT, "late"), Error(Error::QD_E_TIMEOUT, "later"), false},
      {Error(Error::QD_E_TIMEOUT, "x"), Error(Error::QD_E_INVAL, "x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.a == c.b) << c.a.code() << " " << c.a.description();
    EXPECT_EQ(!c.equal, c.a != c.b);
  }
}

// The copy and the assignment keep the old value after original is reassigned, and self-assignment
// through a reference must keep the description.
TEST(Error, CopiesAreIndependentAndSelfAssignmentKeepsTheValue) {
  Error original(Error::QD_E_EXISTS, "already there");
  Error copy(original);
  Error assigned;
  assigned = original;
  original = Error(Error::QD_E_UNKNOWN, "changed");
  EXPECT_EQ(Error::QD_E_EXISTS, copy.code());
  EXPECT_EQ("already there", assigned.description());
  Error& alias = assigned;
  assigned = alias;
  EXPECT_EQ("already there", assigned.description());
  EXPECT_EQ(0, Error::NoError.code());
  EXPECT_TRUE(Error::NoError.description().empty());
}

// Keys are stored upper-cased, so "Topic" and "topic" share one entry and the later write wins.
// Iteration follows the upper-cased key order, SNAPSHOTCOUNT before TOPIC.
TEST(ResultMap, KeysAreUpperCasedSoLookupsIgnoreCase) {
  ResultMap map;
  map["Topic"] = "ABC|";
  map["topic"] = "XYZ|";
  map["snapshotCount"] = "7";
  EXPECT_EQ(2u, map.size());
  EXPECT_EQ("XYZ|", map.find("TOPIC")->second);
  std::vector<std::string> keys;
  for (const auto& e : map) keys.push_back(e.first);
  EXPECT_EQ((std::vector<std::string>{"SNAPSHOTCOUNT", "TOPIC"}), keys);
}

// Callback for the made events; the closure points at the caller's call counter.
void count_calls(const Event& event, void* closure) {
  EXPECT_EQ(Event::SUBSCRIBE, event.type());
  ++*static_cast<int*>(closure);
}

Event make_event(int* calls) {
  boost::uuids::uuid id;
  // Byte i is i * 17, giving 0x00, 0x11 and so on up to 0xff, which the id test expects as dashed
  // lower-case hex.
  for (size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(i * 17);
  ResultMap results;
  results["topic"] = "ABC|";
  results["DataMode"] = "1";
  EventHandler handler;
  // A null counter gives a handler without a callback.
  handler.callback = calls ? &count_calls : nullptr;
  handler.closure = calls;
  Event event;
  EventImpl::init_impl(event, Event::SUBSCRIBE, id, Error(Error::QD_E_NOT_FOUND, "gone"), results,
                       handler);
  return event;
}

// A default event is STOP with no error, id, values or handler, and looking up a missing key
// yields an empty string.
TEST(Event, DefaultEventIsAnEmptyStop) {
  Event event;
  EXPECT_EQ(Event::STOP, event.type());
  EXPECT_EQ(Error::NoError, event.error());
  EXPECT_TRUE(event.id().empty());
  EXPECT_TRUE(event.all_values().empty());
  EXPECT_FALSE(event.has_value("anything"));
  EXPECT_EQ("", event.get_value("anything"));
  EventImpl::execute_handler(event);  // no handler: dropped silently
}

TEST(Event, InitBuildsTextsAndValuesAreFoundInAnyCase) {
  int calls = 0;
  Event event = make_event(&calls);
  EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", event.id());
  // all_values joins "KEY: value" pairs with ", " in upper-cased key order, so DATAMODE comes
  // before TOPIC.
  EXPECT_EQ("DATAMODE: 1, TOPIC: ABC|", event.all_values());
  EXPECT_TRUE(event.has_value("Topic"));
  EXPECT_EQ("ABC|", event.get_value("topic"));
  EXPECT_EQ("", event.get_value("missing"));
  EXPECT_EQ(Error::QD_E_NOT_FOUND, event.error().code());
  EventImpl::execute_handler(event);
  EXPECT_EQ(1, calls);
}

// Both the copy and the self-assigned event keep the handler, so running each once brings the
// counter to 2.
TEST(Event, CopyAndAssignmentIncludingSelfKeepEveryField) {
  int calls = 0;
  Event original = make_event(&calls);
  Event copy(original);
  Event assigned;
  assigned = original;
  Event& alias = assigned;
  assigned = alias;
  for (const Event* e : {&copy, &assigned}) {
    EXPECT_EQ(Event::SUBSCRIBE, e->type());
    EXPECT_EQ(original.id(), e->id());
    EXPECT_EQ(original.all_values(), e->all_values());
    EXPECT_EQ("ABC|", e->get_value("TOPIC"));
    EventImpl::execute_handler(*e);
  }
  EXPECT_EQ(2, calls);
}

TEST(Event, TypeNamesAndNumbersForTypesWithoutOne) {
  EXPECT_EQ("SUBSCRIBE", Event::to_string(Event::SUBSCRIBE));
  EXPECT_EQ("RECOVERY_COMPLETE", Event::to_string(Event::RECOVERY_COMPLETE));
  EXPECT_EQ("STOP", Event::to_string(Event::STOP));
  // Types without a name, COUNT and values past it, print as their number.
  EXPECT_EQ("13", Event::to_string(Event::COUNT));
  EXPECT_EQ("15", Event::to_string(static_cast<Event::EventType>(15)));
}

TEST(EventHandler, PrintsCallbackAndClosurePointers) {
  EventHandler handler;
  std::ostringstream os;
  os << handler;
  std::ostringstream expected;
  // The expected text streams null pointers the same way, so it follows the platform's pointer
  // format.
  expected << "{ callback [" << static_cast<const void*>(nullptr) << "] closure ["
           << static_cast<const void*>(nullptr) << "] }";
  EXPECT_EQ(expected.str(), os.str());
}

// A default message has level LOG_ALL and no text. copy_values fills every field from the
// framework record, and copy, assignment and self-assignment keep every field.
TEST(LogMessage, BuiltFromAFrameworkRecordAndCopied) {
  vorn::Logger::Message record("text of record", vorn::VORN_LOG_WARN, "dir/file.cpp", 42);
  LogMessage message;
  EXPECT_EQ(LogMessage::LOG_ALL, message.get_level());
  EXPECT_TRUE(message.get_text().empty());
  LogMessageImpl::copy_values(message, record);
  LogMessage copy(message);
  LogMessage assigned;
  assigned = message;
  LogMessage& alias = assigned;
  assigned = alias;
  for (const LogMessage* m : {&message, &copy, &assigned}) {
    EXPECT_EQ("text of record", m->get_text());
    EXPECT_EQ(record.m_file, m->get_filename());
    EXPECT_EQ(42, m->get_line_number());
    EXPECT_EQ(LogMessage::LOG_WARN, m->get_level());
    EXPECT_EQ(record.m_tid, m->get_thread_id());
    EXPECT_EQ(record.m_time, m->get_time());
    EXPECT_EQ(record.m_time_us, m->get_microseconds());
  }
}

// Levels convert by number; values outside the known range, such as 7 and -1, fall back to
// LOG_ALL.
TEST(LogMessage, FrameworkLevelsMapByNumber) {
  struct Case {
    int vorn;
    LogMessage::LogLevel level;
  };
  const Case cases[] = {{0, LogMessage::LOG_ALL},   {1, LogMessage::LOG_DEBUG},
                        {4, LogMessage::LOG_ERROR}, {6, LogMessage::LOG_NONE},
                        {7, LogMessage::LOG_ALL},   {-1, LogMessage::LOG_ALL}};
  for (const Case& c : cases)
    EXPECT_EQ(c.level, LogMessageImpl::convert_from_vorn(static_cast<vorn::LogLevel>(c.vorn)))
        << c.vorn;
}

// The latch opens once another thread counts it down from 2. A further signal keeps the count at 0
// instead of wrapping, and wait_for on an open latch reports no_timeout.
TEST(SimpleLatch, OpensWhenCountedDownFromAnotherThread) {
  SimpleLatch latch(2);
  std::thread t([&] {
    latch.signal();
    latch.signal();
  });
  latch.wait();
  t.join();
  EXPECT_EQ(0u, latch.count());
  latch.signal();  // an open latch stays open
  EXPECT_EQ(0u, latch.count());
  EXPECT_EQ(std::cv_status::no_timeout, latch.wait_for(std::chrono::seconds(1)));
}

// A latch still closed makes wait_for report timeout once the given wait runs out.
TEST(SimpleLatch, WaitForTimesOutWhileClosed) {
  SimpleLatch latch(1);
  EXPECT_EQ(std::cv_status::timeout, latch.wait_for(std::chrono::milliseconds(20)));
}

}  // namespace
