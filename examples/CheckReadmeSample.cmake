# cmake -DREADME=README.md -DSOURCE=examples/track_loop.cpp -P CheckReadmeSample.cmake
# The README shows SOURCE verbatim: the fenced cpp block after the line MARKER. Fails, with a
# diff, when the two differ; shows first that a block with one changed line would fail.
cmake_minimum_required(VERSION 3.25)
set(MARKER "<!-- examples/track_loop.cpp, verbatim (CTest compares the two) -->")

# out: the text of the cpp block that follows MARKER in text, or NOTFOUND.
function(sample_block text out)
  string(FIND "${text}" "${MARKER}\n```cpp\n" at)
  if(at EQUAL -1)
    set(${out} NOTFOUND PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${MARKER}\n```cpp\n" skip)
  math(EXPR at "${at} + ${skip}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  if(end EQUAL -1)
    set(${out} NOTFOUND PARENT_SCOPE)
    return()
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

file(READ ${README} readme)
file(READ ${SOURCE} source)

# The check itself: one line of the file changed in a copy of the README must be seen.
string(REPLACE "tracker.correct(targets);" "tracker.correct(targets); " drifted "${readme}")
sample_block("${drifted}" drifted_block)
if(drifted_block STREQUAL source)
  message(FATAL_ERROR "the check does not see a changed line (is tracker.correct in the README's block?)")
endif()

sample_block("${readme}" block)
if(block STREQUAL "NOTFOUND")
  message(FATAL_ERROR "${README} has no line '${MARKER}' followed by a ```cpp block")
endif()
if(NOT block STREQUAL source)
  set(shown ${CMAKE_CURRENT_BINARY_DIR}/readme-sample.cpp)
  file(WRITE ${shown} "${block}")
  execute_process(COMMAND diff -u ${SOURCE} ${shown} OUTPUT_VARIABLE difference)
  message(FATAL_ERROR "the README's block differs from ${SOURCE} (- file, + README):\n${difference}")
endif()
