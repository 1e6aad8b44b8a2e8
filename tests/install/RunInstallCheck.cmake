# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... [-DCHECK_FLAGS=...] [-DEXAMPLES_DIR=...]
#       -P RunInstallCheck.cmake
# Installs the build tree into WORK_DIR/prefix, then configures, builds and runs the project in
# SOURCE_DIR against it. With EXAMPLES_DIR, builds the examples' project there as the README
# says (its own build type) and runs the README's sample, track_loop, on a few frames.
set(prefix ${WORK_DIR}/prefix)
set(app_build ${WORK_DIR}/app)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${app_build}
                        -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${CHECK_FLAGS}"
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${app_build} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${app_build}/install_check COMMAND_ERROR_IS_FATAL ANY)

if(DEFINED EXAMPLES_DIR)
  set(examples_build ${WORK_DIR}/examples)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${examples_build}
                          -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${CHECK_FLAGS}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${examples_build} --target track_loop COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${examples_build}/track_loop 5 COMMAND_ERROR_IS_FATAL ANY)
endif()
