# zorvek_library(<name> <folder> ALIAS <alias> DEPS <libs...>)
# A shared library from every .cpp below <folder>; nothing is created while the folder has none.
# Dependencies that are library targets of this project and do not exist yet are skipped.
set(ZORVEK_LIBRARIES "" CACHE INTERNAL "")
function(zorvek_library name folder)
  cmake_parse_arguments(ZL "" "ALIAS" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  add_library(zorvek::${ZL_ALIAS} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${ZL_ALIAS})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_include_directories(${name} SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS} ${Boost_INCLUDE_DIRS})
  foreach(dep IN LISTS ZL_DEPS)
    if(dep MATCHES "^zorvek" AND NOT TARGET ${dep})
      continue()
    endif()
    target_link_libraries(${name} PUBLIC ${dep})
  endforeach()
  install(TARGETS ${name} EXPORT zorvekTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(ZORVEK_LIBRARIES ${ZORVEK_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()
