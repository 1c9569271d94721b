// vorn::RT_KeyWatchList: the record publisher's book of the router's request
// tags - which tags are pending (handed to the application, no final reply
// yet), which are active watches, and which record key each concerns. The
// publisher refuses duplicate tags with it, turns a complete reply into an
// active watch, fans an update out to every tag watching its key and prints
// it for diagnosis. It has no lock: its owner serialises every call.
#pragma once

#include <vorn/HashMap.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace vorn {

class RT_KeyWatchList {
 public:
  typedef HashMap<std::string, std::vector<int>> KeyTagMap;
  typedef HashMap<int, std::string> TagKeyMap;

  RT_KeyWatchList();
  ~RT_KeyWatchList();

  // Pending requests. An empty stored key marks a request the router has
  // cancelled before the application answered it.
  bool insert_req(int tag, const std::string& key);
  bool insert_req(int tag, const char* key, int key_size);
  bool valid_req(int tag) const;
  bool remove_req(int tag);

  // Active watches.
  bool insert_wl(int tag, const std::string& key);
  bool insert_wl(int tag, const char* key, int key_size);
  bool valid_wl(int tag) const;
  bool remove_wl(int tag);

  // By tag: the active watch, else the pending request.
  bool remove(int tag);
  // By key: every active watch of the key.
  bool remove(const char* key, int key_size);
  bool remove(const std::string& key);

  void clear();
  bool empty() const;

  // The tags watching a key, in the order they became active; null when
  // nobody watches it. Valid until the list changes.
  const int* lookup(const char* key, int key_size, int* ntags) const;
  const int* lookup(const std::string& key, int* ntags) const;
  // The key stored for a pending request, or an empty string.
  std::string lookup(int tag) const;
  // Whether the tag is pending at all, cancelled or not.
  bool is_pending(int tag) const { return requests.count(tag) != 0; }

  KeyTagMap watchlist;
  TagKeyMap index_by_tag;
  TagKeyMap requests;
};

std::ostream& operator<<(std::ostream& os, const RT_KeyWatchList& wl);

}  // namespace vorn
