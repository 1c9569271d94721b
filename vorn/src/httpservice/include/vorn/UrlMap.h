// The routing table of one listening port of the HTTP service: a trie of
// path segments mapping registration paths to values (handler pointers in
// the service). A segment ":name" matches any one request segment and binds
// it to "name"; "*" matches any one segment without binding it. Segments
// compare without regard to letter case.
//
// Lookup follows a single path: at each level an exact child beats the
// wildcard child and there is no backtracking; the result is the deepest
// node holding a value on that path, so a registered path also serves every
// longer path below it. The map has no lock: its owner serialises all calls
// (the service does everything on its event-loop thread). The map owns its
// nodes and the cells holding copies of the values, never what a stored
// pointer points to.
#pragma once

#include <vorn/HashMap.h>
#include <vorn/Logger.h>
#include <vorn/detail/hash_ci.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// URL parameter name (case-insensitive) to the request segment bound to it.
typedef HashMap<std::string, std::string, hash_ci<std::string>, equal_ci<std::string>>
    HttpUrlParamMap;

namespace detail {
// Cuts a path at every '/' and drops empty pieces; nothing is trimmed,
// unescaped or case-folded. Reuses the vector's strings.
inline void split_url_path(const std::string& path, std::vector<std::string>& out) {
  size_t n = 0;
  const size_t len = path.size();
  size_t i = 0;
  while (i < len) {
    while (i < len && path[i] == '/') ++i;
    if (i >= len) break;
    size_t j = i;
    while (j < len && path[j] != '/') ++j;
    if (n < out.size())
      out[n].assign(path, i, j - i);
    else
      out.emplace_back(path, i, j - i);
    ++n;
    i = j;
  }
  out.resize(n);
}
}  // namespace detail

template <class Value>
class UrlMap {
 public:
  struct Node;
  typedef HashMap<std::string, Node*, hash_ci<std::string>, equal_ci<std::string>> ChildMap;

  struct Node {
    std::string m_key;
    std::vector<std::string> m_wildcards;
    ChildMap m_children;
    Node* m_parent;
    Value* m_value;

    Node(Node* parent, const std::string& key)
        : m_key(key), m_children(4), m_parent(parent), m_value(nullptr) {}
    ~Node() {
      for (auto& child : m_children) delete child.second;
      delete m_value;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    Node* parent() const { return m_parent; }
    Value* value() const { return m_value; }

    Node* child(const std::string& key) const {
      auto it = m_children.find(key);
      return it == m_children.end() ? nullptr : it->second;
    }

    // The deepest node holding a value along the one path the segments
    // select (exact child first, "*" only when there is no exact child).
    Node* find(const std::string* segs, size_t count) {
      Node* node = this;
      Node* best = nullptr;
      for (size_t i = 0;; ++i) {
        if (node->m_value != nullptr) best = node;
        if (i == count) return best;
        Node* next = node->child(segs[i]);
        if (next == nullptr) next = node->child(k_wildcard());
        if (next == nullptr) return best;
        node = next;
      }
    }

    // Removes the value at the segments (no wildcard fallback) and prunes
    // nodes left with neither a value nor children.
    void remove(const std::string* segs, size_t count) {
      if (count == 0) {
        delete m_value;
        m_value = nullptr;
        return;
      }
      auto it = m_children.find(segs[0]);
      if (it == m_children.end()) return;
      Node* c = it->second;
      c->remove(segs + 1, count - 1);
      if (c->m_value == nullptr && c->m_children.empty()) {
        m_children.erase(it);
        delete c;
      }
    }

    // Post-order successor among all nodes; callers skip valueless ones.
    Node* next() const {
      const Node* node = this;
      while (node->m_parent != nullptr) {
        const ChildMap& siblings = node->m_parent->m_children;
        auto it = siblings.find(node->m_key);
        if (it != siblings.end()) ++it;
        if (it != siblings.end()) return first_leaf(it->second);
        node = node->m_parent;
        if (node->m_value != nullptr) return const_cast<Node*>(node);
      }
      return nullptr;
    }

    static Node* first_leaf(Node* node) {
      while (!node->m_children.empty()) node = node->m_children.begin()->second;
      return node;
    }

    void build_path(std::string& out, size_t length) const {
      if (m_parent == nullptr) {
        out.reserve(length);
        return;
      }
      m_parent->build_path(out, length + m_key.size() + 1);
      out += '/';
      out += m_key;
    }

    std::string path() const {
      if (m_parent == nullptr) return "/";
      std::string out;
      build_path(out, 0);
      return out;
    }
  };

  class base_iterator {
   public:
    explicit base_iterator(Node* node = nullptr) : m_current(node) {}
    bool operator==(const base_iterator& o) const { return m_current == o.m_current; }
    bool operator!=(const base_iterator& o) const { return m_current != o.m_current; }
    std::string path() const { return m_current->path(); }
    Node* node() const { return m_current; }

   protected:
    void step() {
      do {
        m_current = m_current->next();
      } while (m_current != nullptr && m_current->m_value == nullptr);
    }
    Node* m_current;
  };

  class const_iterator : public base_iterator {
   public:
    explicit const_iterator(Node* node = nullptr) : base_iterator(node) {}
    const_iterator& operator++() {
      this->step();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      this->step();
      return old;
    }
    const_iterator parent() const { return const_iterator(this->m_current->m_parent); }
    const Value& operator*() const { return *this->m_current->m_value; }
    const Value* operator->() const { return this->m_current->m_value; }
  };

  class iterator : public base_iterator {
   public:
    explicit iterator(Node* node = nullptr) : base_iterator(node) {}
    iterator& operator++() {
      this->step();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      this->step();
      return old;
    }
    iterator parent() const { return iterator(this->m_current->m_parent); }
    Value& operator*() const { return *this->m_current->m_value; }
    Value* operator->() const { return this->m_current->m_value; }
    operator const_iterator() const { return const_iterator(this->m_current); }
  };

  UrlMap() : m_root(new Node(nullptr, std::string())) {}
  ~UrlMap() { delete m_root; }

  std::pair<iterator, bool> insert(const std::string& path, const Value& value) {
    std::vector<std::string> segs;
    detail::split_url_path(path, segs);
    std::vector<std::string> names(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!segs[i].empty() && segs[i][0] == ':') {
        names[i] = segs[i].substr(1);
        segs[i] = k_wildcard();
      }
    }
    Node* node = m_root;
    for (const std::string& seg : segs) {
      Node* next = node->child(seg);
      if (next == nullptr) {
        next = new Node(node, seg);
        node->m_children.emplace(seg, next);
      }
      node = next;
    }
    if (node->m_value != nullptr) return std::make_pair(iterator(node), false);
    node->m_wildcards.swap(names);
    node->m_value = new Value(value);
    VORN_DEBUG_SUBJ(DEB_TRACE, "UrlMapDebug",
                    "inserted node with value addr " << static_cast<void*>(node->m_value));
    return std::make_pair(iterator(node), true);
  }

  void erase(const std::string& path) {
    std::vector<std::string> segs;
    normalized_segments(path, segs);
    m_root->remove(segs.data(), segs.size());
  }

  iterator find(const std::string& path) { return iterator(find_impl(path, nullptr)); }
  const_iterator find(const std::string& path) const {
    return const_iterator(find_impl(path, nullptr));
  }
  iterator find(const std::string& path, HttpUrlParamMap& params) {
    return iterator(find_impl(path, &params));
  }
  const_iterator find(const std::string& path, HttpUrlParamMap& params) const {
    return const_iterator(find_impl(path, &params));
  }

  // Lookup of a request already split into segments (the server connection
  // keeps its segment vector from request to request).
  iterator find_segments(const std::vector<std::string>& segs, HttpUrlParamMap* params) {
    Node* node = m_root->find(segs.data(), segs.size());
    if (node != nullptr && params != nullptr) bind(node, segs, *params);
    return iterator(node);
  }

  // The node registered under exactly this path (":name" and "*" address
  // the wildcard node), or end(); never a shorter route that would serve it.
  iterator find_exact(const std::string& path) {
    std::vector<std::string> segs;
    normalized_segments(path, segs);
    Node* node = m_root;
    for (const std::string& seg : segs) {
      node = node->child(seg);
      if (node == nullptr) return end();
    }
    return iterator(node->m_value != nullptr ? node : nullptr);
  }

  iterator begin() { return iterator(begin_impl()); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(begin_impl()); }
  const_iterator end() const { return const_iterator(); }

  void clear() {
    Node* old = m_root;
    m_root = new Node(nullptr, std::string());
    delete old;
  }

  bool empty() const { return begin_impl() == nullptr; }

 private:
  UrlMap(const UrlMap&);
  UrlMap& operator=(const UrlMap&);

  static const std::string& k_wildcard() {
    static const std::string s("*");
    return s;
  }

  static void normalized_segments(const std::string& path, std::vector<std::string>& segs) {
    detail::split_url_path(path, segs);
    for (std::string& s : segs)
      if (!s.empty() && s[0] == ':') s = k_wildcard();
  }

  static void bind(const Node* node, const std::vector<std::string>& segs,
                   HttpUrlParamMap& params) {
    const std::vector<std::string>& names = node->m_wildcards;
    for (size_t i = 0; i < names.size() && i < segs.size(); ++i)
      if (!names[i].empty()) params[names[i]] = segs[i];
  }

  Node* begin_impl() const {
    Node* first = Node::first_leaf(m_root);
    if (first == m_root) return m_root->m_value != nullptr ? m_root : nullptr;
    return first;  // a leaf other than the root always holds a value
  }

  Node* find_impl(const std::string& path, HttpUrlParamMap* params) const {
    std::vector<std::string> segs;
    detail::split_url_path(path, segs);
    Node* node = m_root->find(segs.data(), segs.size());
    if (node != nullptr && params != nullptr) bind(node, segs, *params);
    return node;
  }

  Node* m_root;
};

class HttpUrlHandler;
typedef UrlMap<HttpUrlHandler*> HttpUrlHandlerMap;

}  // namespace vorn
