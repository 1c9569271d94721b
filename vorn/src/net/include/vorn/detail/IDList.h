// A list that numbers its elements: ids start at 1, 0 is never valid, and
// released ids are reused oldest first so that they stay small. The
// second-generation listener keeps its connections in one.
#pragma once

#include <list>
#include <map>
#include <queue>

namespace vorn {

template <class T>
class IDList : public std::list<T> {
 public:
  typedef typename std::list<T>::iterator iterator;

  IDList() : m_biggest_free_id(1) {}

  void push_back(const T& value, unsigned int* id) {
    const unsigned int new_id = take_id();
    std::list<T>::push_back(value);
    m_idlist[new_id] = std::prev(this->end());
    *id = new_id;
  }
  void push_front(const T& value, unsigned int* id) {
    const unsigned int new_id = take_id();
    std::list<T>::push_front(value);
    m_idlist[new_id] = this->begin();
    *id = new_id;
  }
  void erase(unsigned int id) {
    if (id == 0) return;
    auto it = m_idlist.find(id);
    if (it == m_idlist.end()) return;
    std::list<T>::erase(it->second);
    m_idlist.erase(it);
    m_free_ids.push(id);
  }
  iterator find(unsigned int id) {
    auto it = m_idlist.find(id);
    return it == m_idlist.end() ? this->end() : it->second;
  }

 private:
  unsigned int take_id() {
    if (!m_free_ids.empty()) {
      const unsigned int id = m_free_ids.front();
      m_free_ids.pop();
      return id;
    }
    return m_biggest_free_id++;
  }

  std::map<unsigned int, iterator> m_idlist;
  std::queue<unsigned int> m_free_ids;
  unsigned int m_biggest_free_id;
};

}  // namespace vorn
