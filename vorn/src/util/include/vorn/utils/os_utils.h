// Where a framework service runs: system type (development, staging,
// production), production cluster and site location.
//
// Derived once per process from the QRV_SYS_TYPE environment variable and
// marker files under /etc/qrv, then cached. The service framework picks its
// default directory hosts by the system type and records the cluster; the HTTP
// service reports cluster and location.
#pragma once

#include <iosfwd>

#include <vorn/Export.h>

namespace vorn {

enum SystemType {
  SYSTEM_TYPE_UNKNOWN = 0,
  SYSTEM_TYPE_DEV = 1,
  SYSTEM_TYPE_STAGE = 2,
  SYSTEM_TYPE_PROD = 3,
};

enum SystemCluster {
  SYSTEM_CLUSTER_UNKNOWN = 0,
  SYSTEM_CLUSTER_A = 1,
  SYSTEM_CLUSTER_B = 2,
  SYSTEM_CLUSTER_C = 3,
  SYSTEM_CLUSTER_D = 4,
  SYSTEM_CLUSTER_ANY = 9,
};

enum SystemLocation {
  SYSTEM_LOCATION_UNKNOWN = 0,
  SYSTEM_LOCATION_NJ = 1,
  SYSTEM_LOCATION_VA = 2,
  SYSTEM_LOCATION_SYD = 100,
  SYSTEM_LOCATION_NRT = 200,
  SYSTEM_LOCATION_LHR = 300,
  SYSTEM_LOCATION_HKG = 400,
  SYSTEM_LOCATION_FRA = 500,
};

// Never SYSTEM_TYPE_UNKNOWN.
QRVQD_API SystemType get_system_type();
QRVQD_API SystemCluster get_system_cluster();
// An unknown location is looked for again on the next call.
QRVQD_API SystemLocation get_system_location();

// Short texts ("a".."d", "9"; "?", "a", "b", "syd", ...); a value without a
// text is written as its number.
QRVQD_API std::ostream& operator<<(std::ostream& os, SystemCluster cluster);
QRVQD_API std::ostream& operator<<(std::ostream& os, SystemLocation location);
// Reads one word and matches it against the location texts without regard to
// case; any other word gives SYSTEM_LOCATION_UNKNOWN.
QRVQD_API std::istream& operator>>(std::istream& is, SystemLocation& location);

}  // namespace vorn
