# The folders of the i386 tree (VORN_I386, from cmake/i386.cmake), included by the top
# CMakeLists in place of the amd64 list: GoogleTest built from Debian's sources (libgtest-dev
# ships only amd64 libraries), the platform core and layer, the COM layer, structured storage,
# OLE, the dialog and drawing layers (i386 Cairo, Pango, X11, Xtst), the COM test servers, and
# their tests; no benchmarks.
set(VORN_BENCHMARKS OFF CACHE BOOL "" FORCE)
# pkg-config reads only the i386 packages' files (Debian's multiarch folders).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(VORN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
if(NOT EXISTS ${VORN_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "i386 tree: no GoogleTest sources in ${VORN_GTEST_SOURCE} (Debian: googletest)")
endif()
add_subdirectory(${VORN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/Vorn.cmake)

add_subdirectory(platform)
add_subdirectory(testing)
add_subdirectory(sim/comsrv)
add_subdirectory(bridge/qbridge)
add_subdirectory(bridge/qbridgeax)
