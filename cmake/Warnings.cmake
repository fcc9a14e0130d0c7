# One set of warnings for every source file of ours, in every folder and target: the
# neural engine, the DSP blocks, the plug-in with its capture player and editor, the
# tools, the tests and the benchmarks. Code that is not ours (the framework's modules,
# which the plug-in's library compiles as its own sources, and the matrix, JSON, test
# and benchmark libraries) gets none of it, and its headers are included as system
# headers, which don't warn.
#
# With VELVANE_WERROR our warnings are errors. The test command turns it on for its
# build trees; it is off otherwise, so that a compiler other than the ones we test
# with can't stop a user's build over a warning.
option(VELVANE_WERROR "Treat warnings in Velvane's own code as errors" OFF)

set(VELVANE_WARNING_FLAGS "")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # GCC's -Wshadow also covers a constructor's parameter named as a member and a
  # lambda's local named as an enclosing one; Clang needs -Wshadow-all for those.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(shadow -Wshadow)
  else()
    set(shadow -Wshadow-all)
  endif()
  set(VELVANE_WARNING_FLAGS
    -Wall -Wextra -Wpedantic ${shadow} -Wfloat-equal -Wswitch-enum
    "$<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual;-Wzero-as-null-pointer-constant>")
  if(VELVANE_WERROR)
    list(APPEND VELVANE_WARNING_FLAGS -Werror)
  endif()
endif()

# Gives the C and C++ sources of `target` that are ours (in the repository, or generated
# by our build) the warning flags. The flags go on the source files, not the target:
# the plug-in's library compiles the framework's module sources too.
function(velvane_warnings target)
  if(NOT VELVANE_WARNING_FLAGS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    return()
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_property(done GLOBAL PROPERTY VELVANE_WARNED_SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source} NORMALIZE in_repository)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${source} NORMALIZE generated)
    if(DEFINED VELVANE_JUCE_DIR)
      cmake_path(IS_PREFIX VELVANE_JUCE_DIR ${source} NORMALIZE in_framework)
    else()
      set(in_framework FALSE)
    endif()
    if(in_framework OR NOT (in_repository OR generated))
      continue()
    endif()
    # Source properties belong to the directory that made the target: a file shared by
    # several targets of one directory gets the flags once.
    if("${target_dir}|${source}" IN_LIST done)
      continue()
    endif()
    list(APPEND done "${target_dir}|${source}")
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${VELVANE_WARNING_FLAGS})
  endforeach()
  set_property(GLOBAL PROPERTY VELVANE_WARNED_SOURCES "${done}")
endfunction()

# velvane_warnings for every target made in `dir` and the folders below it. Called
# once at the end of the top-level CMakeLists.txt, so that no target of ours is missed.
function(velvane_warnings_everywhere dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
      velvane_warnings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velvane_warnings_everywhere(${subdirectory})
  endforeach()
endfunction()
