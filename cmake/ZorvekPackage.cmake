# Installs the export set of every library that was built and the package config around it.
if(NOT ZORVEK_LIBRARIES)
  return()
endif()

include(CMakePackageConfigHelpers)
set(ZORVEK_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorvek)

set(ZORVEK_EXPORTED_TARGETS "")
foreach(lib IN LISTS ZORVEK_LIBRARIES)
  get_target_property(export_name ${lib} EXPORT_NAME)
  list(APPEND ZORVEK_EXPORTED_TARGETS zorvek::${export_name})
endforeach()

install(EXPORT zorvekTargets NAMESPACE zorvek:: DESTINATION ${ZORVEK_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zorvekConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zorvekConfig.cmake
  INSTALL_DESTINATION ${ZORVEK_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zorvekConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvekConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zorvekConfigVersion.cmake
        DESTINATION ${ZORVEK_CMAKE_INSTALL_DIR})
