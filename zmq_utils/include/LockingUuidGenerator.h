// Thread-safe source of random UUIDs, for the in-process addresses of socket
// monitors and pollable queues and for the responder's request ids.
#pragma once

#include <mutex>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <vorn/Export.h>

namespace pxn {

class QRVQD_API LockingUuidGenerator {
 public:
  // A new random (version 4) UUID.
  boost::uuids::uuid get_uuid();
  // A new UUID as 36 lower-case characters, 8-4-4-4-12.
  std::string get_uuid_string();
  static std::string to_string(const boost::uuids::uuid& id);

 private:
  std::mutex m_lock;
  boost::uuids::random_generator m_generator;
};

}  // namespace pxn
