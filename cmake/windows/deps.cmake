# Dependencies of the Windows build, from the Debian packages installed on the build
# host: Debian ships them for Linux only, so their portable sources are built here.
#   nlohmann-json3-dev: headers as they are;
#   libfmt-dev:         headers, with the library's compiled part as a small static library
#                       (header-only works but slows every translation unit down);
#   googletest:         /usr/src/googletest, built with the project (AMBREL_BUILD_TESTS).
# The host's include directory must not be searched whole (its C library headers would
# shadow mingw's), so the two header trees are copied into the build.
set(AMBREL_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
foreach(dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/deps")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${AMBREL_HOST_HEADERS})
endforeach()

add_library(ambrel_nlohmann_json INTERFACE)
target_include_directories(ambrel_nlohmann_json SYSTEM INTERFACE ${AMBREL_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS ambrel_nlohmann_json)

add_library(ambrel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_format.cpp)
target_include_directories(ambrel_fmt SYSTEM PUBLIC ${AMBREL_HOST_HEADERS})
add_library(fmt::fmt ALIAS ambrel_fmt)

if(AMBREL_BUILD_TESTS)
  set(AMBREL_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${AMBREL_GOOGLETEST_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::gtest, GTest::gmock, ... as well.
endif()
