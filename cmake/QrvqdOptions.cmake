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
endif()
