# One static library per package directory, named after its path without "pkg" segments below
# a tree (engine/pkg/server/router -> engine_server_router, pkg/cluster/token ->
# pkg_cluster_token, platform/http -> platform_http).
#
# In a package's CMakeLists.txt:
#   ombrix_package(DEPS platform_core engine_log [PCH <header>...] [OWN_PCH] [NO_SHARED_PCH] [NO_BATCH]
#                  [ALONE <file>...]
#                  [TEST_SUPPORT] [TEST_DEPS ...])
# Sources are the directory's *.cpp files; *_test.cpp files go into the tree's one test
# executable (engine_tests, platform_tests, ...); *_fuzz.cpp files become libFuzzer targets when
# OMBRIX_FUZZ is on. The target's name is left in OMBRIX_PACKAGE_TARGET for extra settings.
# TEST_GROUP puts the package's tests into the test executable <group>_tests instead of the
# tree's, for a subsystem whose tests should build without the rest of its tree. TEST_SUPPORT
# makes a library that only test executables link (nothing when OMBRIX_TESTS is off), compiled as
# the test units are (ombrix_test_compile_settings, the test precompiled header).

set(OMBRIX_WARNINGS -Wall -Wextra -Werror)

# The trees from the bottom up: a package may depend on packages of its own tree and of the
# trees below it, never on a higher one (docs/architecture.md, "Floors").
set(OMBRIX_TREES platform lib engine mesh pkg)

# Stops the configuration when package ${name} of ${tree} names a dependency of a higher tree.
function(ombrix_check_layering name tree)
  list(FIND OMBRIX_TREES "${tree}" own)
  foreach(dep ${ARGN})
    if(NOT dep MATCHES "^([a-z]+)_")
      continue()
    endif()
    list(FIND OMBRIX_TREES "${CMAKE_MATCH_1}" other)
    if(other GREATER own)
      message(FATAL_ERROR "package ${name} (${tree}) depends on ${dep} of the higher tree "
                          "${CMAKE_MATCH_1}: the trees are layered ${OMBRIX_TREES}")
    endif()
  endforeach()
endfunction()

function(ombrix_target_name out rel)
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 tree)
  list(SUBLIST parts 1 -1 rest)
  list(REMOVE_ITEM rest pkg)
  list(PREPEND rest "${tree}")
  list(JOIN rest "_" name)
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
  set(${out}_TREE "${tree}" PARENT_SCOPE)
endfunction()

# Every library unit is compiled with one precompiled header, compiled once in ombrix_lib_pch:
# the standard headers most units include, fmt, the platform's core types and its Asio and HTTP
# interfaces. Most library units are short and spent a third to half of their time parsing
# these; loading them precompiled takes about 1.5 CPU-s (14 units of 1 to 15 CPU-s compiled
# side by side, each with and without it: 102 CPU-s without, 83 with). GCC uses a precompiled header only where the
# macros its headers test are defined as they were for it, so every library unit compiles with
# -pthread (_REENTRANT) and NOMINMAX, as the test units do; -Winvalid-pch with -Werror fails a
# unit where it does not fit instead of parsing the headers again in silence. A package whose
# own units define other macros the standard headers test (hiredis' _FILE_OFFSET_BITS) says
# NO_SHARED_PCH, and so does one whose std::string copies GCC 12 reports as out of bounds under
# it (a false -Warray-bounds that it keeps quiet as a system header's without one). GCC only:
# clang checks a precompiled header's macros otherwise, and its tree (fuzzing) builds few units.
set(OMBRIX_LIB_PCH
    <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
    <unordered_map> <variant> <vector>
    <platform/core/error.h> <platform/core/result.h> <platform/core/context.h>
    <platform/asio/asio.h> <platform/http/request.h> <platform/http/response_writer.h>
    <platform/http/handler.h>)
# The packages below the headers above (and so below the host), which cannot use it.
set(OMBRIX_LIB_PCH_BELOW platform_core platform_asio platform_httptrace platform_http)
# Adds ${host}: one empty unit that compiles the precompiled header of ${ARGN} with the usage
# requirements of ${from} and -pthread, for other targets to share (REUSE_FROM).
function(ombrix_pch_host host from what)
  set(src "${PROJECT_BINARY_DIR}/${host}.cpp")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Host of ${what}.\n")
  add_library(${host} STATIC "${src}")
  target_link_libraries(${host} PRIVATE ${from})
  target_compile_options(${host} PRIVATE ${OMBRIX_WARNINGS} -pthread)
  target_precompile_headers(${host} PRIVATE ${ARGN})
endfunction()

function(ombrix_use_lib_pch target)
  if(NOT TARGET ombrix_lib_pch)
    # The platform's definitions (Asio's, fmt's) come with the HTTP platform.
    ombrix_pch_host(ombrix_lib_pch platform_http "the library units' shared precompiled header" ${OMBRIX_LIB_PCH})
    target_compile_definitions(ombrix_lib_pch PRIVATE NOMINMAX)
  endif()
  # The host's definitions (Asio's, fmt's) reach the packages that do not use Asio too.
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE NOMINMAX $<TARGET_PROPERTY:platform_asio,INTERFACE_COMPILE_DEFINITIONS>
                                               $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  target_precompile_headers(${target} REUSE_FROM ombrix_lib_pch)
endfunction()

# The packages that ask for PCH <grpcpp/grpcpp.h> share one precompiled gRPC header, compiled
# once in ombrix_grpc_pch: each compiled its own before (about 10 CPU-s each, 25 packages). GCC
# uses a precompiled header only in units whose macros it was built with are defined the same,
# so host and sharers all compile with -pthread (its _REENTRANT reaches some of them through
# re2's flags); a package with other macros its headers test (e.g. _FILE_OFFSET_BITS) says
# OWN_PCH, or -Winvalid-pch fails its build. It holds gRPC's headers only: with the library
# header's too (119 MB -> 174 MB) its first seven sharers took 110.6 CPU-s instead of 101.2,
# side by side, and the header 18.0 instead of 12.5; the units that include a generated service
# but ask for no PCH gain as much from the library header as from this one (pkg/backup 19.0
# and 19.5 CPU-s, 20.6 with neither).
set(OMBRIX_GRPC_PCH <grpcpp/grpcpp.h>)
function(ombrix_use_grpc_pch target)
  if(NOT TARGET ombrix_grpc_pch)
    # gRPC's headers, include directories and definitions (NOMINMAX) come with the generated
    # services' package.
    ombrix_pch_host(ombrix_grpc_pch platform_orchestration_api "the shared precompiled gRPC header"
                    ${OMBRIX_GRPC_PCH})
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM ombrix_grpc_pch)
endfunction()

# Library units in batches: a package's small .cpp files are compiled together, up to
# OMBRIX_UNITY_LINES source lines per unit (0 compiles each file alone). Most library units
# are short and spend most of their time parsing the headers they share with the package's
# other files (a unit under 100 lines took 7.7 CPU-s on average), so a batch parses them once;
# a file at or above the limit stays alone, which keeps the long steps as they were. The batch
# files are written here rather than by CMake's UNITY_BUILD, whose sources name the checkout's
# absolute path: these include the files by their path below the root, so ccache shares the
# batches between clones as it does single files. Files of one package in one batch share a
# unit: names in anonymous namespaces must not collide across them, and a file with its own
# source properties (COMPILE_DEFINITIONS) is best in a package of its own. NO_BATCH keeps a
# package's files apart (the compiled-once Asio and Beast units: short files, long compiles);
# ALONE names the files of a package that compile alone, a file whose own code is most of its
# batch's time (the TCP entry point's coroutines: 10.5 of its batch's 20.3 CPU-s, with the
# other two files 22.5 in two units).
# 1000 lines instead of 400 merge 128 units of 47 packages into 58 and took a third off them
# (25 of those packages built side by side: 66 units, 731 CPU-s -> 31 units, 492 CPU-s); 2000
# would merge only 11 more units, into the longest steps.
set(OMBRIX_UNITY_LINES 1000 CACHE STRING "Source lines per batched library unit (0: no batches)")
function(ombrix_unity_sources out target alone)
  if(NOT OMBRIX_UNITY_LINES GREATER 0)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(batch)
  set(batch_lines 0)
  set(index 0)
  # Closes the open batch: one file is compiled as it is, two or more through a batch file.
  macro(close_batch)
    list(LENGTH batch count)
    if(count EQUAL 1)
      list(APPEND result ${batch})
    elseif(count GREATER 1)
      set(content "// Generated: the batched units of ${target} (OMBRIX_UNITY_LINES).\n")
      foreach(f ${batch})
        file(RELATIVE_PATH r "${PROJECT_SOURCE_DIR}" "${f}")
        string(APPEND content "#include \"${r}\"\n")
      endforeach()
      set(unity "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp")
      file(CONFIGURE OUTPUT "${unity}" CONTENT "${content}")
      list(APPEND result "${unity}")
      math(EXPR index "${index} + 1")
    endif()
    set(batch)
    set(batch_lines 0)
  endmacro()
  foreach(f ${ARGN})
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH r "${PROJECT_SOURCE_DIR}" "${f}")
    if(NOT f MATCHES "\\.cpp$" OR r MATCHES "^\\.\\.")
      list(APPEND result "${f}")  # generated sources are compiled alone
      continue()
    endif()
    file(STRINGS "${f}" lines)
    list(LENGTH lines n)
    get_filename_component(base "${f}" NAME)
    if(n GREATER_EQUAL OMBRIX_UNITY_LINES OR base IN_LIST alone)
      list(APPEND result "${f}")
      continue()
    endif()
    math(EXPR sum "${batch_lines} + ${n}")
    if(sum GREATER OMBRIX_UNITY_LINES)
      close_batch()
      set(sum ${n})
    endif()
    list(APPEND batch "${f}")
    set(batch_lines ${sum})
  endforeach()
  close_batch()
  set(${out} ${result} PARENT_SCOPE)
  if(index GREATER 0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC does not warn of types with internal linkage (a lambda's, in a coroutine frame) in a
    # type of the main file, which cannot be defined twice; an included file's it warns of, and
    # the batched files were main files.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The control plane's packages: the commands and start-ups, the control API and its client,
# backup and support, the providers and their platform clients, the ACME client, the cluster's
# certificates, join tokens and discovery, and the mesh controller. They run when a
# configuration, a node or an operator's call changes, never on a request's or a connection's
# path (the handlers among them answer only the CA's validations, the ACME provider's, and
# configuration uploads, the REST provider's), and -O2's optimisations took about a fifth of their compile time (their 13 slowest
# units compiled at once: 194 CPU-s at -O2, 152 at -O1; -Og saved no more, and its
# uninitialised-use warnings fail two of them). Everything on the request path (HTTP platform,
# servers, middlewares, router, rules, balancers, TLS, tracing and metrics, the mesh proxies, the
# distributed limits) and on the configuration road the benchmarks measure (bench/reload: file
# decoding, the configuration watcher, the router factory and managers, the records;
# bench/propagation: the orchestration layer, the propagation services, the proxy node) keeps
# the build type's -O2, and so does every package not named here. Not the packages on the shared
# gRPC header either: their units' code came out the same at -O1 as at -O2 (the header's level
# holds). Release-type builds without sanitizers only: Debug and the sanitizer and fuzz trees
# keep their own levels. Empty OMBRIX_CONTROL_PLANE_OPTIMIZATION keeps -O2 everywhere.
set(OMBRIX_CONTROL_PLANE_PACKAGES
    # commands, start-ups, control API, backup and support
    pkg_cmd_ombrix pkg_cmd_ombrix_controller pkg_cmd_ombrix_gen pkg_cmd_ombrix_loader pkg_cmd_omctl
    pkg_omctl pkg_backup pkg_support pkg_archive engine_cli pkg_cli_help pkg_cli_render
    # providers and the clients only they use
    engine_provider_acme engine_provider_consulcatalog engine_provider_docker engine_provider_marathon
    engine_provider_rancher engine_provider_rest engine_provider_constraints engine_provider_kv
    engine_provider_kv_consul engine_provider_kv_etcd engine_provider_kv_redis engine_provider_kv_zk
    engine_provider_kubernetes_crd engine_provider_kubernetes_crd_drovane_v1alpha1
    engine_provider_kubernetes_ingress engine_provider_kubernetes_k8s platform_acmeclient
    platform_docker platform_marathon platform_consulcatalog platform_kvstore_consul
    platform_kvstore_etcdv3 platform_kvstore_redis platform_kvstore_zookeeper
    # the cluster's certificates, ACME stores, join tokens and discovery
    pkg_drovane_acme pkg_tls pkg_tlsutil pkg_cluster_token pkg_cluster_discovery pkg_cluster_log
    pkg_docker pkg_docker_networkdiscovery pkg_netutil
    # the mesh controller: informers, topology and the mesh configuration's builder
    mesh_controller mesh_k8s mesh_topology mesh_provider mesh_annotations pkg_lunet_provider
    pkg_lunet_topology)
set(OMBRIX_CONTROL_PLANE_OPTIMIZATION "-O1" CACHE STRING
    "Optimisation flag of the control plane's packages in release-type builds (empty: the build type's)")
function(ombrix_control_plane_optimization target)
  if(OMBRIX_CONTROL_PLANE_OPTIMIZATION AND target IN_LIST OMBRIX_CONTROL_PLANE_PACKAGES
     AND NOT OMBRIX_SANITIZE AND NOT OMBRIX_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${OMBRIX_CONTROL_PLANE_OPTIMIZATION}>)
  endif()
endfunction()

function(ombrix_package)
  cmake_parse_arguments(P "NO_WARNINGS;OWN_PCH;NO_BATCH;NO_SHARED_PCH;TEST_SUPPORT" "NAME;TEST_GROUP" "DEPS;PRIVATE_DEPS;PCH;SOURCES;TEST_DEPS;PUBLIC_DEFINITIONS;ALONE" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  ombrix_target_name(name "${rel}")
  set(tree "${name_TREE}")
  if(P_NAME)
    set(name "${P_NAME}")
  endif()
  ombrix_check_layering(${name} ${tree} ${P_DEPS} ${P_PRIVATE_DEPS} ${P_TEST_DEPS})
  if(P_TEST_SUPPORT AND NOT OMBRIX_TESTS)
    return()
  endif()

  if(P_SOURCES)
    set(srcs ${P_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
    list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp")

  if(srcs)
    add_library(${name} STATIC)
    if(P_NO_BATCH)
      target_sources(${name} PRIVATE ${srcs})
    else()
      ombrix_unity_sources(units ${name} "${P_ALONE}" ${srcs})
      target_sources(${name} PRIVATE ${units})
    endif()
    set(scope PUBLIC)
    if(NOT P_NO_WARNINGS)
      target_compile_options(${name} PRIVATE ${OMBRIX_WARNINGS})
    endif()
    if(P_TEST_SUPPORT)
      # Its settings and precompiled header come with the test executables' (ombrix_finish_tests).
      set_property(GLOBAL APPEND PROPERTY OMBRIX_TEST_SUPPORT ${name})
    elseif(P_PCH STREQUAL OMBRIX_GRPC_PCH AND NOT P_OWN_PCH)
      ombrix_use_grpc_pch(${name})
    elseif(P_PCH)
      target_precompile_headers(${name} PRIVATE ${P_PCH})
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT P_NO_SHARED_PCH AND NOT P_NO_WARNINGS
           AND NOT name IN_LIST OMBRIX_LIB_PCH_BELOW)
      ombrix_use_lib_pch(${name})
    endif()
    if(P_PRIVATE_DEPS)
      target_link_libraries(${name} PRIVATE ${P_PRIVATE_DEPS})
    endif()
    ombrix_control_plane_optimization(${name})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} ${scope} ${P_DEPS})
  if(P_PUBLIC_DEFINITIONS)
    target_compile_definitions(${name} ${scope} ${P_PUBLIC_DEFINITIONS})
  endif()

  if(tests)
    set(test_tree "${tree}")
    if(P_TEST_GROUP)
      set(test_tree "${P_TEST_GROUP}")
    endif()
    set_property(GLOBAL APPEND PROPERTY OMBRIX_TEST_TREES "${test_tree}")
    set_property(GLOBAL APPEND PROPERTY OMBRIX_TEST_SOURCES_${test_tree} ${tests})
    set_property(GLOBAL APPEND PROPERTY OMBRIX_TEST_LIBS_${test_tree} ${name} ${P_TEST_DEPS})
  endif()

  if(OMBRIX_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(stem "${f}" NAME_WE)
      add_executable(${stem} "${f}")
      target_link_libraries(${stem} PRIVATE ${name} ${P_TEST_DEPS})
      # The sanitizers and the coverage callbacks come with every unit of the fuzz tree; the
      # target adds libFuzzer's main.
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
  set(OMBRIX_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

function(ombrix_add_packages)
  foreach(tree ${ARGN})
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${tree}")
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${tree}/*/CMakeLists.txt")
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir "${l}" DIRECTORY)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
      add_subdirectory("${dir}" "${PROJECT_BINARY_DIR}/${rel}")
    endforeach()
  endforeach()
endfunction()

# Unity batches for the test executables: consecutive test files (a package's files follow one
# another) are compiled as one unit, so the headers they share are parsed, and their inline code
# and templates generated, once per unit. At -O0 most of a unit's time is what its files share:
# the code of the containers, coroutines and helpers they all use, emitted once per unit (a unit
# of provider tests emits some 16,000 functions, three quarters of them the records' and the
# standard containers'; the 277 test files compiled alone took 1,078 CPU-s, in 20 units 350).
# Each executable's files are cut into as few units as keep each unit's cost, the sum of its
# files' costs in cmake/test-costs.txt, within OMBRIX_TEST_UNITY_COST, and the cuts fall where
# the units come out about even: a unit then takes about 7 CPU-s plus a fifth of that sum, and
# stays under 20 s. The costs are those of each file compiled alone (scripts/test-costs.sh
# measures them again); a file the table does not list counts a fiftieth of a CPU-s per line,
# their mean. By lines alone (4000 a unit) the longest units took 30 to 45 CPU-s, as the lines
# of a Kubernetes or cluster test cost twice a platform test's. 0 compiles every file alone.
set(OMBRIX_TEST_UNITY_COST 38 CACHE STRING
    "CPU-s of test files compiled alone per unity unit of the test executables (0: no batches)")
set(OMBRIX_TEST_COSTS "${PROJECT_SOURCE_DIR}/cmake/test-costs.txt")

# Puts the test files of ${exe} into unity groups of about even cost, each within
# OMBRIX_TEST_UNITY_COST.
function(ombrix_test_unity_groups exe)
  if(NOT OMBRIX_TEST_UNITY_COST GREATER 0)
    return()
  endif()
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Costs in tenths of a CPU-s: CMake's arithmetic is integral.
  file(STRINGS "${OMBRIX_TEST_COSTS}" table REGEX "^[0-9]+\\.[0-9] ")
  foreach(row ${table})
    if(row MATCHES "^([0-9]+)\\.([0-9]) (.+)$")
      math(EXPR tenths "${CMAKE_MATCH_1} * 10 + ${CMAKE_MATCH_2}")
      set(cost_${CMAKE_MATCH_3} ${tenths})
    endif()
  endforeach()
  set(costs)
  set(total 0)
  foreach(f ${ARGN})
    file(RELATIVE_PATH r "${PROJECT_SOURCE_DIR}" "${f}")
    if(DEFINED cost_${r})
      set(c ${cost_${r}})
    else()
      file(STRINGS "${f}" content)
      list(LENGTH content n)
      math(EXPR c "${n} / 5 + 1")
    endif()
    list(APPEND costs ${c})
    math(EXPR total "${total} + ${c}")
  endforeach()
  math(EXPR budget "${OMBRIX_TEST_UNITY_COST} * 10")
  math(EXPR units "(${total} + ${budget} - 1) / ${budget}")
  # A unit ends before the file that would take it further past its even share of the total
  # than stopping short of it.
  set(group 0)
  set(done 0)
  set(open 0)
  set(i 0)
  foreach(f ${ARGN})
    list(GET costs ${i} c)
    math(EXPR i "${i} + 1")
    math(EXPR bound "${total} * (${group} + 1) / ${units}")
    math(EXPR reach "2 * ${done} + ${c}")
    math(EXPR twice "2 * ${bound}")
    math(EXPR last "${units} - 1")
    if(open AND group LESS last AND reach GREATER twice)
      math(EXPR group "${group} + 1")
      set(open 0)
    endif()
    math(EXPR done "${done} + ${c}")
    set(open 1)
    set_property(SOURCE "${f}" PROPERTY UNITY_GROUP "${group}")
  endforeach()
endfunction()

# Precompiled into every unit of a tree's test executable: gtest, the common standard headers
# and the stable heavy headers of the platform (the core types, Asio with coroutines, the HTTP
# handler interfaces), which most tests of every tree include. Not gmock: no test uses its
# matchers or mocks, and every unit paid for loading its part of the header (a tenth of its size).
set(OMBRIX_TEST_PCH
    <gtest/gtest.h> <chrono> <functional> <map> <memory> <optional> <string>
    <string_view> <thread> <vector>
    <platform/core/error.h> <platform/core/result.h> <platform/core/context.h>
    <platform/asio/asio.h> <platform/http/request.h> <platform/http/response_writer.h>
    <platform/http/handler.h>)

# The optimisation of the test executables' own units in an optimised build (RelWithDebInfo,
# Release): the libraries under test keep the build type's -O2; the test bodies, gtest's
# macros and the coroutines that drive them run as well unoptimised (the sanitizer build runs
# them so) and compile in less CPU time (two middleware tests in one unit: 14.4 CPU-s at -O1,
# 10.1 at -O0). Empty keeps the build type's. Where optimised, GCC 12 pairs a coroutine frame's
# allocation and release wrongly, as under the sanitizers, and reports a mismatch that is not
# there.
set(OMBRIX_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test units in optimised builds")

# The compile settings every test unit shares, the shared precompiled header's host included:
# the precompiled header fits a unit only where its macros are defined the same, so -pthread
# (_REENTRANT, which re2's flags bring to some trees) and gRPC's NOMINMAX are given to all.
function(ombrix_test_compile_settings target)
  target_compile_options(${target} PRIVATE ${OMBRIX_WARNINGS} -pthread)
  # OMBRIX_TEST_RECORD_INSTANCES: the record headers declare their containers' explicit
  # instantiations extern (platform/core/record_instances.h); the TEST_SUPPORT library
  # engine_config_instances defines them, and reaches every test executable that links the
  # records through OMBRIX_TEST_EXECUTABLE.
  target_compile_definitions(${target} PRIVATE NOMINMAX OMBRIX_TEST_RECORD_INSTANCES)
  if(OMBRIX_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${OMBRIX_TEST_OPTIMIZATION}>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Wno-mismatched-new-delete>)
    endif()
  endif()
endfunction()

# The test executables' units, the integration tests' too: their settings, the shared precompiled
# header and the unity batches of ${ARGN}, the executable's sources. The integration tests drive
# whole processes, so their own code gains nothing from -O2 either (their eight cluster files took
# 177 CPU-s at -O2, each alone, 38 the slowest).
function(ombrix_test_units exe)
  ombrix_test_compile_settings(${exe})
  set_target_properties(${exe} PROPERTIES OMBRIX_TEST_EXECUTABLE ON)
  target_precompile_headers(${exe} REUSE_FROM ombrix_test_pch)
  ombrix_test_unity_groups(${exe} ${ARGN})
endfunction()

# One test executable per tree, each test case its own ctest entry so ctest can run them in
# parallel. All of them use one precompiled header, compiled once in ombrix_test_pch (each
# tree compiled its own before: ten of 30 to 60 CPU-s).
function(ombrix_finish_tests)
  include(GoogleTest)
  set(pch_src "${PROJECT_BINARY_DIR}/ombrix_test_pch.cpp")
  file(CONFIGURE OUTPUT "${pch_src}" CONTENT "// Host of the test executables' shared precompiled header.\n")
  add_library(ombrix_test_pch STATIC "${pch_src}")
  # The platform's definitions (Asio's, fmt's) and gtest's come with these.
  target_link_libraries(ombrix_test_pch PRIVATE platform_http GTest::gtest)
  ombrix_test_compile_settings(ombrix_test_pch)
  target_precompile_headers(ombrix_test_pch PRIVATE ${OMBRIX_TEST_PCH})
  get_property(support GLOBAL PROPERTY OMBRIX_TEST_SUPPORT)
  foreach(lib ${support})
    # gtest's definitions, which the header was compiled with.
    target_link_libraries(${lib} PRIVATE GTest::gtest)
    ombrix_test_compile_settings(${lib})
    target_precompile_headers(${lib} REUSE_FROM ombrix_test_pch)
  endforeach()

  get_property(trees GLOBAL PROPERTY OMBRIX_TEST_TREES)
  list(REMOVE_DUPLICATES trees)
  foreach(tree ${trees})
    get_property(srcs GLOBAL PROPERTY OMBRIX_TEST_SOURCES_${tree})
    get_property(libs GLOBAL PROPERTY OMBRIX_TEST_LIBS_${tree})
    list(REMOVE_DUPLICATES libs)
    set(exe ${tree}_tests)
    add_executable(${exe} ${srcs})
    target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest GTest::gtest_main)
    ombrix_test_units(${exe} ${srcs})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS unit)
  endforeach()
endfunction()
