# cmake -DSCRIPTS=<repository>/scripts -DWORK_DIR=... -P CheckScripts.cmake
#   Bad settings and arguments of the scripts end with status 2 and a message before any work:
#   the scripts run with stand-ins for cmake, dpkg-query and apt-get first on PATH, which report
#   that work started (status 97); good settings must get that far.
# cmake -DSCRIPTS=... -DWORK_DIR=... -DTRACK_BOX=<program> -P CheckScripts.cmake
#   demo.sh's lists of track_box's options are the options of track_box --help.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(DEFINED TRACK_BOX)
  execute_process(COMMAND ${TRACK_BOX} --help OUTPUT_VARIABLE usage COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\n  --[a-z-]+( [A-Z]+)?" lines "${usage}")
  set(program_values "")
  set(program_flags "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n  --([a-z-]+).*" "\\1" name "${line}")
    if(name STREQUAL "help")
      continue()
    elseif(line MATCHES " [A-Z]+$")
      list(APPEND program_values ${name})
    else()
      list(APPEND program_flags ${name})
    endif()
  endforeach()

  file(READ ${SCRIPTS}/demo.sh demo)
  set(demo_values "")
  foreach(kind int number text flag)
    if(NOT demo MATCHES "\n${kind}_options=\" ([a-z -]*) \"\n")
      message(FATAL_ERROR "demo.sh has no line ${kind}_options=\" ... \"")
    endif()
    string(REPLACE " " ";" names "${CMAKE_MATCH_1}")
    if(kind STREQUAL "flag")
      set(demo_flags ${names})
    else()
      list(APPEND demo_values ${names})
    endif()
  endforeach()
  foreach(list program_values program_flags demo_values demo_flags)
    list(SORT ${list})
  endforeach()
  if(NOT program_values STREQUAL demo_values OR NOT program_flags STREQUAL demo_flags)
    message(FATAL_ERROR "demo.sh's options differ from track_box --help:\n"
                        "  options with a value: demo.sh [${demo_values}], track_box [${program_values}]\n"
                        "  flags: demo.sh [${demo_flags}], track_box [${program_flags}]")
  endif()
  return()
endif()

set(bin ${WORK_DIR}/bin)
file(WRITE ${bin}/cmake "#!/bin/sh\necho \"work started: cmake $*\" >&2\nexit 97\n")
file(WRITE ${bin}/apt-get "#!/bin/sh\necho \"work started: apt-get $*\" >&2\nexit 97\n")
file(WRITE ${bin}/dpkg-query "#!/bin/sh\necho installed\n")
file(CHMOD ${bin}/cmake ${bin}/apt-get ${bin}/dpkg-query FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE ${WORK_DIR}/a-file "")

# expect(<status> <text in the output> <script> <VAR=value...> -- <arguments...>)
function(expect expected_status expected_text script)
  set(settings "")
  set(arguments "")
  set(target settings)
  foreach(a IN LISTS ARGN)
    if(a STREQUAL "--" AND target STREQUAL "settings")
      set(target arguments)
    else()
      list(APPEND ${target} "${a}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=JOBS --unset=TEST_TIMEOUT --unset=FUZZ_SECONDS
                          --unset=OUTPUT_DIR "PATH=${bin}:$ENV{PATH}" BUILD_DIR=${WORK_DIR}/build ${settings}
                          bash ${SCRIPTS}/${script} ${arguments}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(FIND "${out}${err}" "${expected_text}" found)
  if(NOT status EQUAL expected_status OR found EQUAL -1)
    message(FATAL_ERROR "${settings} ${script} ${arguments}: status ${status} (expected ${expected_status}), "
                        "expected '${expected_text}' in:\n${out}${err}")
  endif()
endfunction()

# Settings of every script.
foreach(script test.sh demo.sh bench.sh fuzz.sh)
  expect(2 "JOBS='abc' is not a whole number" ${script} JOBS=abc)
  expect(2 "JOBS='0' is not a whole number" ${script} JOBS=0)
  expect(2 "JOBS='-3' is not a whole number" ${script} JOBS=-3)
  expect(97 "work started" ${script} JOBS=3 FUZZ_TARGETS=fuzz_none)
endforeach()
expect(2 "TEST_TIMEOUT='abc' is not a whole number" test.sh TEST_TIMEOUT=abc)
expect(2 "TEST_TIMEOUT='0' is not a whole number" test.sh TEST_TIMEOUT=0)
expect(2 "FUZZ_SECONDS='abc' is not a whole number" fuzz.sh FUZZ_SECONDS=abc)
expect(2 "FUZZ_SECONDS='0' is not a whole number" fuzz.sh FUZZ_SECONDS=0)
foreach(script test.sh bench.sh fuzz.sh)
  expect(2 "unexpected argument '--jobs'" ${script} -- --jobs 4)
endforeach()

# demo.sh's checks of the example's arguments.
expect(2 "unknown option '--bogus'" demo.sh -- --bogus)
expect(2 "unexpected argument 'frames'" demo.sh -- frames)
expect(2 "--frames needs a value" demo.sh -- --frames)
expect(2 "--frames: 'abc' is not an integer" demo.sh -- --frames abc)
expect(2 "--noise: 'x1' is not a number" demo.sh -- --noise=x1)
expect(2 "--occlusion takes no value" demo.sh -- --occlusion=1)
expect(2 "--cues: the value must not be empty" demo.sh -- --cues=)
expect(2 "'${WORK_DIR}/a-file' cannot be created" demo.sh -- --output ${WORK_DIR}/a-file)
expect(2 "'${WORK_DIR}/a-file/out' cannot be created" demo.sh OUTPUT_DIR=${WORK_DIR}/a-file/out)
expect(2 "'/proc' is not writable" demo.sh -- --output /proc)
# The folder really used: the last --output, over OUTPUT_DIR.
expect(97 "the pictures go to ${WORK_DIR}/second/" demo.sh OUTPUT_DIR=${WORK_DIR}/env --
       --frames 5 --occlusion --cues=keypoints,edges --noise 2.5 --output ${WORK_DIR}/first --output=${WORK_DIR}/second)
expect(97 "the pictures go to ${WORK_DIR}/env/" demo.sh OUTPUT_DIR=${WORK_DIR}/env)
