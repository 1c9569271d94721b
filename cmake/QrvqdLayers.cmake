# The library's components and the layers they sit on.
#
# Every component is compiled as its own object library that sees only the
# headers of the components it may use; a source that includes a header of a
# layer above its own fails to compile ("No such file or directory"). The
# shared and the static library are then assembled from all object libraries.
#
# Framework (vorn) headers are all written as <vorn/X.h> and live together in
# vorn/include/vorn/, so they cannot be told apart by include directory. At
# configure time each header is therefore linked into a per-layer tree under
# ${CMAKE_BINARY_DIR}/layers/<component>/vorn/, following the table below;
# a component's include path holds its own tree and those of the layers under
# it. Internal headers under vorn/src/<folder>/ (included as "<folder>/x.h")
# and toolkit/cpp/src/<folder>/ are staged the same way, so the internals of
# a higher layer are out of reach too.
#
# Adding a component: create its folder (vorn/src/<name>/ for the framework;
# the layer list below already names the coming ones), put its .cpp files
# there (globbed, no list to edit), and add new public headers either to the
# table or name them after their source (Foo.h beside vorn_Foo.cpp is found
# on its own). A header that neither the table nor a source name places falls
# into the lowest layer with a configure warning: it is usable everywhere
# until it is given its layer.

set(QRVQD_LAYER_ROOT "${CMAKE_BINARY_DIR}/layers")
file(REMOVE_RECURSE "${QRVQD_LAYER_ROOT}")

# Framework layers, lowest first; each may use every layer before it.
#  base: the export macro, the clock and the logging interface that every
#        layer writes through (the logger's implementation sits in "log",
#        above the system wrappers and utilities it is built with).
set(QRVQD_VORN_LAYERS
  base sys util log json net http httpclient httpserver service httpservice rt)

# Public framework headers whose layer is not found from a source name.
# Paths are relative to vorn/include/vorn/; a trailing "*" matches a prefix.
set(QRVQD_VORN_HEADERS_base Export.h Logger.h utils/ostream.h sys/clock.h)
set(QRVQD_VORN_HEADERS_sys sys/* HashMap.h TmpBuffer.h detail/Lock.h)
set(QRVQD_VORN_HEADERS_util utils/* DynBuffer.h RingBuffer.h SimpleXMLParser.h private/openssl_error.h
    vorn_init.h private/qrv_crypt_hash.h private/rand_utils.h)
set(QRVQD_VORN_HEADERS_log PostOffice.h)
set(QRVQD_VORN_HEADERS_json JsonReader.h JsonWriter.h JsonValue.h JsonStreams.h
    JsonSerializable.h)
set(QRVQD_VORN_HEADERS_net TimerManager.h Selector.h private/EpollSocketManager.h
    private/NetThreadManager.h detail/TcpServer3Impl.h TcpServer3.h detail/IDList.h
    APCScheduler.h SysAsyncCommand.h)
set(QRVQD_VORN_HEADERS_http HttpBody.h HttpHeader2.h HttpMultipartFormData.h
    HttpPrincipal.h HttpQueryMap.h HttpRequest2.h HttpResponse2.h HttpTiming.h
    JsonHttp.h tiko_utils.h detail/HttpUrl.h detail/hash_ci.h detail/http_constants.h)
set(QRVQD_VORN_HEADERS_httpclient HttpClient2.h HttpClient3.h TikoVerifier.h)
set(QRVQD_VORN_HEADERS_service ArgumentParser.h Utility.h api/*)
set(QRVQD_VORN_HEADERS_httpservice UrlMap.h)
set(QRVQD_VORN_HEADERS_rt rt_fields.h)

set(QRVQD_VORN_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/vorn")
set(QRVQD_TOOLKIT_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/toolkit/cpp")

# Looks a header up in the table: exact names first, then prefixes.
function(_qrvqd_table_layer rel out)
  foreach(pass exact prefix)
    foreach(layer IN LISTS QRVQD_VORN_LAYERS)
      foreach(entry IN LISTS QRVQD_VORN_HEADERS_${layer})
        if(pass STREQUAL "exact" AND entry STREQUAL rel)
          set(${out} ${layer} PARENT_SCOPE)
          return()
        elseif(pass STREQUAL "prefix" AND entry MATCHES "\\*$")
          string(REGEX REPLACE "\\*$" "" _prefix "${entry}")
          string(FIND "${rel}" "${_prefix}" _at)
          if(_at EQUAL 0)
            set(${out} ${layer} PARENT_SCOPE)
            return()
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Finds the layer of a header from its sources: Foo.h belongs with
# vorn_Foo.cpp, else with vorn_Foo*.cpp; the lowest such layer wins so that
# every source of the header can see it.
function(_qrvqd_source_layer rel out)
  get_filename_component(_stem "${rel}" NAME_WE)
  foreach(pattern "vorn_${_stem}.cpp" "vorn_${_stem}*.cpp")
    foreach(layer IN LISTS QRVQD_VORN_LAYERS)
      file(GLOB _hits "${QRVQD_VORN_ROOT}/src/${layer}/${pattern}")
      if(_hits)
        set(${out} ${layer} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(_qrvqd_stage src dst)
  get_filename_component(_dir "${dst}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(CREATE_LINK "${src}" "${dst}" SYMBOLIC)
endfunction()

# Public framework headers into their layers' trees.
file(GLOB_RECURSE _vorn_headers CONFIGURE_DEPENDS RELATIVE "${QRVQD_VORN_ROOT}/include/vorn"
     "${QRVQD_VORN_ROOT}/include/vorn/*.h" "${QRVQD_VORN_ROOT}/include/vorn/*.hpp")
foreach(rel IN LISTS _vorn_headers)
  _qrvqd_table_layer("${rel}" _layer)
  if(NOT _layer)
    _qrvqd_source_layer("${rel}" _layer)
  endif()
  if(NOT _layer)
    message(WARNING "vorn/${rel} has no layer: add it to the table in "
                    "cmake/QrvqdLayers.cmake; until then every layer sees it")
    set(_layer base)
  endif()
  _qrvqd_stage("${QRVQD_VORN_ROOT}/include/vorn/${rel}"
               "${QRVQD_LAYER_ROOT}/vorn_${_layer}/vorn/${rel}")
endforeach()

# Internal headers of a source folder, included as "<folder>/x.h".
function(_qrvqd_stage_internal component root folder)
  file(GLOB_RECURSE _hdrs CONFIGURE_DEPENDS RELATIVE "${root}"
       "${root}/${folder}/*.h" "${root}/${folder}/*.hpp")
  foreach(rel IN LISTS _hdrs)
    _qrvqd_stage("${root}/${rel}" "${QRVQD_LAYER_ROOT}/${component}/${rel}")
  endforeach()
endfunction()

set(QRVQD_OBJECT_LIBRARIES)
set(QRVQD_REAL_INCLUDE_DIRS)

# qrvqd_component(<name> [SOURCES <dir>...] [FLAT_SOURCES <dir>...]
#                 [INCLUDE <dir>...] [PRIVATE_INCLUDE <dir>...] [DEPS <component>...])
# Declares one component: qrvqd_layer_<name> carries what a component on top
# of it may see; qrvqd_<name>_obj compiles the sources found under SOURCES
# (recursively) and FLAT_SOURCES (that folder only), when there are any.
function(qrvqd_component name)
  cmake_parse_arguments(C "" "" "SOURCES;FLAT_SOURCES;INCLUDE;PRIVATE_INCLUDE;DEPS" ${ARGN})
  set(_srcs)
  foreach(dir IN LISTS C_SOURCES)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND _srcs ${_found})
  endforeach()
  foreach(dir IN LISTS C_FLAT_SOURCES)
    file(GLOB _found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND _srcs ${_found})
  endforeach()

  set(_layer_dir "${QRVQD_LAYER_ROOT}/${name}")
  file(MAKE_DIRECTORY "${_layer_dir}")
  add_library(qrvqd_layer_${name} INTERFACE)
  target_include_directories(qrvqd_layer_${name} INTERFACE ${C_INCLUDE} "${_layer_dir}")
  foreach(dep IN LISTS C_DEPS)
    target_link_libraries(qrvqd_layer_${name} INTERFACE qrvqd_layer_${dep})
  endforeach()
  target_link_libraries(qrvqd_layer_${name} INTERFACE qrvqd_deps)

  if(_srcs)
    add_library(qrvqd_${name}_obj OBJECT ${_srcs})
    target_link_libraries(qrvqd_${name}_obj PRIVATE qrvqd_layer_${name} qrvqd_warnings)
    if(C_PRIVATE_INCLUDE)
      target_include_directories(qrvqd_${name}_obj PRIVATE ${C_PRIVATE_INCLUDE})
    endif()
    target_compile_definitions(qrvqd_${name}_obj PRIVATE QRVQD_BUILDING_LIBRARY=1)
    set_target_properties(qrvqd_${name}_obj PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    set(QRVQD_OBJECT_LIBRARIES ${QRVQD_OBJECT_LIBRARIES} qrvqd_${name}_obj PARENT_SCOPE)
  endif()
  set(QRVQD_REAL_INCLUDE_DIRS ${QRVQD_REAL_INCLUDE_DIRS} ${C_INCLUDE} PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------
# The framework: one chain, each layer on top of the one before.
# ---------------------------------------------------------------------------
set(_below)
foreach(layer IN LISTS QRVQD_VORN_LAYERS)
  if(NOT layer STREQUAL "base")
    _qrvqd_stage_internal(vorn_${layer} "${QRVQD_VORN_ROOT}/src" ${layer})
  endif()
  qrvqd_component(vorn_${layer}
    SOURCES "${QRVQD_VORN_ROOT}/src/${layer}"
    DEPS ${_below})
  set(_below vorn_${layer})
endforeach()
list(APPEND QRVQD_REAL_INCLUDE_DIRS "${QRVQD_VORN_ROOT}/include")

# ---------------------------------------------------------------------------
# The message model, socket adapters, cipher and the consumer side.
# ---------------------------------------------------------------------------
set(_root "${CMAKE_CURRENT_SOURCE_DIR}")
qrvqd_component(common INCLUDE "${_root}/common/include" DEPS vorn_base)
qrvqd_component(md_message SOURCES "${_root}/md_message/src"
  INCLUDE "${_root}/md_message/include" DEPS vorn_log)
qrvqd_component(zmq_utils SOURCES "${_root}/zmq_utils/src"
  INCLUDE "${_root}/zmq_utils/include" DEPS vorn_log)
qrvqd_component(compressing_proxy SOURCES "${_root}/compressing_proxy/src"
  INCLUDE "${_root}/compressing_proxy/include" DEPS zmq_utils vorn_log)
qrvqd_component(encryption_wrapper SOURCES "${_root}/encryption_wrapper/src"
  INCLUDE "${_root}/encryption_wrapper/include" DEPS vorn_log)
qrvqd_component(dh_wrapper SOURCES "${_root}/dh_wrapper/src"
  INCLUDE "${_root}/dh_wrapper/include" DEPS vorn_log)
qrvqd_component(otp_authenticator SOURCES "${_root}/otp_authenticator/src"
  INCLUDE "${_root}/otp_authenticator/include" DEPS vorn_httpclient)

# Consumer value types (Error, Event, LogMessage) sit directly in src/.
qrvqd_component(toolkit FLAT_SOURCES "${QRVQD_TOOLKIT_ROOT}/src"
  INCLUDE "${QRVQD_TOOLKIT_ROOT}/include" DEPS vorn_log)
foreach(folder proxy control datapath consumer)
  _qrvqd_stage_internal(${folder} "${QRVQD_TOOLKIT_ROOT}/src" ${folder})
endforeach()
qrvqd_component(proxy SOURCES "${QRVQD_TOOLKIT_ROOT}/src/proxy"
  DEPS toolkit compressing_proxy zmq_utils)
# Control channel and data path form one feed layer: the data path reads the
# control side's server messages, the control side uses the data path's timers.
set(_feed_deps toolkit common md_message zmq_utils encryption_wrapper dh_wrapper
    otp_authenticator vorn_httpclient)
qrvqd_component(control SOURCES "${QRVQD_TOOLKIT_ROOT}/src/control" DEPS ${_feed_deps}
  PRIVATE_INCLUDE "${QRVQD_LAYER_ROOT}/datapath")
qrvqd_component(datapath SOURCES "${QRVQD_TOOLKIT_ROOT}/src/datapath" DEPS ${_feed_deps}
  PRIVATE_INCLUDE "${QRVQD_LAYER_ROOT}/control")
qrvqd_component(consumer SOURCES "${QRVQD_TOOLKIT_ROOT}/src/consumer"
  DEPS control datapath proxy)
list(REMOVE_DUPLICATES QRVQD_REAL_INCLUDE_DIRS)
