# JUCE 8 from the cache that `./velvane setup` fills: module sources and JUCE's CMake
# helpers from Debian's newer suite, juceaide from this suite's package.
set(VELVANE_JUCE_DIR "$ENV{HOME}/.cache/velvane/juce-8.0.6" CACHE PATH "Unpacked JUCE 8 (modules, cmake, bin/juceaide)")
if(NOT EXISTS "${VELVANE_JUCE_DIR}/modules/juce_core/juce_core.h")
  message(FATAL_ERROR "JUCE 8 not found in ${VELVANE_JUCE_DIR}: run ./velvane setup")
endif()

set(JUCE_MODULES_DIR "${VELVANE_JUCE_DIR}/modules" CACHE INTERNAL "The path to JUCE modules")
include("${VELVANE_JUCE_DIR}/cmake/JUCEModuleSupport.cmake")
include("${VELVANE_JUCE_DIR}/cmake/JUCEUtils.cmake")

if(NOT TARGET juce::juceaide)
  add_executable(juce::juceaide IMPORTED)
  set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${VELVANE_JUCE_DIR}/bin/juceaide")
endif()

get_property(velvane_targets_before_juce DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(module IN ITEMS core events data_structures graphics gui_basics gui_extra
                        audio_basics audio_formats audio_processors audio_plugin_client dsp)
  if(NOT TARGET juce::juce_${module})
    juce_add_module("${JUCE_MODULES_DIR}/juce_${module}" ALIAS_NAMESPACE juce)
  endif()
endforeach()

# The framework's headers (and those of the libraries it brings in) are system headers
# for our code: our warnings (cmake/Warnings.cmake) are not for them.
# VELVANE_JUCE_INCLUDE_DIRS lists them for the targets that hand the framework's include
# paths on.
get_property(velvane_juce_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
list(REMOVE_ITEM velvane_juce_targets ${velvane_targets_before_juce})
set(VELVANE_JUCE_INCLUDE_DIRS "")
foreach(target IN LISTS velvane_juce_targets)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dirs})
    list(APPEND VELVANE_JUCE_INCLUDE_DIRS ${dirs})
  endif()
endforeach()
list(REMOVE_DUPLICATES VELVANE_JUCE_INCLUDE_DIRS)
