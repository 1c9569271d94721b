// vorn::RT_Message: the record message of the RT protocol - a record image or
// update, a reply, a service or a line-control message - and vorn::rt_errno,
// the result code of every RT operation.
//
// A message carries a key, a request tag, a flag byte, an error code with a
// description, a stale reason, a permissions text and up to 254 fields (a
// 16-bit fid and a value of at most 255 bytes). Consumers, publishers, the
// record cache and the protocol engine build and read it; on the wire it has
// the layout written by serialize (big-endian, except the little-endian fid
// list). Messages are values: copies are deep, one thread uses one message.
// Errors are returned as rt_errno codes; nothing throws except allocation.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/RT_Field.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

enum rt_errno : int {
  RT_NO_ERROR = 0,
  RT_E_START = -50,
  RT_E_UNKNOWN = -51,
  RT_E_NO_SERV = -52,
  RT_E_NOT_FOUND = -53,
  RT_E_RENAME = -54,
  RT_E_RESV1 = -55,
  RT_E_EXISTS = -56,
  RT_E_LIMIT = -57,
  RT_E_PROTOCOL = -58,
  RT_E_INVAL = -59,
  RT_E_RESOURCE = -60,
  RT_E_NO_CONN = -61,
  RT_E_VERSION = -62,
  RT_E_SHUTDOWN = -63,
  RT_E_ACCESS = -64,
  RT_E_END = -65
};

class QRVQD_API RT_MessageRep {
 public:
  typedef DynBuffer Buffer;
  enum { HASH_SIZE = 512, HASH_MASK = 511, MAX_FIDS = 254, NO_SLOT = 255 };

  RT_MessageRep();
  RT_MessageRep(const RT_MessageRep&) = default;
  RT_MessageRep& operator=(const RT_MessageRep&) = default;

  // Clears texts and fields; keeps the value area's capacity.
  void clear_all();
  void clear_fields();

  // Representations are never pooled; these report that.
  static int rep_freelist_size();
  static int rep_freelist_total_size(bool);

  std::string key;
  std::string perms;
  std::string err_desc;
  std::string stale_reason;
  RT_MessageRep* next;
  int num_fids;
  uint32_t data_size;
  uint16_t fids[MAX_FIDS];
  uint16_t offsets[MAX_FIDS + 1];
  uint8_t hash_idx[HASH_SIZE];
  int64_t bloom_filter;
  Buffer data;
  uint64_t m_msg_time;
};

class QRVQD_API RT_Message {
 public:
  enum MessageFlags : uint8_t {
    MSG_AGGREGATED = 1,
    MSG_INITIAL = 2,
    MSG_NON_AGGREGATABLE = 4,
    MSG_PERMISSIONS_SET = 8,
    MSG_STALE = 16,
    MSG_COMPLETE = 32,
    MSG_CLOSED = 64,
    MSG_ERROR = 128
  };

  class QRVQD_API const_iterator {
   public:
    const_iterator(const RT_Message* m, int i);
    const RT_FidField& operator*() const { return field; }
    const RT_FidField* operator->() const { return &field; }
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const { return idx == o.idx; }
    bool operator!=(const const_iterator& o) const { return idx != o.idx; }

   private:
    const RT_Message* msg;
    RT_FidField field;
    int idx;
  };

  RT_Message();
  RT_Message(const RT_Message& other);
  RT_Message& operator=(const RT_Message& other);
  ~RT_Message();

  RT_Message& set_key(const char* key, int len);
  RT_Message& set_key(const char* key);
  RT_Message& set_permissions(const char* text, int len);
  RT_Message& set_permissions(const char* text);
  RT_Message& set_stale(bool stale, const char* reason, int len);
  RT_Message& set_stale(bool stale, const char* reason);
  RT_Message& set_error(rt_errno code, const char* descr, int len);
  RT_Message& set_error(rt_errno code, const char* descr);
  RT_Message& set_close(bool on);
  RT_Message& set_complete(bool on);
  RT_Message& set_response_flag(bool on);
  RT_Message& set_aggregated(bool on);
  RT_Message& set_aggregatable(bool on);
  RT_Message& set_tag(int t) {
    tag = t;
    return *this;
  }

  const char* get_key(int* len) const;
  const char* get_permissions(int* len) const;
  const char* get_stale_reason(int* len) const;
  const char* get_error_description(int* len) const;
  rt_errno get_error() const { return error; }
  int get_tag() const { return tag; }
  uint8_t get_flags() const { return flags; }
  uint64_t get_msg_time() const;

  bool is_response() const { return (flags & MSG_INITIAL) != 0; }
  bool is_update() const { return (flags & MSG_INITIAL) == 0; }
  bool is_stale() const { return (flags & MSG_STALE) != 0; }
  bool is_error() const { return (flags & MSG_ERROR) != 0; }
  bool is_closed() const { return (flags & MSG_CLOSED) != 0; }
  bool is_aggregatable() const { return (flags & MSG_NON_AGGREGATABLE) == 0; }
  bool is_aggregated() const { return (flags & MSG_AGGREGATED) != 0; }
  bool is_permissioned() const { return (flags & MSG_PERMISSIONS_SET) != 0; }
  bool is_complete() const { return (flags & MSG_COMPLETE) != 0; }

  // Values longer than 255 bytes are refused with RT_E_INVAL.
  rt_errno append(int fid, const char* value, int len);
  rt_errno append(int fid, const char* value);
  rt_errno append(int fid, const RT_Field& f) { return append(fid, f.ptr, f.size); }
  rt_errno append(const RT_FidField& f) { return append(f.fid, f.data.ptr, f.data.size); }
  rt_errno set(int fid, const char* value, int len);
  rt_errno set(int fid, const char* value);
  rt_errno set(int fid, const RT_Field& f) { return set(fid, f.ptr, f.size); }
  rt_errno set(const RT_FidField& f) { return set(f.fid, f.data.ptr, f.data.size); }

  const char* get(int fid, int* len) const;
  RT_Field get(int fid) const;
  const char* get_by_idx(int idx, int* fid, int* len) const;
  RT_FidField get_by_idx(int idx) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count()); }
  int count() const;
  bool empty() const { return count() == 0; }
  bool exists(int fid) const;
  void erase(int fid);
  void clear();
  void reset();

  unsigned int size() const;
  rt_errno serialize(void* dest, unsigned int* written) const;
  rt_errno deserialize(const void* src, unsigned int len);

  const RT_MessageRep& rep() const { return *mb_rep; }

 private:
  int find_(int fid) const;

  RT_MessageRep* mb_rep;
  int tag;
  rt_errno error;
  uint8_t flags;
};

// The text dump used by every log line that shows RT traffic.
QRVQD_API std::ostream& operator<<(std::ostream& os, const RT_Message& msg);

}  // namespace vorn
