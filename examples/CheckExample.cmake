# cmake -DPROGRAM=... -DWORK_DIR=... -DMODE=track -DFRAMES=N -DMAX_ERROR=PX [-DEXTRA=--opt] -P CheckExample.cmake
# cmake -DPROGRAM=... -DWORK_DIR=... -DMODE=usage -P CheckExample.cmake
# track: runs the example on FRAMES frames with --max-error, which makes it fail unless both
# squares are tracked with a mean error below MAX_ERROR pixels against the truth; then checks
# that it wrote one picture per frame. usage: bad command lines exit with status 2 and say why.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "track")
  execute_process(COMMAND ${PROGRAM} --frames ${FRAMES} ${EXTRA} --max-error ${MAX_ERROR} --output ${WORK_DIR}/frames
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "RESULT [^\n]*" result "${out}")
  message(STATUS "${result}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "exit status ${status}\n${out}${err}")
  endif()
  file(GLOB pictures ${WORK_DIR}/frames/frame_*.png)
  list(LENGTH pictures n)
  if(NOT n EQUAL FRAMES)
    message(FATAL_ERROR "${n} pictures written for ${FRAMES} frames")
  endif()
  return()
endif()

# usage: expect(<status> <text in the output> <arguments...>)
function(expect expected_status expected_text)
  execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${expected_text}" found)
  if(NOT status EQUAL expected_status OR found EQUAL -1)
    message(FATAL_ERROR "'${ARGN}': status ${status} (expected ${expected_status}), "
                        "expected '${expected_text}' in:\n${out}${err}")
  endif()
endfunction()

file(WRITE ${WORK_DIR}/a-file "")
expect(2 "--frames: 'abc' is not an integer" --frames abc)
expect(2 "--frames: 0 is outside 3 .. 100000" --frames 0)
expect(2 "--noise: 'nan' is not a number" --noise=nan)
expect(2 "--frames needs a value" --frames)
expect(2 "unknown option '--bogus'" --bogus)
expect(2 "--mcmc takes no value" --mcmc=1)
expect(2 "unexpected argument 'frames'" frames)
expect(2 "exists and is not a directory" --output ${WORK_DIR}/a-file)
expect(0 "--detector-particles N" --help)
