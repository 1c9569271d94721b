// Internal view of the ticket verifier's key cache, for the framework's own
// tests: the current time to live and ageing of the last fetch.
#pragma once

#include <ctime>

namespace vorn {
namespace tiko_detail {

unsigned key_cache_ttl();
// Moves the last fetch back by `seconds`, as if that much time had passed.
void age_key_cache(time_t seconds);

}  // namespace tiko_detail
}  // namespace vorn
