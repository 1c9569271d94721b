// Makes sure OpenSSL's random generator is seeded before the framework draws
// key material from it. The record-protocol login calls it with the salt of
// its key exchange.
#pragma once

// Returns 0 when the generator is seeded (at once or after seeding from the
// operating system), -1 when rand_size is below 2 or the operating system
// could not supply entropy within a bounded number of passes. rand_data
// (at most its first 256 bytes) is mixed in but never counted as entropy,
// since the caller's bytes may be known to others; rand_data is only read.
int seed_PRNG(unsigned char* rand_data, unsigned int rand_size);
