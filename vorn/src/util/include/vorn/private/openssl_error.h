// Reading OpenSSL's per-thread error queue, shared by the framework's cipher
// wrappers, the message cipher and the key exchange.
#pragma once

#include <string>

namespace vorn {

// Takes the oldest error OpenSSL queued on this thread: its text goes to
// text_out and its code is returned. A step that failed without queueing
// anything still has to read as a failure, so then text_out gets if_none and
// if_none_code is returned. Later entries stay queued.
unsigned long take_openssl_error(std::string& text_out, const char* if_none,
                                 unsigned long if_none_code);

}  // namespace vorn
