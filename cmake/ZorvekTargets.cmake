# zorvek_library(<name> <folder> ALIAS <alias> DEPS <libs...>)
# A shared library from every .cpp below <folder>; nothing is created while the folder has none.
# Libraries are declared lowest first. A dependency named zorvek... must be a library declared
# before this one (one whose folder has no source yet is skipped); any other dependency must be a
# target or the path of a file. Anything else (a misspelt name, an upward link) stops the configure
# step.
set(ZORVEK_LIBRARIES "" CACHE INTERNAL "")
set_property(GLOBAL PROPERTY ZORVEK_DECLARED_LIBRARIES "")
function(zorvek_library name folder)
  cmake_parse_arguments(ZL "" "ALIAS" "DEPS" ${ARGN})
  get_property(declared GLOBAL PROPERTY ZORVEK_DECLARED_LIBRARIES)
  set(deps "")
  foreach(dep IN LISTS ZL_DEPS)
    if(dep MATCHES "^zorvek")
      if(NOT dep IN_LIST declared)
        message(FATAL_ERROR "zorvek_library(${name}): dependency '${dep}' is not a library declared before it "
                            "(declared: ${declared})")
      endif()
      if(NOT TARGET ${dep})
        continue()
      endif()
    elseif(NOT TARGET ${dep} AND NOT (IS_ABSOLUTE "${dep}" AND EXISTS "${dep}"))
      message(FATAL_ERROR "zorvek_library(${name}): dependency '${dep}' is neither a target nor a library file")
    endif()
    list(APPEND deps ${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZORVEK_DECLARED_LIBRARIES ${name})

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
  target_link_libraries(${name} PUBLIC ${deps})
  install(TARGETS ${name} EXPORT zorvekTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(ZORVEK_LIBRARIES ${ZORVEK_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()
