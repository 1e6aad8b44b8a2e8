# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... [-DCHECK_FLAGS=...] -P RunInstallCheck.cmake
# Installs the build tree into WORK_DIR/prefix, then configures, builds and runs the project in
# SOURCE_DIR against it.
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
