// Internal view of the ticket verifier's key cache, for the framework's own
// tests: the current time to live and ageing of the last fetch.
#pragma once

#include <ctime>
#include <set>
#include <string>

namespace vorn {
namespace tiko_detail {

unsigned key_cache_ttl();
// Moves the last fetch back by `seconds`, as if that much time had passed.
void age_key_cache(time_t seconds);
// Reads the PEM texts out of the ticket service's key document; false (logged)
// for a document that cannot be read or holds no key.
bool parse_key_document(const std::string& body, std::set<std::string>* keys);

}  // namespace tiko_detail
}  // namespace vorn
