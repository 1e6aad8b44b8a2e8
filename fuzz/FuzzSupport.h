#ifndef ZORVEK_FUZZ_FUZZSUPPORT_H
#define ZORVEK_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvek {
namespace fuzz {

// Silences the libraries' error lines on std::cerr and OpenCV's log, once per process: every
// refused input would print one.
void quiet();

// A scratch folder of this process, made on first use; the readers take paths, so each input is
// written to a file in it.
const std::string& scratchDir();

// Writes size bytes to scratchDir()/name and returns the path.
std::string writeFile(const std::string& name, const uint8_t* data, size_t size);
std::string writeFile(const std::string& name, const std::string& text);

// Copies the test data file name (tests/data) into scratchDir() and returns the new path.
std::string copyDataFile(const std::string& name);

}  // namespace fuzz
}  // namespace zorvek

#endif
