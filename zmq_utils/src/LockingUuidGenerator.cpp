/*
 * Each UUID comes from one shared boost random generator, called under a mutex so that concurrent
 * callers never use it at the same time; to_string needs no lock.
 */
#include "LockingUuidGenerator.h"

#include <boost/uuid/uuid_io.hpp>

namespace pxn {

boost::uuids::uuid LockingUuidGenerator::get_uuid() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_generator();
}

std::string LockingUuidGenerator::get_uuid_string() { return to_string(get_uuid()); }

std::string LockingUuidGenerator::to_string(const boost::uuids::uuid& id) {
  return boost::uuids::to_string(id);
}

}  // namespace pxn
