# cmake -DPROGRAM=... -DWORK_DIR=... -DMODE=track -DFRAMES=N -DMAX_ERROR=E [-DEXTRA=--opt] [-DMAX_ROTATION=DEG]
#       [-DPLOT=name]
#       -P CheckExample.cmake
# cmake -DPROGRAM=... -DWORK_DIR=... -DMODE=usage [-DEXAMPLE=track_box] -P CheckExample.cmake
# track: runs the example on FRAMES frames with --max-error, which makes it fail unless it tracks
# with a mean error below MAX_ERROR against the truth (track_squares: pixels, both squares found;
# track_box: millimetres, the box kept on every frame, and a mean rotation error below
# MAX_ROTATION degrees); then checks that it wrote one picture per frame and, with PLOT, the
# plot of that name. usage: bad command lines exit with status 2 and
# say why (EXAMPLE selects the example's own options; default track_squares).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(MODE STREQUAL "track")
  if(DEFINED MAX_ROTATION)
    list(APPEND EXTRA --max-rotation ${MAX_ROTATION})
  endif()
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
  if(DEFINED PLOT AND NOT EXISTS ${WORK_DIR}/frames/${PLOT})
    message(FATAL_ERROR "the plot ${PLOT} was not written")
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
if(EXAMPLE STREQUAL "track_box")
  expect(2 "--frames: 'abc' is not an integer" --frames abc)
  expect(2 "--frames: 1 is outside 2 .. 100000" --frames 1)
  expect(2 "--noise: 'nan' is not a number" --noise=nan)
  expect(2 "--speed needs a value" --speed)
  expect(2 "unknown option '--bogus'" --bogus)
  expect(2 "--occlusion takes no value" --occlusion=1)
  expect(2 "unexpected argument 'frames'" frames)
  expect(2 "--cues: unknown cue 'sonar'" --cues edges,sonar)
  expect(2 "--cues: 'edges' is given twice" --cues edges,edges)
  expect(2 "exists and is not a directory" --output ${WORK_DIR}/a-file)
  expect(0 "--max-rotation DEG" --help)
  return()
endif()
expect(2 "--frames: 'abc' is not an integer" --frames abc)
expect(2 "--frames: 0 is outside 3 .. 100000" --frames 0)
expect(2 "--noise: 'nan' is not a number" --noise=nan)
expect(2 "--frames needs a value" --frames)
expect(2 "unknown option '--bogus'" --bogus)
expect(2 "--mcmc takes no value" --mcmc=1)
expect(2 "unexpected argument 'frames'" frames)
expect(2 "exists and is not a directory" --output ${WORK_DIR}/a-file)
expect(0 "--detector-particles N" --help)
