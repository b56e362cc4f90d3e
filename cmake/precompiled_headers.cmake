# Precompiled headers for the targets with many files. What costs in a file's build is the
# standard library, Asio and nlohmann's JSON that nearly every file pulls in; each list below
# holds the stable outside headers most files of its targets include, parsed once.
#
# g++ refuses a precompiled header built with other definitions of the macros it uses, and
# then parses the header as text again (a -Winvalid-pch warning). So one header is built per
# group of targets with the same flags and shared with REUSE_FROM: the server library's
# (Asio compiled separately, spdlog's and TOML's definitions) and the smaller libraries'.
#
# Lists, not a header file: the generated header then names no path of this checkout, so
# another clone's build gets the same precompiled header from ccache and its files hit too.
# Our own headers still include what they use: a build with KESTU_PCH=OFF shows it. The one
# header of ours here, named by its include path, keeps fmt's engine out of every file that
# logs (server/core/format_instances.hpp).
#
# Measured once more after the application state's header was made light: a server file still
# builds 1 to 3 s faster on the precompiled header (about a quarter), so it stays.
#
# The tests' headers are precompiled in targets of their own, built without the header that
# defines this checkout's path (KESTU_SOURCE_DIR, see kestu_library.cmake). A test target's own
# precompiled header would hold the path, and ccache would hand one clone's header, path and
# all, to another clone's build. g++ takes a precompiled header when the only macros defined
# before it are ones its headers do not use.

set(kestu_pch_libraries
  <algorithm> <array> <cstddef> <cstdint> <expected> <functional> <map> <memory>
  <optional> <span> <string> <string_view> <system_error> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

set(kestu_pch_server ${kestu_pch_libraries}
  <atomic> <chrono> <filesystem> <future> <mutex> <set> <shared_mutex> <thread>
  <unordered_map> <unordered_set>
  <fmt/format.h> <server/core/format_instances.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/post.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)

# The server's folder libraries, its program and the benchmarks are built with the same flags:
# the core library's header serves them all.
target_precompile_headers(kestu_server_core PRIVATE ${kestu_pch_server})
set(kestu_server_users kestu-server kestu_bench)
foreach(folder IN LISTS kestu_server_folders)
  if(NOT folder STREQUAL "core")
    list(APPEND kestu_server_users kestu_server_${folder})
  endif()
endforeach()
foreach(target IN LISTS kestu_server_users)
  if(TARGET ${target})
    target_precompile_headers(${target} REUSE_FROM kestu_server_core)
  endif()
endforeach()

# kestu_test_headers(TARGET LINK libraries... HEADERS headers...)
# A target that only precompiles HEADERS and GoogleTest's with the flags of tests linking LINK.
function(kestu_test_headers target)
  cmake_parse_arguments(ARG "" "" "LINK;HEADERS" ${ARGN})
  set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${placeholder} CONTENT "")
  add_library(${target} OBJECT ${placeholder})
  target_compile_options(${target} PRIVATE ${KESTU_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock)
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS} <gtest/gtest.h>)
endfunction()

kestu_test_headers(kestu_server_test_headers LINK kestu_server HEADERS ${kestu_pch_server})
target_precompile_headers(kestu_server_tests REUSE_FROM kestu_server_test_headers)

# The smaller libraries share the JSON library's header, their tests one header with the JSON tests.
# The Asset library is left out: librsvg's flags differ from the others'.
target_precompile_headers(kestu_json PRIVATE ${kestu_pch_libraries})
kestu_test_headers(kestu_library_test_headers LINK kestu_json HEADERS ${kestu_pch_libraries})
foreach(library shared html dice crdt foundry)
  if(TARGET kestu_${library})
    target_precompile_headers(kestu_${library} REUSE_FROM kestu_json)
  endif()
endforeach()
foreach(library json shared html dice crdt foundry assets)
  if(TARGET kestu_${library}_tests)
    target_precompile_headers(kestu_${library}_tests REUSE_FROM kestu_library_test_headers)
  endif()
endforeach()
