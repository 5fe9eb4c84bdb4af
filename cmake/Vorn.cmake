# GoogleTest and the standard headers most test files include, parsed once per build tree into
# one precompiled header that every test program reuses (parsing them was most of a test file's
# compile). The owner is an executable so that it is compiled with the test programs' flags.
# VORN_QUICK_TESTS (CI's release tree): the test programs' own sources are compiled at -O1 without
# debug information, which halves their compile; the libraries they test keep the build type.
option(VORN_TEST_PCH "Precompile GoogleTest and common standard headers for the test programs" ON)
# VORN_TEST_OPTIONS: further options for the test programs' own sources, after those (CI's clang
# tree: -O0 and no fuzzer coverage, which more than halves their compile there).
option(VORN_QUICK_TESTS "Compile the test programs' own sources at -O1 without debug information" OFF)
set(VORN_TEST_OPTIONS "" CACHE STRING "Further compile options of the test programs' own sources")
set(VORN_TEST_COMPILE_OPTIONS -pthread)
if(VORN_QUICK_TESTS)
  list(APPEND VORN_TEST_COMPILE_OPTIONS -O1 -g0)
endif()
list(APPEND VORN_TEST_COMPILE_OPTIONS ${VORN_TEST_OPTIONS})
if(VORN_TEST_PCH)
  add_executable(vorn_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  set_target_properties(vorn_test_pch PROPERTIES UNITY_BUILD OFF)
  # -pthread (which defines _REENTRANT) for the owner and every test program alike, since a
  # precompiled header is used only under the same macros.
  target_link_libraries(vorn_test_pch PRIVATE vorn_testing GTest::gtest Threads::Threads)
  target_compile_options(vorn_test_pch PRIVATE ${VORN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(vorn_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cmath> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <random> <sstream> <string>
    <thread> <vector> <vorn_testing/tree_path.h>)
endif()

# vorn_tree_paths(<target> <NAME>=<path> ...): each NAME becomes a const char* of its path (in the
# build or the source tree), found at run time from the folder of the running test (the tree's
# bin/). The compile line holds only the path relative to bin/, so that the compiler cache serves
# a clone in any folder; the test programs' precompiled header declares the function, other
# targets include its header.
function(vorn_tree_paths target)
  foreach(def IN LISTS ARGN)
    string(FIND "${def}" "=" eq)
    string(SUBSTRING "${def}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${def}" ${from} -1 path)
    target_compile_definitions(${target} PRIVATE
      "${name}=::vorn::testing::treePath(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}/bin>\")")
  endforeach()
  get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT pch)
    target_compile_options(${target} PRIVATE -include vorn_testing/tree_path.h)
    target_link_libraries(${target} PRIVATE vorn_testing)
  endif()
endfunction()

# vorn_test(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest program; its cases are registered one by one so that ctest -j runs them in parallel.
function(vorn_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_testing GTest::gmock GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_compile_options(${name} PRIVATE ${VORN_TEST_COMPILE_OPTIONS})
  if(TARGET vorn_test_pch)
    target_precompile_headers(${name} REUSE_FROM vorn_test_pch)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  # tests_<label> builds every test program of a label (the sanitizer script builds only those).
  if(NOT TARGET tests_${T_LABEL})
    add_custom_target(tests_${T_LABEL})
  endif()
  add_dependencies(tests_${T_LABEL} ${name})
endfunction()

# vorn_benchmark(<name> SOURCES <files...> [LIBS <libs...>]): built only when Google Benchmark is present.
function(vorn_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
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
  # The shared sources are compiled once, into <prefix>_test_support, which every program links.
  set(support)
  if(T_EXTRA_SOURCES)
    set(support ${prefix}_test_support)
    add_library(${support} OBJECT ${T_EXTRA_SOURCES})
    set_target_properties(${support} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${support} PRIVATE ${T_LIBS} vorn_testing GTest::gmock GTest::gtest Threads::Threads)
    # No precompiled header: it was made for executables (-fPIE), an object library is -fPIC.
    target_compile_options(${support} PRIVATE ${VORN_TEST_COMPILE_OPTIONS})
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(args)
    if(T_TIMEOUT)
      set(args TIMEOUT ${T_TIMEOUT})
    endif()
    vorn_test(${prefix}_${stem} LABEL ${T_LABEL} SOURCES ${t} LIBS ${support} ${T_LIBS} ${args})
  endforeach()
endfunction()

# vorn_library(<name> SHARED|STATIC|MODULE SOURCES <files...>
#              [PUBLIC_DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#              [TESTS <label> [TEST_LIBS <targets...>] [TEST_DIR <folder>] [TEST_SOURCES <files...>]])
# The one way a library of this project is declared: an explicit source list, include/ as its
# public surface (when present), src/ as a private include root, and its tests (every
# <TEST_DIR>/*_test.cpp, default tests/) as one program per file labelled <label>.
# Dependencies are PRIVATE unless a public header needs them.
function(vorn_library name kind)
  cmake_parse_arguments(L "" "TESTS;TEST_DIR;TEST_TIMEOUT"
    "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;TEST_LIBS;TEST_SOURCES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorn_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT L_SOURCES)
    message(FATAL_ERROR "vorn_library(${name}): SOURCES is empty")
  endif()
  add_library(${name} ${kind} ${L_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(L_TESTS)
    set(args)
    if(L_TEST_DIR)
      list(APPEND args DIR ${L_TEST_DIR})
    endif()
    if(L_TEST_TIMEOUT)
      list(APPEND args TIMEOUT ${L_TEST_TIMEOUT})
    endif()
    if(L_TEST_SOURCES)
      list(APPEND args EXTRA_SOURCES ${L_TEST_SOURCES})
    endif()
    vorn_test_dir(${L_TESTS} LABEL ${L_TESTS} LIBS ${name} ${L_TEST_LIBS} ${args})
  endif()
endfunction()

# vorn_type_library(<name> IDL <file> [HEADER_DIR <dir>] [NAMESPACE <ns>] [EMBED <module>...]):
# runs vornidl at build time on <file>, writing <stem>.tlb in the current binary folder and
# <stem>.h in HEADER_DIR (default: the binary folder's <name>), the header's declarations in
# namespace <ns>. <name> is an INTERFACE library giving the header's folder; its property
# VORN_TYPELIB holds the library file. Each EMBED module carries the library in its ELF section
# ".vorn_typelib". In a cross tree vornidl runs under CMAKE_CROSSCOMPILING_EMULATOR, so each tree
# writes the library with its own build of the compiler.
function(vorn_type_library name)
  cmake_parse_arguments(T "" "IDL;HEADER_DIR;NAMESPACE" "EMBED" ${ARGN})
  if(T_UNPARSED_ARGUMENTS OR NOT T_IDL)
    message(FATAL_ERROR "vorn_type_library(${name}): IDL <file> [HEADER_DIR <dir>] [NAMESPACE <ns>] [EMBED <module>...]")
  endif()
  get_filename_component(idl ${T_IDL} ABSOLUTE)
  get_filename_component(stem ${T_IDL} NAME_WE)
  if(NOT T_HEADER_DIR)
    set(T_HEADER_DIR ${CMAKE_CURRENT_BINARY_DIR}/${name})
  endif()
  set(tlb ${CMAKE_CURRENT_BINARY_DIR}/${stem}.tlb)
  set(hdr ${T_HEADER_DIR}/${stem}.h)
  set(ns)
  if(T_NAMESPACE)
    set(ns --namespace ${T_NAMESPACE})
  endif()
  add_custom_command(OUTPUT ${tlb} ${hdr}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${T_HEADER_DIR}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vornidl> ${ns} --library ${tlb} --header ${hdr} ${idl}
    DEPENDS vornidl ${idl}
    COMMENT "vornidl ${T_IDL}"
    VERBATIM)
  add_custom_target(${name}_files DEPENDS ${tlb} ${hdr})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${T_HEADER_DIR})
  add_dependencies(${name} ${name}_files)
  set_target_properties(${name} PROPERTIES VORN_TYPELIB ${tlb})
  foreach(m ${T_EMBED})
    add_dependencies(${m} ${name}_files)
    set_property(TARGET ${m} APPEND PROPERTY LINK_DEPENDS ${tlb})
    add_custom_command(TARGET ${m} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --add-section .vorn_typelib=${tlb} $<TARGET_FILE:${m}>
      VERBATIM)
  endforeach()
endfunction()

# Targets, and single sources ("<target>:<path from the top folder>"), that do not compile as part
# of a unity batch (file-local names or macros that clash); VORN_UNITY leaves them one unit per file.
set(VORN_NO_UNITY
  Qfeat32:geometry/qfeat/src/conditions.cpp
  Qfeat32:geometry/qfeat/src/construct_circle.cpp
  Qfeat32:geometry/qfeat/src/construct_curves.cpp
  Qfeat32:geometry/qfeat/src/construct_frames.cpp
  Qfeat32:geometry/qfeat/src/construct_line_plane.cpp
  Qfeat32:geometry/qfeat/src/construct_measure.cpp
  Qfeat32:geometry/qfeat/src/construct_point.cpp
  Qfeat32:geometry/qfeat/src/convert.cpp
  Qfeat32:geometry/qfeat/src/coord_values.cpp
  Qfeat32:geometry/qfeat/src/coords.cpp
  Qfeat32:geometry/qfeat/src/datum.cpp
  Qfeat32:geometry/qfeat/src/frame_fit.cpp
  Qfeat32:geometry/qfeat/src/gent.cpp
  Qfeat32:geometry/qfeat/src/graphics.cpp
  Qfeat32:geometry/qfeat/src/objlist.cpp
  Qfeat32:geometry/qfeat/src/offsets.cpp
  Qfeat32:geometry/qfeat/src/quadric_parts.cpp
  Qfeat32:geometry/qfeat/src/register.cpp
  Qfeat32:geometry/qfeat/src/shape_fits.cpp
  Qfeat32:geometry/qfeat/src/stations.cpp
  Qfeat32:geometry/qfeat/src/stores.cpp
  Qfeat32:geometry/qfeat/src/table.cpp
  Qfeat32:geometry/qfeat/src/valu.cpp
  Qshape32:kernel/qshape/src/cone.cpp
  Qshape32:kernel/qshape/src/frag.cpp
  Qshape32:kernel/qshape/src/patch.cpp
  Qshape32:kernel/qshape/src/pbloid.cpp
  Qshape32:kernel/qshape/src/pbloid_fit.cpp
  Qshape32:kernel/qshape/src/quadric.cpp
  Qshape32:kernel/qshape/src/quadric_fit.cpp
  Qstore32:geometry/qstore/src/engine/engine.cpp
  Qstore32:geometry/qstore/src/engine/load.cpp
  Qstore32:geometry/qstore/src/engine/record_ops.cpp
  Qstore32:geometry/qstore/src/kinds/bytes_kinds.cpp
  Qstore32:geometry/qstore/src/kinds/entity_kinds.cpp
  Qstore32:geometry/qstore/src/kinds/method_kinds.cpp
  Qstore32:geometry/qstore/src/kinds/ogr_kinds.cpp
  Qstore32:geometry/qstore/src/obs/obs_fits.cpp
  Qstore32:geometry/qstore/src/obs/obs_patch.cpp
  Qstore32:geometry/qstore/src/obs/obs_values.cpp
  Qstore32:geometry/qstore/src/records/bytes_record.cpp
  Qstore32:geometry/qstore/src/records/datum_valu_record.cpp
  Qstore32:geometry/qstore/src/records/framework.cpp
  Qstore32:geometry/qstore/src/records/gent_record.cpp
  Qstore32:geometry/qstore/src/records/method_record.cpp
  Qstore32:geometry/qstore/src/records/offset_record.cpp
  Qstore32:geometry/qstore/src/records/ogr_record.cpp
  Qstore32:geometry/qstore/src/tags/rename.cpp
  qdrive:service/qdrive/src/supervisor_session.cpp
  qdrive:service/qdrive/src/tracker.cpp
  qkineapp:service/qkine/src/app.cpp
  qkineapp:service/qkine/src/lock_dlg.cpp
  qkineapp:service/qkine/src/main_dlg.cpp
  qkineapp:service/qkine/src/test_dlg.cpp
  qstream_control:camera/control/src/connection_setup.cpp
  qstream_control:camera/control/src/legacy_control.cpp
  qstream_control:camera/control/src/qsp_control.cpp
  qstream_control:camera/control/src/stream_client.cpp
  qstream_control:camera/control/src/stream_client_media.cpp
  qstream_control:camera/control/src/talk.cpp
  qstream_control:camera/control/src/zoom_pane.cpp
  qstream_engine:camera/engine/src/audio/audio_in.cpp
  qstream_engine:camera/engine/src/audio/audio_out.cpp
  qstream_engine:camera/engine/src/bits/bit_writer.cpp
  qstream_engine:camera/engine/src/g7221/g7221_categorize.cpp
  qstream_engine:camera/engine/src/g7221/g7221_dct.cpp
  qstream_engine:camera/engine/src/g7221/g7221_decoder.cpp
  qstream_engine:camera/engine/src/g729/g729_decoder.cpp
  qstream_engine:camera/engine/src/g729/g729_encoder.cpp
  qstream_engine:camera/engine/src/g729/g729_encoder_api.cpp
  qstream_engine:camera/engine/src/g729/g729_shared.cpp
  qstream_engine:camera/engine/src/h263/h263_repack.cpp
  qstream_engine:camera/engine/src/jpeg/jpeg_block.cpp
  qstream_engine:camera/engine/src/jpeg/jpeg_decoder.cpp
  qstream_engine:camera/engine/src/mpeg4/mp4_texture.cpp
  qstream_engine:camera/engine/src/mpeg4/mpeg4_decoder.cpp
  qstream_engine:camera/engine/src/player/audio.cpp
  qstream_engine:camera/engine/src/player/draw.cpp
  qstream_engine:camera/engine/src/player/render.cpp
  qstream_engine:camera/engine/src/post/deblock.cpp
  qthermapp:service/qtherm/src/app.cpp
  qthermapp:service/qtherm/src/connect_dlg.cpp
  qthermapp:service/qtherm/src/temp_input_dlg.cpp
  qthermapp:service/qtherm/src/transfer_dlg.cpp
  qtuneapp:qtune/src/after_dialogs.cpp
  qtuneapp:qtune/src/interim_test.cpp
  qtuneapp:qtune/src/it_result.cpp
  qtuneapp:qtune/src/program.cpp
  qtuneapp:qtune/src/r0_dialog.cpp
  qtuneapp:qtune/src/r0_result.cpp
  qtuneapp:qtune/src/squareness.cpp
  qtuneapp:qtune/src/squareness_dialogs.cpp
  qtuneapp:qtune/src/squareness_steps.cpp
  qtuneapp:qtune/src/tac_compute.cpp
  qtuneapp:qtune/src/tac_dialog.cpp
  simcamera:sim/camera/src/older.cpp
  simtcu:sim/tcu/src/adm_bench.cpp
  simtcu:sim/tcu/src/aim_targets.cpp
  simtcu:sim/tcu/src/controller.cpp
  simtcu:sim/tcu/src/kine_state.cpp
  simtcu:sim/tcu/src/squareness_scene.cpp
  simtcu:sim/tcu/src/tune_state.cpp
  vornplatform:platform/src/poll.cpp
  vornplatform:platform/src/queue.cpp
  vornplatform:platform/src/registry.cpp
  vornplatform:platform/src/socket_events.cpp
  vornplatform:platform/src/socket_options.cpp
  vornplatform:platform/src/sync.cpp
  vornplatform:platform/src/timer.cpp
  vornplatform:platform/src/window.cpp
  vornplatform:platform/src/winsock.cpp
  vornplatform:platform/src/winsock_names.cpp
  vornplatform:platform/src/winsock_select.cpp
  vornui:platform/ui/src/afx.cpp
  vornui:platform/ui/src/controls.cpp
  vornui:platform/ui/src/dialog.cpp
  vornui:platform/ui/src/gdi.cpp
  vornui:platform/ui/src/paint.cpp
  vornui:platform/ui/src/process.cpp
  vornui:platform/ui/src/sysdlg.cpp
  vornui:platform/ui/src/x11.cpp
  qbridge
)
function(vorn_unity_exclusions)
  foreach(e ${VORN_NO_UNITY})
    if(e MATCHES "^([^:]+):(.+)$")
      if(TARGET ${CMAKE_MATCH_1})
        set_source_files_properties(${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_2} TARGET_DIRECTORY ${CMAKE_MATCH_1}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    elseif(TARGET ${e})
      set_target_properties(${e} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
