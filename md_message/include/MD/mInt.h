// mInt: the compact message encoding with protocol byte 6. The protocol byte,
// then fields of a little-endian 16-bit id, a one-byte size and up to 255
// data bytes; integers take 1, 2 or 4 bytes as the value allows. Types come
// from the dictionary; the size byte alone says where the next field starts.
#pragma once

#include <MD/MD_Message.h>
#include <vorn/Export.h>

namespace MD {

class QRVQD_API mInt : public MD_Message {
 public:
  // A view on one field inside an mInt buffer.
  class QRVQD_API Field {
   public:
    static constexpr bool drop_rest_on_reject = false;

    explicit Field(char* ptr = nullptr) : m_ptr(ptr) {}
    FieldID id() const;
    TypeID type() const;
    uint8_t size() const { return uint8_t(m_ptr[2]); }
    uint8_t header_length() const { return 3; }
    char* ptr() const { return m_ptr; }
    char* id_ptr() const { return m_ptr; }
    char* size_ptr() const { return m_ptr + 2; }
    char* data_ptr() const { return m_ptr + 3; }
    char* next_ptr() const { return data_ptr() + size(); }
    void next() { m_ptr = next_ptr(); }
    size_t checked_extent(const char* end) const;
    void describe(const char* end, FieldID& id, TypeID& type, size_t& size) const;
    bool isValid() const { return m_ptr != nullptr; }
    bool operator==(const Field& o) const { return m_ptr == o.m_ptr; }

    operator char() const;
    operator int32_t() const;
    operator int64_t() const;
    operator float() const;
    operator double() const;
    operator MD_EpochNS() const;
    operator MD_Message::String() const;
    operator MD_Message::Buffer() const;

   private:
    char* m_ptr;
  };

  static constexpr size_t DATA_START = 1;

  explicit mInt(bool opt) : MD_Message() {
    (void)opt;
    writeHeader();
  }
  mInt(bool opt, const Allocator& allocator) : MD_Message(allocator) {
    (void)opt;
    writeHeader();
  }
  mInt(const unsigned char* ptr, uint32_t size) : MD_Message() { setBinary(ptr, size); }
  mInt(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
      : MD_Message(allocator) {
    setBinary(ptr, size);
  }
  mInt(const mInt& src) : MD_Message() { *this = src; }
  mInt(mInt&& src) : MD_Message() { swap(src); }
  ~mInt() override = default;

  PROTOCOLS::MsgProtocol protocol() const override { return PROTOCOLS::MINT; }
  const uint8_t* getDataPtr(FieldID id, TypeID& type, int& size) const override;
  std::unique_ptr<MD_Message> create() const override;
  std::unique_ptr<MD_Message> clone() const override;
  std::unique_ptr<MD_Message> move() override;

  bool getChar(FieldID id, char& result) const override;
  bool getInt(FieldID id, int& result) const override;
  bool getInt64(FieldID id, int64_t& result) const override;
  bool getFloat(FieldID id, float& result) const override;
  bool getDouble(FieldID id, double& result) const override;
  bool getString(FieldID id, String& result) const override;
  bool getBuffer(FieldID id, Buffer& result) const override;
  bool getDateTime(FieldID id, MD_DateTime& result) const override;
  bool getEpochNS(FieldID id, MD_EpochNS& result) const override;

  bool addChar(FieldID id, char value) override;
  bool addInt(FieldID id, int value) override;
  bool addInt64(FieldID id, int64_t value) override;
  bool addFloat(FieldID id, float value) override;
  bool addDouble(FieldID id, double value) override;
  bool addString(FieldID id, String value) override;
  bool addBuffer(FieldID id, Buffer value) override;
  bool addDateTime(FieldID id, MD_DateTime value) override;
  bool addEpochNS(FieldID id, MD_EpochNS value) override;

  bool updateChar(FieldID id, char value) override;
  bool updateInt(FieldID id, int value) override;
  bool updateInt64(FieldID id, int64_t value) override;
  bool updateFloat(FieldID id, float value) override;
  bool updateDouble(FieldID id, double value) override;
  bool updateString(FieldID id, String value) override;
  bool updateBuffer(FieldID id, Buffer value) override;
  bool updateDateTime(FieldID id, MD_DateTime value) override;
  bool updateEpochNS(FieldID id, MD_EpochNS value) override;

  bool erase(FieldID id) override;
  bool erase(const std::set<uint16_t>& ids) override;
  bool erase(const std::vector<uint16_t>& ids) override;
  void clear() override;
  bool empty() const override { return m_data->size() <= DATA_START; }
  bool exists(FieldID id) const override { return m_pOffsets->get(id) != 0; }
  const uint8_t* getBinary() const override {
    return reinterpret_cast<const uint8_t*>(m_data->begin());
  }
  bool setBinary(const uint8_t* data, uint32_t size) override;
  uint32_t getSize() const override { return uint32_t(m_data->size()); }

  using MD_Message::get;
  using MD_Message::add;
  using MD_Message::update;
  using MD_Message::getString;
  using MD_Message::addString;
  using MD_Message::updateString;
  using MD_Message::erase;

  mInt& operator=(const mInt& src);

 private:
  void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter) const override;
  void writeHeader();

  template <class T>
  bool getHelper(FieldID id, T& result) const;
};

}  // namespace MD
