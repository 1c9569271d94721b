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
