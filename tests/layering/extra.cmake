# The build keeps the layers: a source of a low layer that includes a header
# of a higher one must not compile. Each probe is a one-line source compiled
# with exactly the include path of the named component; the test builds them
# one after another and checks each outcome, including the probes that must
# compile (so a failure is known to come from the layering, not the setup).
#
#   component | header | expected outcome
set(_probes
  "vorn_sys|vorn/HttpClient3.h|refused"
  "vorn_util|vorn/PostOffice.h|refused"
  "vorn_json|vorn/HttpBody.h|refused"
  "vorn_http|httpclient/HttpClient3_detail.h|refused"
  "md_message|EncryptionWrapper.h|refused"
  "zmq_utils|vorn/HttpRequest2.h|refused"
  "control|CompressingProxyCore.h|refused"
  "vorn_net|rt/RtTexts.h|refused"
  "values|QDConsumer.h|refused"
  "proxy|private/Collector.h|refused"
  "vorn_sys|vorn/Logger.h|compiles"
  "vorn_http|json/json_detail.h|compiles"
  "control|MD/MD_Message.h|compiles"
  "consumer|private/Worker.h|compiles")

set(_probe_args)
set(_i 0)
foreach(probe IN LISTS _probes)
  string(REPLACE "|" ";" _fields "${probe}")
  list(GET _fields 0 _component)
  list(GET _fields 1 _header)
  list(GET _fields 2 _expect)
  set(_src "${CMAKE_CURRENT_BINARY_DIR}/layering/probe_${_i}.cpp")
  file(WRITE "${_src}.in" "#include <${_header}>\n")
  configure_file("${_src}.in" "${_src}" COPYONLY)
  add_library(layering_probe_${_i} OBJECT EXCLUDE_FROM_ALL "${_src}")
  target_link_libraries(layering_probe_${_i} PRIVATE qrvqd_${_component})
  list(APPEND _probe_args "layering_probe_${_i}|${_header}|${_expect}")
  math(EXPR _i "${_i} + 1")
endforeach()

string(REPLACE ";" "," _probe_list "${_probe_args}")
add_test(NAME layering
  COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DPROBES=${_probe_list}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/layering/check_layering.cmake")
set_tests_properties(layering PROPERTIES TIMEOUT 900)
