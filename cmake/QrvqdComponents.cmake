# The library's components and what each of them uses.
#
# A component is one folder holding its sources (in the folder itself or in
# its src/), its public headers under include/ (the consumer's internal ones
# under include/private/) and, for the framework, the headers internal to it
# under internal/<folder>/ (included as "<folder>/x.h"). Each component is one
# target, qrvqd_<name>, that exports those include directories and links the
# components it uses; a source therefore sees the headers of its own
# component and of the components under it only, and an include of a higher
# one fails to compile ("No such file or directory").
#
# The shared and the static library are assembled from every component's
# objects (QRVQD_OBJECT_LIBRARIES); installed are the include/ folders,
# without their private/ subfolders (QRVQD_PUBLIC_INCLUDE_DIRS).
#
# Adding a source: put the .cpp in the component's folder (globbed, no list to
# edit). Adding a component: give it a folder and a qrvqd_component() line
# naming what it uses.

# Sources that a unity batch (QRVQD_UNITY_BUILD) must leave out: their
# file-local helpers share a name with a neighbour's, or their file-local
# types sit in a member of a named one, which is fine alone but warned about
# once the file is included into another.
set(QRVQD_UNITY_SKIP
  vorn/src/util/vorn_encryption.cpp
  vorn/src/util/vorn_environment.cpp
  vorn/src/util/vorn_conversions.cpp
  vorn/src/net/vorn_TcpConnection2.cpp
  vorn/src/http/vorn_HttpResponse2.cpp
  vorn/src/http/vorn_HttpResponse2Writer.cpp
  vorn/src/service/vorn_Service2.cpp
  vorn/src/httpservice/vorn_HttpService.cpp
  vorn/src/httpservice/vorn_QRVA_HttpServerConnection.cpp
  vorn/src/rt/vorn_RT_Publisher.cpp
  vorn/src/rt/vorn_RT_PublisherIO.cpp
  encryption_wrapper/src/EncryptionWrapper.cpp
  toolkit/cpp/src/datapath/Worker.cpp
  toolkit/cpp/src/datapath/ZmqComponent.cpp
  toolkit/cpp/src/consumer/ConsumerImpl.cpp)
list(TRANSFORM QRVQD_UNITY_SKIP PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
# The message types each keep a codec of the same shape under the same names.
file(GLOB _md_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/md_message/src/*.cpp")
list(APPEND QRVQD_UNITY_SKIP ${_md_srcs})
set_source_files_properties(${QRVQD_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

set(QRVQD_OBJECT_LIBRARIES)
set(QRVQD_PUBLIC_INCLUDE_DIRS)
set(QRVQD_ALL_INCLUDE_DIRS)

# qrvqd_component(<name> DIR <folder> [USES <component>...] [PEERS <component>...])
# PEERS: components of the same layer whose headers this one reads; they are
# seen privately, so nothing above learns of the pairing.
function(qrvqd_component name)
  cmake_parse_arguments(C "" "DIR" "USES;PEERS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${C_DIR}/*.cpp" "${C_DIR}/*.c"
       "${C_DIR}/src/*.cpp" "${C_DIR}/src/*.c")
  set(_dirs)
  foreach(sub include internal)
    if(IS_DIRECTORY "${C_DIR}/${sub}")
      list(APPEND _dirs "${C_DIR}/${sub}")
    endif()
  endforeach()

  if(_srcs)
    add_library(qrvqd_${name} OBJECT ${_srcs})
    set(_scope PUBLIC)
    target_link_libraries(qrvqd_${name} PRIVATE qrvqd_warnings)
    target_compile_definitions(qrvqd_${name} PRIVATE QRVQD_BUILDING_LIBRARY=1)
    set_target_properties(qrvqd_${name} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    if(QRVQD_UNITY_BUILD)
      # Batches of eight keep several compilers busy on a two-core machine.
      # A source whose file-local names clash with a neighbour's is marked
      # SKIP_UNITY_BUILD_INCLUSION and compiled on its own.
      set_target_properties(qrvqd_${name} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE 8)
    endif()
    set(QRVQD_OBJECT_LIBRARIES ${QRVQD_OBJECT_LIBRARIES} qrvqd_${name} PARENT_SCOPE)
  else()
    add_library(qrvqd_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(qrvqd_${name} ${_scope} ${_dirs})
  list(TRANSFORM C_USES PREPEND qrvqd_)
  target_link_libraries(qrvqd_${name} ${_scope} ${C_USES} qrvqd_deps)
  foreach(peer IN LISTS C_PEERS)
    target_include_directories(qrvqd_${name} PRIVATE
      "$<TARGET_PROPERTY:qrvqd_${peer},INTERFACE_INCLUDE_DIRECTORIES>")
  endforeach()

  if(IS_DIRECTORY "${C_DIR}/include")
    set(QRVQD_PUBLIC_INCLUDE_DIRS ${QRVQD_PUBLIC_INCLUDE_DIRS} "${C_DIR}/include" PARENT_SCOPE)
  endif()
  set(QRVQD_ALL_INCLUDE_DIRS ${QRVQD_ALL_INCLUDE_DIRS} ${_dirs} PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------
# The framework, lowest first.
#  base: the export macro, the clock and the logging interface that every
#        layer writes through (the logger's implementation sits in "log",
#        above the system wrappers and utilities it is built with).
# ---------------------------------------------------------------------------
set(_vorn "${CMAKE_CURRENT_SOURCE_DIR}/vorn/src")
qrvqd_component(vorn_base        DIR "${_vorn}/base")
qrvqd_component(vorn_sys         DIR "${_vorn}/sys"         USES vorn_base)
qrvqd_component(vorn_util        DIR "${_vorn}/util"        USES vorn_sys)
qrvqd_component(vorn_log         DIR "${_vorn}/log"         USES vorn_util)
qrvqd_component(vorn_json        DIR "${_vorn}/json"        USES vorn_log)
qrvqd_component(vorn_net         DIR "${_vorn}/net"         USES vorn_json)
qrvqd_component(vorn_http        DIR "${_vorn}/http"        USES vorn_net)
qrvqd_component(vorn_httpclient  DIR "${_vorn}/httpclient"  USES vorn_http)
qrvqd_component(vorn_httpserver  DIR "${_vorn}/httpserver"  USES vorn_httpclient)
qrvqd_component(vorn_service     DIR "${_vorn}/service"     USES vorn_httpserver)
qrvqd_component(vorn_httpservice DIR "${_vorn}/httpservice" USES vorn_service)
qrvqd_component(vorn_rt          DIR "${_vorn}/rt"          USES vorn_httpservice)

# ---------------------------------------------------------------------------
# The message model, socket adapters, cipher, key exchange, one-time password.
# ---------------------------------------------------------------------------
set(_root "${CMAKE_CURRENT_SOURCE_DIR}")
qrvqd_component(common             DIR "${_root}/common"             USES vorn_base)
qrvqd_component(md_message         DIR "${_root}/md_message"         USES vorn_log)
qrvqd_component(zmq_utils          DIR "${_root}/zmq_utils"          USES vorn_log)
qrvqd_component(compressing_proxy  DIR "${_root}/compressing_proxy"  USES zmq_utils vorn_log)
qrvqd_component(encryption_wrapper DIR "${_root}/encryption_wrapper" USES vorn_log)
qrvqd_component(dh_wrapper         DIR "${_root}/dh_wrapper"         USES vorn_log)
qrvqd_component(otp_authenticator  DIR "${_root}/otp_authenticator"  USES vorn_httpclient)

# ---------------------------------------------------------------------------
# The consumer side.
# ---------------------------------------------------------------------------
set(_tk "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/cpp/src")
# values: the public value types (Error, Event, LogMessage) and the socket
# factories every consumer component keeps.
qrvqd_component(values DIR "${_tk}/values" USES vorn_log zmq_utils)
qrvqd_component(proxy  DIR "${_tk}/proxy"  USES values compressing_proxy zmq_utils)
# Control channel and data path form one feed layer: the data path reads the
# control side's server messages, the control side uses the data path's timers.
set(_feed_uses values common md_message zmq_utils encryption_wrapper dh_wrapper
    otp_authenticator vorn_httpclient)
qrvqd_component(control  DIR "${_tk}/control"  USES ${_feed_uses} PEERS datapath)
qrvqd_component(datapath DIR "${_tk}/datapath" USES ${_feed_uses} PEERS control)
qrvqd_component(consumer DIR "${_tk}/consumer" USES control datapath proxy)
