# Toolchain file: Debian's clang-16 with the system's libstdc++ 12 (presets "clang"
# and "fuzz").
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# libstdc++ 12 declares std::expected only when `__cpp_concepts >= 202002L`: its
# special members are conditionally trivial (destructors and copy constructors
# constrained with requires-clauses, as C++20 allows). clang-16 implements that rule
# but still reports `__cpp_concepts` as 201907L (the value moved to 202002L in
# clang 19, for this very header), so <expected> would come out empty and nothing
# in this tree that returns core::Result would compile.
#
# We therefore ask the compiler what it reports, and only when it is below 202002L
# compile cmake/probes/conditionally_trivial.cpp with the macro raised: the probe
# asserts that constrained special members decide triviality, on a class of its own
# and on std::expected itself, matching what g++ 12 gives. Only when it compiles do
# we raise the macro for the whole build (undefined first, so clang does not warn
# about a redefinition). A compiler that fails the probe stops the configuration
# rather than building a std::expected whose layout rules are wrong.
set(_zarn_probe_flags -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L)
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -dM -E -x c++ /dev/null
  OUTPUT_VARIABLE _zarn_predefined
  RESULT_VARIABLE _zarn_rc)
if(NOT _zarn_rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot be run: install clang-16 (scripts/bootstrap)")
endif()
string(REGEX MATCH "#define __cpp_concepts ([0-9]+)L" _zarn_match "${_zarn_predefined}")
if(NOT _zarn_match OR CMAKE_MATCH_1 LESS 202002)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${_zarn_probe_flags} -fsyntax-only
            ${CMAKE_CURRENT_LIST_DIR}/probes/conditionally_trivial.cpp
    ERROR_VARIABLE _zarn_probe_errors
    RESULT_VARIABLE _zarn_rc)
  if(NOT _zarn_rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not give conditionally trivial special "
                        "members; std::expected cannot be enabled:\n${_zarn_probe_errors}")
  endif()
  set(CMAKE_CXX_FLAGS_INIT "-U__cpp_concepts -D__cpp_concepts=202002L")
endif()
