// The record publisher's watch list: pending requests and active watches.
#include <vorn/Logger.h>
#include <vorn/RT_KeyWatchList.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"

#include <algorithm>
#include <ostream>

namespace vorn {

namespace {
// A null key or a non-positive size gives an empty string, which insert_req rejects.
std::string key_of(const char* key, int key_size) {
  return key_size > 0 && key != nullptr ? std::string(key, static_cast<size_t>(key_size))
                                        : std::string();
}
}  // namespace

RT_KeyWatchList::RT_KeyWatchList() = default;
RT_KeyWatchList::~RT_KeyWatchList() = default;

// Tags pass through two stages: requests maps a pending tag to its key, and insert_wl later
// records an active watch in index_by_tag and watchlist. A tag already active cannot be requested,
// and an empty stored key marks a cancelled request.
bool RT_KeyWatchList::insert_req(int tag, const std::string& key) {
  if (key.empty()) return false;
  if (index_by_tag.count(tag) != 0) return false;
  auto it = requests.find(tag);
  if (it == requests.end()) {
    requests.emplace(tag, key);
    return true;
  }
  if (it->second.empty()) {
    // Cancelled by the router and asked for again: pending once more.
    it->second = key;
    return true;
  }
  // The same tag with a different key is refused; the same key again is logged as a duplicate but
  // accepted.
  if (it->second != key) {
    RT_LOG_RATE(rt_log::watch_list_log(), VORN_LOG_WARN,
                RtText::WL_HAS_ACTIVE << tag << RtText::WL_OTHER_SYM
                                      << rt_log::bounded_text(it->second) << RtText::WL_ASKING_SYM
                                      << rt_log::bounded_text(key));
    return false;
  }
  RT_LOG_RATE(rt_log::watch_list_log(), VORN_LOG_WARN,
              RtText::WL_DUPLICATE_REQ << tag << RtText::WL_SYM << rt_log::bounded_text(key));
  return true;
}

bool RT_KeyWatchList::insert_req(int tag, const char* key, int key_size) {
  // Also rejects a key whose first byte is NUL.
  if (key == nullptr || key_size < 1 || key[0] == '\0') return false;
  return insert_req(tag, key_of(key, key_size));
}

bool RT_KeyWatchList::valid_req(int tag) const {
  auto it = requests.find(tag);
  // A cancelled request, stored with an empty key, does not count as valid.
  return it != requests.end() && !it->second.empty();
}

bool RT_KeyWatchList::remove_req(int tag) { return requests.erase(tag) != 0; }

// index_by_tag allows each tag to watch only one key, while a key may gather many tags. The tag's
// pending request is not removed here.
bool RT_KeyWatchList::insert_wl(int tag, const std::string& key) {
  if (!index_by_tag.emplace(tag, key).second) {
    VORN_LOG(VORN_LOG_WARN, RtText::WL_NO_INDEX << tag << RtText::WL_KEY << key);
    return false;
  }
  watchlist[key].push_back(tag);
  return true;
}

bool RT_KeyWatchList::insert_wl(int tag, const char* key, int key_size) {
  return insert_wl(tag, key_of(key, key_size));
}

bool RT_KeyWatchList::valid_wl(int tag) const { return index_by_tag.count(tag) != 0; }

bool RT_KeyWatchList::remove_wl(int tag) {
  auto idx = index_by_tag.find(tag);
  if (idx == index_by_tag.end()) return false;
  const std::string key = idx->second;
  index_by_tag.erase(idx);
  auto it = watchlist.find(key);
  if (it == watchlist.end()) return false;
  std::vector<int>& tags = it->second;
  // Fast path for a key watched by this tag alone. Otherwise the tag is searched for, and the key
  // is dropped once its list empties.
  if (tags.size() == 1 && tags[0] == tag) {
    watchlist.erase(it);
    return true;
  }
  auto pos = std::find(tags.begin(), tags.end(), tag);
  if (pos == tags.end()) return false;
  tags.erase(pos);
  if (tags.empty()) watchlist.erase(it);
  return true;
}

// Short-circuits: when an active watch is removed, any pending request for the same tag stays.
bool RT_KeyWatchList::remove(int tag) { return remove_wl(tag) || remove_req(tag); }

bool RT_KeyWatchList::remove(const char* key, int key_size) {
  return remove(key_of(key, key_size));
}

// Drops every tag watching the key from both active maps; pending requests are left untouched.
bool RT_KeyWatchList::remove(const std::string& key) {
  auto it = watchlist.find(key);
  if (it == watchlist.end()) return false;
  for (int tag : it->second) index_by_tag.erase(tag);
  watchlist.erase(it);
  return true;
}

void RT_KeyWatchList::clear() {
  watchlist.clear();
  index_by_tag.clear();
  requests.clear();
}

bool RT_KeyWatchList::empty() const {
  return watchlist.empty() && index_by_tag.empty() && requests.empty();
}

const int* RT_KeyWatchList::lookup(const char* key, int key_size, int* ntags) const {
  return lookup(key_of(key, key_size), ntags);
}

// The pointer refers into the key's tag vector and stays valid only until that key's watches
// change. ntags may be null.
const int* RT_KeyWatchList::lookup(const std::string& key, int* ntags) const {
  auto it = watchlist.find(key);
  if (it == watchlist.end() || it->second.empty()) {
    if (ntags != nullptr) *ntags = 0;
    return nullptr;
  }
  if (ntags != nullptr) *ntags = static_cast<int>(it->second.size());
  return it->second.data();
}

// Returns the requested key, or an empty string when the tag has no request or it was cancelled.
std::string RT_KeyWatchList::lookup(int tag) const {
  auto it = requests.find(tag);
  return it == requests.end() ? std::string() : it->second;
}

std::ostream& operator<<(std::ostream& os, const RT_KeyWatchList& wl) {
  os << "Req: { ";
  for (const auto& r : wl.requests) os << " { " << r.first << "->" << r.second << " },";
  os << " }\n";
  for (const auto& w : wl.watchlist) {
    os << w.first << " ";
    for (int tag : w.second) os << tag << ",";
    os << "\n";
  }
  os << "Idx: {";
  for (const auto& i : wl.index_by_tag) os << " { " << i.first << "->" << i.second << " },";
  os << " }\n";
  return os;
}

}  // namespace vorn
