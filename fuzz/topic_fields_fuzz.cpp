// Fuzz target for what a worker does with the topic and data frames of a
// live update: the topic is split into its four parts, the data frame is
// decoded, and the topic fields and the genesis stamp are written into it.
// Input: first byte = topic length (mod the input size), then the topic,
// then the data frame.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>

#include "DataPathUtils.h"
#include "private/Message.h"

namespace {

const char kDictionary[] =
    "QRV_PRODUCT_CODE 4 INT\nISO_CODE 17 STRING\nVENDOR_SYMBOL 1010 STRING\n"
    "MSG_GENESIS 1409 INT64\nSECURITY_TYPE 13129 STRING\nSEQ 500 INT64\nPRICE 600 DOUBLE\n";

bool load_dictionary() {
  char path[] = "/tmp/topic_fuzz_dict_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  if (::write(fd, kDictionary, sizeof kDictionary - 1) != ssize_t(sizeof kDictionary - 1))
    std::abort();
  ::close(fd);
  MD::MD_FieldMap::reload_text(path);
  ::unlink(path);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = load_dictionary();
  (void)loaded;
  if (size == 0) return 0;
  const size_t topic_size = data[0] % size;
  const char* topic = reinterpret_cast<const char*>(data + 1);
  const size_t frame_size = size - 1 - topic_size;

  int code = 0;
  std::string security, symbol, iso;
  const std::string topic_text(topic, topic_size);
  if (Quorvel::Datafeed::split_message_topic_pv1(topic_text, code, security, symbol, iso)) {
    if (topic_text.find('\0') == std::string::npos &&
        security.size() + iso.size() + symbol.size() >= topic_size)
      std::abort();  // the parts never hold more than the topic
  }

  Quorvel::Datafeed::Message message;
  message.assign_topic(topic, topic_size);
  message.assign_data(zmq::message_t(data + 1 + topic_size, frame_size),
                      MD::MD_Message::DEFAULT_ALLOCATOR);
  if (message.populate_topic_fields(1)) {
    message.data->updateInt64(MD::FIELDS::MSG_GENESIS, 42);
    std::string read_back;
    if (!message.data->getString(MD::FIELDS::VENDOR_SYMBOL, read_back) || read_back != symbol)
      std::abort();
  }
  return 0;
}
