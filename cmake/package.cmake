# The installed package: `cmake --install` puts the ROOT-free core's headers
# under include/xtalk (target xtalk::core), with XTALK_ROOT_LIBRARY the ROOT
# library libxtalk with its dictionary (target xtalk::xtalk), and
# xtalkConfig.cmake for find_package(xtalk) under lib/cmake/xtalk.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers keep their folders (input, text, trains, threads), which they
# include one another through; each folder is an include folder too, so that
# "pulse_train.h" finds it as "trains/pulse_train.h" does.
set(xtalk_layers input text threads trains)
file(GLOB xtalk_headers ${CMAKE_SOURCE_DIR}/ana/*.h)
list(REMOVE_ITEM xtalk_headers ${CMAKE_SOURCE_DIR}/ana/xtalk_LinkDef.h)
install(FILES ${xtalk_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xtalk)
set(xtalk_build_dirs ${CMAKE_SOURCE_DIR}/ana)
set(xtalk_install_dirs ${CMAKE_INSTALL_INCLUDEDIR}/xtalk)
foreach(layer ${xtalk_layers})
  install(DIRECTORY ana/${layer} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xtalk FILES_MATCHING PATTERN "*.h")
  list(APPEND xtalk_build_dirs ${CMAKE_SOURCE_DIR}/ana/${layer})
  list(APPEND xtalk_install_dirs ${CMAKE_INSTALL_INCLUDEDIR}/xtalk/${layer})
endforeach()

add_library(xtalk_package_core INTERFACE)
set_target_properties(xtalk_package_core PROPERTIES EXPORT_NAME core)
target_include_directories(xtalk_package_core INTERFACE "$<BUILD_INTERFACE:${xtalk_build_dirs}>"
                                                        "$<INSTALL_INTERFACE:${xtalk_install_dirs}>")
target_compile_features(xtalk_package_core INTERFACE cxx_std_17)
target_link_libraries(xtalk_package_core INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
add_library(xtalk::core ALIAS xtalk_package_core)
set(xtalk_exported xtalk_package_core)

option(XTALK_ROOT_LIBRARY "build and install libxtalk, the analysis as a ROOT library (needs ROOT's CMake package)" OFF)
if(XTALK_ROOT_LIBRARY)
  find_package(ROOT REQUIRED COMPONENTS Core RIO Hist Graf Gpad)
  add_library(xtalk SHARED ana/xtalk.C macros/xtalk_statistics.C)
  set_source_files_properties(ana/xtalk.C macros/xtalk_statistics.C PROPERTIES LANGUAGE CXX)
  set_target_properties(xtalk PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  target_compile_options(xtalk PRIVATE ${XTALK_OPTIMISATION_FLAGS})
  target_link_libraries(xtalk PUBLIC xtalk_package_core ROOT::Core ROOT::RIO ROOT::Hist ROOT::Graf ROOT::Gpad)
  # The dictionary: the names of xtalk.h for the interpreter, found through
  # libxtalk.rootmap when the library is loaded.
  set_property(DIRECTORY APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/ana) # where rootcling finds xtalk.h
  root_generate_dictionary(G__xtalk xtalk.h MODULE xtalk LINKDEF ana/xtalk_LinkDef.h)
  install(TARGETS xtalk EXPORT xtalkTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libxtalk_rdict.pcm ${CMAKE_CURRENT_BINARY_DIR}/libxtalk.rootmap
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS xtalk_package_core EXPORT xtalkTargets)
install(EXPORT xtalkTargets NAMESPACE xtalk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/xtalk)
set(XTALK_WITH_ROOT_LIBRARY ${XTALK_ROOT_LIBRARY})
configure_package_config_file(cmake/xtalkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/xtalkConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/xtalk)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/xtalkConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/xtalkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/xtalkConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/xtalk)
