// Conversions of a time of day written as a decimal HHMMSS (or HHMMSSmmm for
// the _ms forms) between UTC, US Eastern time and any offset in minutes, and
// a daylight-saving test. Offered to applications and services; they carry
// no date and wrap around midnight once, without validating their input.
#pragma once

#include <vorn/Export.h>

namespace vorn {

// Eastern is UTC - 5 h, or UTC - 4 h when dst is true. est_to_gmt keeps
// 240000 (24:00:00) rather than wrapping it to 0.
QRVQD_API int est_to_gmt(int est, bool dst);
QRVQD_API int gmt_to_est(int gmt, bool dst);
QRVQD_API int est_to_gmt_ms(int est, bool dst);
QRVQD_API int gmt_to_est_ms(int gmt, bool dst);

// Whether daylight-saving time is in force now in the local time zone.
QRVQD_API bool is_dst();

// gmt_offset_minutes is signed, minutes east of UTC. Seconds (and
// milliseconds) pass through unchanged.
QRVQD_API int gmt_to_tz(int gmt, int gmt_offset_minutes);
QRVQD_API int gmt_to_tz_ms(int gmt, int gmt_offset_minutes);
QRVQD_API int tz_to_gmt(int tzt, int gmt_offset_minutes);
QRVQD_API int tz_to_gmt_ms(int tzt, int gmt_offset_minutes);

}  // namespace vorn
