// Fuzz target for message decoding: arbitrary bytes go through
// createFromBytes, every field is read, the message is printed in both
// styles, copied into each encoding and edited.
#include <MD/MD_Message.h>
#include <MD/MD_MsgPrinter.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// The dictionary the corpus was written against: every catalogue type once.
const char kDictionary[] =
    "INT_10 10 INT\nSTRING_20 20 STRING\nDOUBLE_30 30 DOUBLE\nBUFFER_40 40 BUFFER\n"
    "EPOCH_41 41 EPOCH_NSEC\nCHAR_50 50 CHAR\nFLOAT_60 60 FLOAT\nINT64_70 70 INT64\n"
    "DATETIME_80 80 DATETIME\nSHORT_90 90 SHORT\nBID_WHOLE 100 INT\nBID_NUM 101 INT\n"
    "BID_DENOM 102 INT\nUINT_110 110 UINT\nFRACTION_111 111 FRACTION\nRAW_112 112 RAW\n"
    "VECTOR_113 113 VECTOR\nEND_MARK 65535 INT\n";

// Writes kDictionary without its terminating NUL to a temporary file, loads it in the text format
// and removes it; it returns true only so a static can hold the result and the load runs once.
bool load_dictionary() {
  char path[] = "/tmp/md_fuzz_dict_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  if (::write(fd, kDictionary, sizeof kDictionary - 1) != ssize_t(sizeof kDictionary - 1))
    std::abort();
  ::close(fd);
  MD::MD_FieldMap::reload_text(path);
  ::unlink(path);
  return true;
}

// Calls every typed getter on every field whatever its type, so each getter meets mismatched
// types; results are ignored, only crashes count.
void exercise(MD::MD_Message& m) {
  std::vector<uint16_t> ids;
  m.get_field_ids(ids);
  for (uint16_t id : ids) {
    MD::MD_Message::TypeID type;
    int size;
    // getDataPtr is the one getter here whose std::domain_error is caught.
    try {
      m.getDataPtr(id, type, size);
    } catch (const std::domain_error&) {
    }
    char c;
    int i;
    int64_t l;
    float f;
    double d;
    MD::MD_Message::String s;
    MD::MD_Message::Buffer b;
    MD::MD_DateTime dt;
    MD::MD_EpochNS e;
    m.getChar(id, c);
    m.getInt(id, i);
    m.getInt64(id, l);
    m.getFloat(id, f);
    m.getDouble(id, d);
    m.getString(id, s);
    m.getBuffer(id, b);
    m.getDateTime(id, dt);
    m.getEpochNS(id, e);
  }
  // Walks every field through the iterator alone.
  for (auto it = m.begin(); it != m.end(); ++it) {
  }
  std::ostringstream os;
  os << m;
  try {
    os << MD::PriceOutput(m);
  } catch (const std::domain_error&) {
    // an id the dictionary lacks: documented for the price style
  }
  double price;
  // Ids 100, 101 and 102 are BID_WHOLE, BID_NUM and BID_DENOM in kDictionary, read together into
  // one price.
  m.getWND(100, 101, 102, price);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = load_dictionary();
  (void)loaded;
  std::unique_ptr<MD::MD_Message> msg = MD::MD_Message::createFromBytes(data, uint32_t(size));
  // Bytes the decoder refuses yield no message and end the input.
  if (!msg) return 0;
  exercise(*msg);
  const uint8_t protocols[] = {MD::PROTOCOLS::ITERMAP, MD::PROTOCOLS::MINT, MD::PROTOCOLS::MSGT};
  for (uint8_t pb : protocols) {
    std::unique_ptr<MD::MD_Message> copy = MD::MD_Message::createFromPB(pb);
    copy->copyMsg(*msg);
    exercise(*copy);
    // What an encoding wrote, it reads back.
    std::unique_ptr<MD::MD_Message> again =
        MD::MD_Message::createFromBytes(copy->getBinary(), copy->getSize());
    // Only the sizes are compared, not the bytes.
    if (again->getSize() != copy->getSize()) std::abort();
  }
  std::unique_ptr<MD::MD_Message> clone = msg->clone();
  std::vector<uint16_t> ids;
  clone->get_field_ids(ids);
  // The first id is erased alone, then the whole list including it again, so erasing an absent id
  // runs too.
  if (!ids.empty()) {
    clone->erase(ids.front());
    clone->erase(std::vector<uint16_t>(ids.begin(), ids.end()));
  }
  // Ids 20 and 10 are STRING_20 and INT_10 in kDictionary; after the erase above they are absent
  // whenever the message had fields.
  clone->updateString(20, "fuzz");
  clone->updateInt(10, 40000);
  exercise(*clone);
  return 0;
}
