# vorn_test(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest program; its cases are registered one by one so that ctest -j runs them in parallel.
function(vorn_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_testing GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()

# vorn_benchmark(<name> SOURCES <files...> [LIBS <libs...>]): built only when Google Benchmark is present.
function(vorn_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# vorn_test_dir(<prefix> LABEL <label> [LIBS <libs...>] [DIR <folder>])
# Every <folder>/*_test.cpp (default tests/) becomes its own test program <prefix>_<stem>,
# so that several people can add test files to one library without touching this file.
function(vorn_test_dir prefix)
  cmake_parse_arguments(T "" "LABEL;DIR;TIMEOUT" "LIBS;EXTRA_SOURCES" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(args)
    if(T_TIMEOUT)
      set(args TIMEOUT ${T_TIMEOUT})
    endif()
    vorn_test(${prefix}_${stem} LABEL ${T_LABEL} SOURCES ${t} ${T_EXTRA_SOURCES} LIBS ${T_LIBS} ${args})
  endforeach()
endfunction()
