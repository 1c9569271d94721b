// MD_Message: the market-data message, a map from 16-bit field ids to typed
// values held at all times in its encoded wire form, with an offset index
// for constant-time lookup. Three encodings implement it (IterMap, MsgT,
// mInt); the factories below pick one from received bytes or a protocol
// byte. The data path hands every decoded frame to applications as an
// MD_Message&, and applications build, encode and print messages too.
//
// Errors are reported as false plus a diagnostic on standard error; the only
// exceptions are the dictionary's (first message of a process) and the
// documented std::domain_error of lookups by unknown id or name.
#pragma once

#include <MD/MD_DateTime.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Storage.h>
#include <MD/MD_Types.h>
#include <MD/MD_Variant.h>
#include <vorn/Export.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MD {

class QRVQD_API MD_Message {
 public:
  typedef FIELDS::FieldID FieldID;
  typedef DATATYPES::TypeID TypeID;
  typedef MD::MD_Variant MD_Variant;

  // View of a text field: `size` characters, NUL-terminated in the message.
  struct String {
    const char* ptr;
    uint16_t size;
  };
  // View of a byte-block field.
  struct Buffer {
    const void* ptr;
    uint16_t size;
  };

  // The pools a message takes its buffer and index from; null = default pool.
  struct Allocator {
    Allocator() {}
    Allocator(std::shared_ptr<ReusableContainer<MsgData>> data,
              std::shared_ptr<ReusableContainer<Optimizer>> offsets)
        : data_container(std::move(data)), offsets_container(std::move(offsets)) {}
    std::shared_ptr<ReusableContainer<MsgData>> data_container;
    std::shared_ptr<ReusableContainer<Optimizer>> offsets_container;
  };

  // Iteration over (id, value) pairs in wire order; the id list is copied
  // when the iterator is made. Stops at id 65535, the end marker.
  class QRVQD_API const_iterator {
   public:
    typedef std::pair<uint16_t, MD_Variant> value_type;
    typedef std::forward_iterator_tag iterator_category;
    typedef std::ptrdiff_t difference_type;
    typedef const value_type* pointer;
    typedef const value_type& reference;

    const_iterator(const MD_Message* msg, bool at_end);
    const value_type& operator*() const { return m_result; }
    const value_type* operator->() const { return &m_result; }
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& o) const { return getId() == o.getId(); }
    bool operator!=(const const_iterator& o) const { return !(*this == o); }
    uint16_t getId() const { return m_ids[m_pos]; }

   private:
    void load();

    const MD_Message* m_msg;
    std::vector<uint16_t> m_ids;
    uint32_t m_pos;
    value_type m_result;
  };

  static const Allocator DEFAULT_ALLOCATOR;
  static constexpr FieldID END_ID = 65535;

  MD_Message();
  explicit MD_Message(const Allocator& allocator);
  virtual ~MD_Message();

  // ---- factories -------------------------------------------------------
  // Decodes received bytes; the first byte picks the encoding (6 mInt,
  // 70 MsgT, 1 IterMap). Null for empty input or an unknown protocol byte.
  static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size,
                                                     const Allocator& allocator);
  static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size);
  // An empty message of the given protocol; null when it has no encoding.
  static std::unique_ptr<MD_Message> createFromPB(uint8_t protocol_byte);
  // An empty message of the protocol named in "message/preferred.conf".
  static std::unique_ptr<MD_Message> createPreferred(bool check_initial_only);

  // ---- the encoding interface ----------------------------------------
  virtual PROTOCOLS::MsgProtocol protocol() const = 0;
  virtual const uint8_t* getDataPtr(FieldID id, TypeID& type, int& size) const = 0;
  virtual std::unique_ptr<MD_Message> create() const = 0;
  virtual std::unique_ptr<MD_Message> clone() const = 0;
  virtual std::unique_ptr<MD_Message> move() = 0;

  virtual bool getChar(FieldID id, char& result) const = 0;
  virtual bool getInt(FieldID id, int& result) const = 0;
  virtual bool getInt64(FieldID id, int64_t& result) const = 0;
  virtual bool getFloat(FieldID id, float& result) const = 0;
  virtual bool getDouble(FieldID id, double& result) const = 0;
  virtual bool getString(FieldID id, String& result) const = 0;
  virtual bool getBuffer(FieldID id, Buffer& result) const = 0;
  virtual bool getDateTime(FieldID id, MD_DateTime& result) const = 0;
  virtual bool getEpochNS(FieldID id, MD_EpochNS& result) const = 0;

  virtual bool addChar(FieldID id, char value) = 0;
  virtual bool addInt(FieldID id, int value) = 0;
  virtual bool addInt64(FieldID id, int64_t value) = 0;
  virtual bool addFloat(FieldID id, float value) = 0;
  virtual bool addDouble(FieldID id, double value) = 0;
  virtual bool addString(FieldID id, String value) = 0;
  virtual bool addBuffer(FieldID id, Buffer value) = 0;
  virtual bool addDateTime(FieldID id, MD_DateTime value) = 0;
  virtual bool addEpochNS(FieldID id, MD_EpochNS value) = 0;

  virtual bool updateChar(FieldID id, char value) = 0;
  virtual bool updateInt(FieldID id, int value) = 0;
  virtual bool updateInt64(FieldID id, int64_t value) = 0;
  virtual bool updateFloat(FieldID id, float value) = 0;
  virtual bool updateDouble(FieldID id, double value) = 0;
  virtual bool updateString(FieldID id, String value) = 0;
  virtual bool updateBuffer(FieldID id, Buffer value) = 0;
  virtual bool updateDateTime(FieldID id, MD_DateTime value) = 0;
  virtual bool updateEpochNS(FieldID id, MD_EpochNS value) = 0;

  virtual bool erase(FieldID id) = 0;
  virtual bool erase(const std::set<uint16_t>& ids) = 0;
  virtual bool erase(const std::vector<uint16_t>& ids) = 0;
  virtual void clear() = 0;
  virtual bool empty() const = 0;
  virtual bool exists(FieldID id) const = 0;
  virtual const uint8_t* getBinary() const = 0;
  virtual bool setBinary(const uint8_t* data, uint32_t size) = 0;
  virtual uint32_t getSize() const = 0;

  // ---- typed convenience ---------------------------------------------
  bool get(FieldID id, char& v) const { return getChar(id, v); }
  bool get(FieldID id, int& v) const { return getInt(id, v); }
  bool get(FieldID id, int64_t& v) const { return getInt64(id, v); }
  bool get(FieldID id, float& v) const { return getFloat(id, v); }
  bool get(FieldID id, double& v) const { return getDouble(id, v); }
  bool get(FieldID id, String& v) const { return getString(id, v); }
  bool get(FieldID id, Buffer& v) const { return getBuffer(id, v); }
  bool get(FieldID id, MD_DateTime& v) const { return getDateTime(id, v); }
  bool get(FieldID id, MD_EpochNS& v) const { return getEpochNS(id, v); }
  bool get(FieldID id, std::string& v) const { return getString(id, v); }
  bool get(FieldID id, MD_Variant& result) const;

  bool add(FieldID id, char v) { return addChar(id, v); }
  bool add(FieldID id, int v) { return addInt(id, v); }
  bool add(FieldID id, int64_t v) { return addInt64(id, v); }
  bool add(FieldID id, float v) { return addFloat(id, v); }
  bool add(FieldID id, double v) { return addDouble(id, v); }
  bool add(FieldID id, String v) { return addString(id, v); }
  bool add(FieldID id, Buffer v) { return addBuffer(id, v); }
  bool add(FieldID id, MD_DateTime v) { return addDateTime(id, v); }
  bool add(FieldID id, MD_EpochNS v) { return addEpochNS(id, v); }
  bool add(FieldID id, const std::string& v) { return addString(id, v); }
  bool add(FieldID id, const char* v) { return addString(id, v); }
  bool add(FieldID id, const MD_Variant& data);

  bool update(FieldID id, char v) { return updateChar(id, v); }
  bool update(FieldID id, int v) { return updateInt(id, v); }
  bool update(FieldID id, int64_t v) { return updateInt64(id, v); }
  bool update(FieldID id, float v) { return updateFloat(id, v); }
  bool update(FieldID id, double v) { return updateDouble(id, v); }
  bool update(FieldID id, String v) { return updateString(id, v); }
  bool update(FieldID id, Buffer v) { return updateBuffer(id, v); }
  bool update(FieldID id, MD_DateTime v) { return updateDateTime(id, v); }
  bool update(FieldID id, MD_EpochNS v) { return updateEpochNS(id, v); }
  bool update(FieldID id, const std::string& v) { return updateString(id, v); }
  bool update(FieldID id, const char* v) { return updateString(id, v); }
  bool update(FieldID id, const MD_Variant& data);

  // Text forms. A text longer than 65535 characters does not fit a String
  // view: refused with false and a diagnostic, never cut short.
  bool getString(FieldID id, std::string& result) const;
  bool addString(FieldID id, const std::string& value);
  bool addString(FieldID id, const char* value);
  bool addString(FieldID id, const char* value, uint16_t length) {
    return addString(id, String{value, length});
  }
  bool updateString(FieldID id, const std::string& value);
  bool updateString(FieldID id, const char* value);
  bool updateString(FieldID id, const char* value, uint16_t length) {
    return updateString(id, String{value, length});
  }

  // A price sent as whole part, numerator and denominator.
  bool getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const;
  // Adds or updates every field of `src` here.
  void copyMsg(const MD_Message& src);
  void get_field_ids(std::vector<uint16_t>& ids) const;
  const_iterator begin() const { return const_iterator(this, false); }
  const_iterator end() const { return const_iterator(this, true); }
  size_t fieldCount() const;
  void print() const;

  const MD_FieldMap& fieldMap() const { return fmap; }

 protected:
  MD_Message(const MD_Message& other);

  void printError(FieldID id, TypeID type, size_t size) const;
  // Reports a value whose length does not fit the 16-bit size of a view.
  static bool refuseLength(size_t length);
  void swap(MD_Message& other);
  // Resets the buffer to `header_len` bytes (writing `header` when given)
  // and empties the index.
  void resetTo(const char* header, size_t header_len, bool write_header);

  template <class Field>
  Field getField(FieldID id) const {
    return Field(m_data->begin() + m_pOffsets->get(id));
  }
  // Indexes the fields from `i` to the end of the buffer, cutting fields the
  // dictionary rejects and fields that run past the end of the buffer.
  template <class Field>
  void optimize(char* i);
  template <class Field>
  static char* indexRun(char* i, const char* end, const char* begin, const MD_FieldMap::Slot* slots,
                        size_t slot_count, Optimizer::Entry* table, unsigned shift, size_t& room);
  template <class Field>
  void reportBadField(const char* i, const char* end, std::atomic<int>& printnum) const;
  void reportRemainder(const std::atomic<int>& printnum) const;
  template <class Field, class Iter>
  bool bulkErase(Iter first, Iter last, size_t num_fields);

  // Steps every encoding takes alike, given its field cursor and header length.
  template <class Field>
  bool replaceBytes(const uint8_t* data, uint32_t size, size_t data_start);
  template <class Field>
  void walkFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter,
                    size_t data_start) const;
  template <class Field>
  bool eraseField(FieldID id, size_t data_start);
  // Adding and updating a typed field, alike in every encoding but for the
  // layout and the reports its Codec gives.
  template <class Codec, class T>
  bool addAs(FieldID id, const T& value, bool only_if_absent);
  template <class Codec, class T>
  bool updateAs(FieldID id, const T& value);
  template <class Codec, class T>
  void appendAs(FieldID id, const T& value);
  template <class Codec, class T>
  bool refuseAs(const char* text, FieldID id, TypeID type, const T& value) const;
  template <class Codec, class T>
  bool acceptableAs(FieldID id, const T& value) const;
  // The indexed field of `id` when it lies wholly inside the buffer, else null.
  template <class Field>
  char* boundedField(FieldID id) const;
  // getDataPtr for encodings whose fields carry their own type.
  template <class Field>
  const uint8_t* selfTypedDataPtr(FieldID id, TypeID& type, int& size) const;

  const MD_FieldMap& fmap;
  ReusableContainerWrapper<MsgData> m_data;
  ReusableContainerWrapper<Optimizer> m_pOffsets;

 private:
  MD_Message& operator=(const MD_Message&);
  virtual void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter) const = 0;
};

// Selects the price style of the printer: os << PriceOutput(msg).
class QRVQD_API PriceOutput {
 public:
  explicit PriceOutput(const MD_Message& msg) : m_msg(msg) {}
  const MD_Message& m_msg;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const MD_Message& msg);
QRVQD_API std::ostream& operator<<(std::ostream& os, const PriceOutput& out);

}  // namespace MD
