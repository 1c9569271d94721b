# Warning and sanitizer flags for our own targets only.
add_library(qrvqd_warnings INTERFACE)
target_compile_options(qrvqd_warnings INTERFACE -Wall -Wextra)
if(QRVQD_WERROR)
  target_compile_options(qrvqd_warnings INTERFACE -Werror)
endif()

if(QRVQD_SANITIZE)
  string(REPLACE " " "" _san "${QRVQD_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  # QRVQD_SANITIZE_ADDRESS, QRVQD_SANITIZE_UNDEFINED, QRVQD_SANITIZE_THREAD...:
  # tests that the sanitizer runtime itself cannot take part in ask for them
  # (GCC names only the address and thread sanitizers on its own).
  string(REPLACE "," ";" _san_list "${_san}")
  foreach(_one IN LISTS _san_list)
    string(TOUPPER "${_one}" _one)
    string(MAKE_C_IDENTIFIER "${_one}" _one)
    add_compile_definitions(QRVQD_SANITIZE_${_one}=1)
  endforeach()
  # The sanitizers' instrumentation at -O1 makes GCC's flow analysis misread
  # std::function and boost::optional members in std::regex and in our maps
  # as used uninitialized. The optimised build keeps the warning, as an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # GCC warns for every std::atomic_thread_fence it inlines under TSan, and
  # Boost.Asio's handler fences reach nearly every program that runs an
  # io_context. The scheduler hands each handler over under its own mutex,
  # which TSan does see; the warning says nothing about our code.
  if("thread" IN_LIST _san_list AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QRVQD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QRVQD_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # An undefined-behaviour report stops the run like a crash, so the fuzzer
  # keeps the input instead of printing a line and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # Narrow UBSan exceptions for third-party headers; see the file for why.
  add_compile_options("-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/ubsan_ignorelist.txt")
  add_link_options(-fsanitize=address,undefined)
endif()
