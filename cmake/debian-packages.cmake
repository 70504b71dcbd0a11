# Debian packages of this build, made by CPack's DEB generator from the same
# install rules as `cmake --install` (cmake/install.cmake), one package per
# component:
#   libh265decN      the module (N: H265DEC_SOVERSION)
#   libh265dec-dev   header, link name, CMake package, pkg-config file
#   h265dec          the command-line host and its manual page
# `cpack -G DEB` in the build folder writes them; scripts/debian-packages.sh
# makes them from a build of their own (no tests, Debian's build flags) and
# tries them. CPack rather than a debian/ folder: the packages come from the
# build the project already makes, without debhelper or a second build
# system, and a debian/ folder would not make the module fit for the Debian
# archive anyway, as it carries a copy of libavcodec.
if(WIN32 OR NOT H265DEC_BUILD_TOOLS)
  return()
endif()

set(H265DEC_PACKAGE_MAINTAINER "h265dec maintainers <h265dec@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages (and of their changelog)")

find_program(H265DEC_GZIP gzip)
if(NOT H265DEC_GZIP)
  message(STATUS "h265dec: no gzip, so no Debian packages")
  return()
endif()

set(_library libh265dec${H265DEC_SOVERSION})
set(_debian ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_debian})

# Each package's /usr/share/doc/PACKAGE: the copyright file (the module's
# third-party code included) and the changelog, which CHANGELOG.md gives.
# Only for the packages: a plain install has LICENSE and the notice instead.
add_custom_command(OUTPUT ${_debian}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${_debian}/changelog
    -DVERSION=${PROJECT_VERSION} "-DMAINTAINER=${H265DEC_PACKAGE_MAINTAINER}"
    -P ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake
  COMMAND ${H265DEC_GZIP} -9nf ${_debian}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.cmake
  VERBATIM)
add_custom_target(h265dec_debian_changelog ALL DEPENDS ${_debian}/changelog.gz)
foreach(component library development program)
  if(component STREQUAL library)
    set(_package ${_library})
  elseif(component STREQUAL development)
    set(_package libh265dec-dev)
  else()
    set(_package h265dec)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_debian}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The command-line host opens libavformat when a container comes: the
# package recommends the one it was built for.
set(_recommends "")
if(TARGET h265dec_host_input)
  pkg_check_modules(_DEB_LIBAVFORMAT QUIET libavformat)
  if(_DEB_LIBAVFORMAT_FOUND)
    string(REGEX MATCH "^[0-9]+" _major "${_DEB_LIBAVFORMAT_VERSION}")
    set(_recommends "libavformat${_major}")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME h265dec)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${H265DEC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development program)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE h265dec)
set(_exact "(= ${PROJECT_VERSION})")

# The library's shlibs and symbols files and ldconfig trigger are ours: CPack's own
# would call ldconfig from maintainer scripts, which Debian replaced with
# the trigger. Its lintian override: the libavcodec it carries.
file(WRITE ${_debian}/shlibs
  "libh265dec ${H265DEC_SOVERSION} ${_library} (>= ${PROJECT_VERSION})\n")
# Its two exports, since the first release (src/codec/exports.map).
file(WRITE ${_debian}/symbols "libh265dec.so.${H265DEC_SOVERSION} ${_library} #MINVER#\n"
  "* Build-Depends-Package: libh265dec-dev\n create@Base 0.1.0\n release@Base 0.1.0\n")
set(LIBRARY_PACKAGE ${_library})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in ${_debian}/${_library} @ONLY)
install(FILES ${_debian}/${_library} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  COMPONENT library EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(DEBIAN_DIR ${_debian})
set(MODULE_FILE $<TARGET_FILE:h265dec>)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/cpack-project.cmake.in
  ${_debian}/cpack-project.cmake.in @ONLY)
file(GENERATE OUTPUT ${_debian}/cpack-project.cmake INPUT ${_debian}/cpack-project.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${_debian}/cpack-project.cmake)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${_debian}/shlibs ${_debian}/symbols
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "H.265/HEVC decoding module behind the VCodec interface
A host loads the module, calls create to get a VCodec object, feeds it one
H.265 Annex B access unit per Decode call and receives every picture through
a callback as packed 8-bit YUV 4:2:0. The module carries its own libavcodec
(HEVC only, every symbol hidden), so it exports create and release alone and
never meets a libavcodec of the host's.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libh265dec-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_library} ${_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "H.265/HEVC decoding module behind the VCodec interface (development files)
The public header h265dec/vcodec.h (the C++ class and its C view), the link
name, the CMake package (find_package(h265dec), target h265dec::h265dec) and
the pkg-config file of libh265dec.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME h265dec)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION video)
# The module is loaded at run time, so no library dependency names it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${_library} ${_exact}")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "${_recommends}")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "command-line H.265/HEVC decoder on the h265dec module
h265dec decodes an H.265 Annex B stream, or the H.265 video of an MP4/MOV,
Matroska/WebM or MPEG-TS file (through the system's libavformat), through the
libh265dec module, and writes raw I420, Y4M, MD5, framemd5 or PNG; it checks
pictures against their decoded picture hashes, and rates the processor as the
module does.")

include(CPack)
