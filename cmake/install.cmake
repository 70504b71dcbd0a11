# What `cmake --install` puts where, and how other projects find the module:
# installed (CMake package, pkg-config file) and straight from this build
# folder (-Dh265dec_DIR=BUILD, PKG_CONFIG_PATH=BUILD), or as a subproject
# (add_subdirectory, target h265dec::h265dec).
#
# Components, one per Debian package (cmake/debian-packages.cmake):
#   library      the module (libh265decN)
#   development  header, link name, CMake package, pkg-config file (libh265dec-dev)
#   program      the command-line host and its manual page (h265dec)
#   notices      LICENSE and THIRD-PARTY-NOTICES.txt in share/doc/h265dec/; the
#                packages carry them in their own copyright files instead
include(CMakePackageConfigHelpers)

install(TARGETS h265dec EXPORT h265decTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
if(WIN32)
  install(FILES $<TARGET_FILE_DIR:h265dec>/h265dec.lib $<TARGET_FILE_DIR:h265dec>/h265dec.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
# The licence and the notice of the third-party code inside the module.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT notices)
install(FILES ${PROJECT_SOURCE_DIR}/include/h265dec/vcodec.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/h265dec COMPONENT development)

# The CMake package. While the version is 0.x a minor release may change the
# interface, so a host asks for the minor it was written for
# (find_package(h265dec 0.2) takes 0.2.x only); from 1.0 on, the major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_compatibility SameMinorVersion)
else()
  set(_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/h265decConfigVersion.cmake
  COMPATIBILITY ${_compatibility})
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/h265dec)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/h265decConfig.cmake.in
  ${PROJECT_BINARY_DIR}/installed/h265decConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
install(EXPORT h265decTargets NAMESPACE h265dec:: DESTINATION ${_cmake_dir} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/installed/h265decConfig.cmake
  ${PROJECT_BINARY_DIR}/h265decConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT development)
# The same package for this build folder: the module where it was built, the
# header in the source tree.
export(EXPORT h265decTargets NAMESPACE h265dec:: FILE ${PROJECT_BINARY_DIR}/h265decTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/h265decConfig.cmake.in
  ${PROJECT_BINARY_DIR}/h265decConfig.cmake INSTALL_DESTINATION ${PROJECT_BINARY_DIR}
  INSTALL_PREFIX ${PROJECT_BINARY_DIR})

# The pkg-config file locates the prefix from its own folder, so the
# installed tree can be moved.
file(RELATIVE_PATH H265DEC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" H265DEC_PC_TO_PREFIX "${H265DEC_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/h265dec.pc.in ${PROJECT_BINARY_DIR}/installed/h265dec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/installed/h265dec.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
# pkg-config prefers NAME-uninstalled.pc in its path: PKG_CONFIG_PATH=BUILD
# builds a host against this build folder.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/h265dec-uninstalled.pc CONTENT
"libdir=$<TARGET_FILE_DIR:h265dec>
includedir=${PROJECT_SOURCE_DIR}/include

Name: h265dec
Description: H.265/HEVC decoding module behind the VCodec interface (build tree)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lh265dec
Cflags: -I\${includedir}
")

include(${PROJECT_SOURCE_DIR}/cmake/debian-packages.cmake)
