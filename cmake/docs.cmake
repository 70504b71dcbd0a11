# `docs`: HTML of the public header, from its Doxygen comments, where Doxygen
# is installed (build/docs/html/index.html). A warning fails it, so every
# operation, parameter and record stays documented; the tests run it too.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo
    "docs: Doxygen is not installed (Debian: apt-get install doxygen)")
  return()
endif()
set(DOXYGEN_PROJECT_NAME h265dec)
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "H.265/HEVC decoding module behind the VCodec interface")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR}/include)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_HAVE_DOT NO)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_TYPEDEF_HIDES_STRUCT NO)
set(DOXYGEN_SORT_MEMBER_DOCS NO)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_NO_PARAMDOC YES)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
# The header as a C++ host on Linux sees it: the class, no calling-convention
# attributes.
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
set(DOXYGEN_PREDEFINED __cplusplus H265DEC_EXPORT= H265DEC_CDECL= H265DEC_THISCALL=
  H265DEC_MSVC_LAYOUT=0)
doxygen_add_docs(docs ${PROJECT_SOURCE_DIR}/include/h265dec/vcodec.h
  COMMENT "HTML of the public header in ${PROJECT_BINARY_DIR}/docs/html")
