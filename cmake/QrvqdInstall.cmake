# Installs the shared library, the public headers under <prefix>/include/qrvqd/
# (the package adds that directory, so applications write the same include
# lines as the library's own code), a CMake package (find_package(qrvqd) ->
# qrvqd::qrvqd) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QRVQD_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/qrvqd")

install(TARGETS qrvqd EXPORT qrvqdTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(dir IN LISTS QRVQD_PUBLIC_INCLUDE_DIRS)
  if(EXISTS "${dir}")
    # Internal headers stay out of the installed tree; detail/ holds pieces
    # the public headers include, so it is installed.
    install(DIRECTORY "${dir}/"
            DESTINATION ${QRVQD_INSTALL_INCLUDEDIR}
            PATTERN "private" EXCLUDE)
  endif()
endforeach()

install(EXPORT qrvqdTargets NAMESPACE qrvqd::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qrvqd)
configure_package_config_file(cmake/qrvqdConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/qrvqdConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qrvqd)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/qrvqdConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/qrvqdConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/qrvqdConfigVersion.cmake"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qrvqd)

# The pkg-config file finds its prefix from its own place, so an install with
# "cmake --install --prefix" elsewhere stays usable.
file(RELATIVE_PATH QRVQD_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" QRVQD_PC_TO_PREFIX "${QRVQD_PC_TO_PREFIX}")
configure_file(cmake/qrvqd.pc.in "${CMAKE_CURRENT_BINARY_DIR}/qrvqd.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/qrvqd.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The examples, with their shared header and a CMakeLists.txt of their own, so
# that an installed copy builds against the installed library alone; they are
# installed even when this build leaves them out (QRVQD_BUILD_EXAMPLES=OFF).
install(FILES examples/subscribe_print.cpp examples/poll_loop.cpp examples/recover_range.cpp
              examples/example_session.h examples/standalone/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
