# Every outside library the components use, gathered in one interface target
# so each component does not need to know which others pull in what.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread program_options date_time)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
# FindPkgConfig moves a module's "-isystem DIR" from its compile options to
# its include folders only when it runs pkg-config, on a tree's first
# configure; later configures build the target from the cache with the flag
# left among the options (libzmq's -isystem /usr/include/mit-krb5). Every
# compile command then changed on the second configure, and everything was
# compiled again. Each configure makes the move here, as the first does.
foreach(_pkg_target IN ITEMS PkgConfig::ZMQ PkgConfig::CRYPTOPP)
  get_target_property(_options ${_pkg_target} INTERFACE_COMPILE_OPTIONS)
  get_target_property(_includes ${_pkg_target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT _options)
    continue()
  endif()
  if(NOT _includes)
    set(_includes "")
  endif()
  set(_kept "")
  set(_next_is_folder FALSE)
  foreach(_option IN LISTS _options)
    if(_next_is_folder)
      list(APPEND _includes "${_option}")
      set(_next_is_folder FALSE)
    elseif(_option STREQUAL "-isystem")
      set(_next_is_folder TRUE)
    elseif(_option MATCHES "^-isystem(.+)$")
      list(APPEND _includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND _kept "${_option}")
    endif()
  endforeach()
  set_target_properties(${_pkg_target} PROPERTIES
    INTERFACE_COMPILE_OPTIONS "${_kept}" INTERFACE_INCLUDE_DIRECTORIES "${_includes}")
endforeach()
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_path(CPPZMQ_INCLUDE_DIR zmq.hpp REQUIRED)

add_library(qrvqd_deps INTERFACE)
target_include_directories(qrvqd_deps SYSTEM INTERFACE
  ${TINYXML_INCLUDE_DIR} ${RAPIDJSON_INCLUDE_DIR} ${CPPZMQ_INCLUDE_DIR})
# TinyXML's Debian build uses std::string; its headers must agree.
target_compile_definitions(qrvqd_deps INTERFACE TIXML_USE_STL)
target_link_libraries(qrvqd_deps INTERFACE
  PkgConfig::ZMQ PkgConfig::CRYPTOPP ${TINYXML_LIBRARY}
  Boost::headers Boost::thread Boost::program_options Boost::date_time
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB
  Threads::Threads ${CMAKE_DL_LIBS})
