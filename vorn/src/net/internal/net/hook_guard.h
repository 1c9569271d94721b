// The loop objects that call out to user code (a hook, a closer, on_data)
// and may be destroyed by it: the call runs under a HookGuard, the object's
// destructor sets the flag the guard lent it, and the caller then returns
// without touching the object again.
#pragma once

namespace vorn {

// Marks, for the duration of a hook call, a flag that the destructor sets.
// Guards nest (a closer inside a monitor's check): a destroyed inner guard
// passes the news to the one outside it.
// The address stored is taken back by the destructor before the guard
// goes; GCC cannot see that through the restore.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
class HookGuard {
 public:
  explicit HookGuard(bool** slot) : m_slot(slot), m_prev(*slot), m_destroyed(false) {
    *slot = &m_destroyed;
  }
  ~HookGuard() {
    if (m_destroyed) {
      if (m_prev != nullptr) *m_prev = true;
    } else {
      *m_slot = m_prev;
    }
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
  bool destroyed() const { return m_destroyed; }

 private:
  bool** m_slot;
  bool* m_prev;
  bool m_destroyed;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn
