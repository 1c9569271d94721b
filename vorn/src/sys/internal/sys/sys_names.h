// Name-resolution helpers shared by the networking units (and their tests).
#pragma once

namespace vorn {
namespace sys_detail {

// Leading decimal digits of `text` as a port; 22 when there are none or the
// number exceeds 65535.
int parse_port_number(const char* text, unsigned short* port);

// The resolver's own error code as an errno value.
int map_herror_to_errno(int h_error);

}  // namespace sys_detail
}  // namespace vorn
