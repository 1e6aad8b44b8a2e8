#ifndef ZORVEK_INPUT_CALIBRATIONNESTING_H
#define ZORVEK_INPUT_CALIBRATIONNESTING_H

#include <string>

namespace zorvek {
namespace input {

// How deep the collections of a calibration file's text nest, measured on the bytes before
// OpenCV's FileStorage parser sees them: that parser recurses once per level and overflows the
// stack on deep nesting. Used by ImageSensor's file constructor.
enum class CalibrationFormat { Yaml, Xml, Json };

// Empty when no collection of text nests deeper than maxDepth levels, the top-level map (the
// <opencv_storage> element) being level 1; otherwise "nests deeper than N levels (line L)", or
// why the nesting cannot be told before parsing (a carriage return inside a line, after which
// the parser skips the rest of the line; YAML the scan does not read as certainly as the parser).
// Collections are YAML block maps and sequences (by indentation, and inline as in "a: b: c" or
// "- - x"), YAML and JSON flow sequences and maps, and XML elements; quoted strings, comments and
// XML attribute values do not count. Where the parser's reading of a text is in doubt the count
// errs high, never low.
std::string calibrationNestingProblem(const std::string& text, CalibrationFormat format, int maxDepth);

}  // namespace input
}  // namespace zorvek

#endif
