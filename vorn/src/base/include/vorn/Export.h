// Symbol visibility for libqrvqd.so.
//
// The library is compiled with hidden visibility; every class or function an
// application (or a later component) may call through the shared library is
// marked QRVQD_API. The linker version script then places each exported
// symbol under the library's version node.
#pragma once

#define QRVQD_API __attribute__((visibility("default")))
#define QRVQD_LOCAL __attribute__((visibility("hidden")))
