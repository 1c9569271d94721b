// The members every message encoding (IterMap, mInt, MsgT) declares alike,
// written once. Each encoding must keep its own class, base, members and
// exported symbols (applications link against MD::IterMap::getInt, not a
// shared template), so what is shared is the declaration list, spelled out
// by these two macros inside each class; the definitions behind them are
// shared the same way in the encodings' sources.
//
// Included by the encoding headers only; applications need not include it.
#pragma once

// Inside `class Field`: the cursor's one member, its construction, its
// walking and its typed conversions. Each encoding adds type(), size(),
// header_length(), data_ptr() and what else its layout has.
#define MD_ENCODING_FIELD_MEMBERS                                                \
  explicit Field(char* ptr = nullptr) : m_ptr(ptr) {}                            \
  FieldID id() const;                                                            \
  char* ptr() const { return m_ptr; }                                            \
  char* id_ptr() const { return m_ptr; }                                         \
  char* next_ptr() const { return data_ptr() + size(); }                         \
  void next() { m_ptr = next_ptr(); }                                            \
  /* Bytes the field spans, 0 when it would run past `end`. */                   \
  size_t checked_extent(const char* end) const;                                  \
  void describe(const char* end, FieldID& id, TypeID& type, size_t& size) const; \
  bool isValid() const { return m_ptr != nullptr; }                              \
  bool operator==(const Field& o) const { return m_ptr == o.m_ptr; }             \
                                                                                 \
  operator char() const;                                                         \
  operator int32_t() const;                                                      \
  operator int64_t() const;                                                      \
  operator float() const;                                                        \
  operator double() const;                                                       \
  operator MD_EpochNS() const;                                                   \
  operator MD_Message::String() const;                                           \
  operator MD_Message::Buffer() const;                                           \
                                                                                 \
 private:                                                                        \
  char* m_ptr;

// Inside the encoding class, after its Field: the header length, the
// constructors and the whole MD_Message interface. `BYTES_POOLS` is what the
// constructor from bytes with an allocator draws from (`allocator`, or
// `DEFAULT_ALLOCATOR` for an encoding that ignores it). Leaves the class in
// its private section.
#define MD_ENCODING_MEMBERS(Cls, PROTOCOL, HEADER_LENGTH, BYTES_POOLS)                        \
  static constexpr size_t DATA_START = HEADER_LENGTH;                                         \
                                                                                              \
  explicit Cls(bool opt) : MD_Message() {                                                     \
    (void)opt;                                                                                \
    writeHeader();                                                                            \
  }                                                                                           \
  Cls(bool opt, const Allocator& allocator) : MD_Message(allocator) {                         \
    (void)opt;                                                                                \
    writeHeader();                                                                            \
  }                                                                                           \
  Cls(const unsigned char* ptr, uint32_t size) : MD_Message() { setBinary(ptr, size); }       \
  Cls(const unsigned char* ptr, uint32_t size, const Allocator& allocator)                    \
      : MD_Message(BYTES_POOLS) {                                                             \
    (void)allocator;                                                                          \
    setBinary(ptr, size);                                                                     \
  }                                                                                           \
  Cls(const Cls& src) : MD_Message() { *this = src; }                                         \
  Cls(Cls&& src) : MD_Message() { swap(src); }                                                \
  ~Cls() override = default;                                                                  \
                                                                                              \
  PROTOCOLS::MsgProtocol protocol() const override { return PROTOCOLS::PROTOCOL; }            \
  const uint8_t* getDataPtr(FieldID id, TypeID& type, int& size) const override;              \
  std::unique_ptr<MD_Message> create() const override;                                        \
  std::unique_ptr<MD_Message> clone() const override;                                         \
  std::unique_ptr<MD_Message> move() override;                                                \
                                                                                              \
  bool getChar(FieldID id, char& result) const override;                                      \
  bool getInt(FieldID id, int& result) const override;                                        \
  bool getInt64(FieldID id, int64_t& result) const override;                                  \
  bool getFloat(FieldID id, float& result) const override;                                    \
  bool getDouble(FieldID id, double& result) const override;                                  \
  bool getString(FieldID id, String& result) const override;                                  \
  bool getBuffer(FieldID id, Buffer& result) const override;                                  \
  bool getDateTime(FieldID id, MD_DateTime& result) const override;                           \
  bool getEpochNS(FieldID id, MD_EpochNS& result) const override;                             \
                                                                                              \
  bool addChar(FieldID id, char value) override;                                              \
  bool addInt(FieldID id, int value) override;                                                \
  bool addInt64(FieldID id, int64_t value) override;                                          \
  bool addFloat(FieldID id, float value) override;                                            \
  bool addDouble(FieldID id, double value) override;                                          \
  bool addString(FieldID id, String value) override;                                          \
  bool addBuffer(FieldID id, Buffer value) override;                                          \
  bool addDateTime(FieldID id, MD_DateTime value) override;                                   \
  bool addEpochNS(FieldID id, MD_EpochNS value) override;                                     \
                                                                                              \
  bool updateChar(FieldID id, char value) override;                                           \
  bool updateInt(FieldID id, int value) override;                                             \
  bool updateInt64(FieldID id, int64_t value) override;                                       \
  bool updateFloat(FieldID id, float value) override;                                         \
  bool updateDouble(FieldID id, double value) override;                                       \
  bool updateString(FieldID id, String value) override;                                       \
  bool updateBuffer(FieldID id, Buffer value) override;                                       \
  bool updateDateTime(FieldID id, MD_DateTime value) override;                                \
  bool updateEpochNS(FieldID id, MD_EpochNS value) override;                                  \
                                                                                              \
  bool erase(FieldID id) override;                                                            \
  bool erase(const std::set<uint16_t>& ids) override;                                         \
  bool erase(const std::vector<uint16_t>& ids) override;                                      \
  void clear() override;                                                                      \
  bool empty() const override { return m_data->size() <= DATA_START; }                        \
  bool exists(FieldID id) const override { return m_pOffsets->get(id) != 0; }                 \
  const uint8_t* getBinary() const override {                                                 \
    return reinterpret_cast<const uint8_t*>(m_data->begin());                                 \
  }                                                                                           \
  bool setBinary(const uint8_t* data, uint32_t size) override;                                \
  uint32_t getSize() const override { return uint32_t(m_data->size()); }                      \
                                                                                              \
  using MD_Message::get;                                                                      \
  using MD_Message::add;                                                                      \
  using MD_Message::update;                                                                   \
  using MD_Message::getString;                                                                \
  using MD_Message::addString;                                                                \
  using MD_Message::updateString;                                                             \
  using MD_Message::erase;                                                                    \
                                                                                              \
  Cls& operator=(const Cls& src);                                                             \
                                                                                              \
 private:                                                                                     \
  void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter) const override; \
  void writeHeader();                                                                         \
                                                                                              \
  template <class T>                                                                          \
  bool getHelper(FieldID id, T& result) const;
