#ifndef ZORVEK_CORE_UTIL_FILELIMITS_H
#define ZORVEK_CORE_UTIL_FILELIMITS_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
namespace util {

// Limits that every reader of outside files enforces before it parses or allocates, so that a
// damaged or hostile file gives a clear error instead of unbounded memory or time.
struct FileLimits {
  // Image files (Image::load and so every texture of an OBJ model).
  static constexpr std::uint64_t kMaxImageFileBytes = 256ull << 20;
  // Width x height of an image file, taken from its header before decoding (8192 x 8192).
  static constexpr std::uint64_t kMaxImagePixels = 1ull << 26;
  // Either side of an image file.
  static constexpr int kMaxImageSide = 1 << 15;
  // Text files: OBJ models, MTL materials, template maps.
  static constexpr std::uint64_t kMaxTextFileBytes = 256ull << 20;
  // Camera calibration files (YAML, XML, JSON).
  static constexpr std::uint64_t kMaxCalibrationFileBytes = 1ull << 20;
  // Levels of nested maps, sequences or elements in a calibration file, the top-level map being
  // level 1 (a camera matrix sits at level 3). OpenCV's parser recurses once per level: with an
  // 8 MiB stack it overflows from about 21,000 XML, 32,700 YAML or 52,000 JSON levels, on a
  // thread with a 64 KiB stack from about 145 XML levels.
  static constexpr int kMaxCalibrationNesting = 64;
  // One line of a text file.
  static constexpr std::size_t kMaxLineBytes = 1u << 20;
  // Magnitude of an OBJ vertex coordinate (model units): sums and squares of coordinates stay
  // far from overflow.
  static constexpr double kMaxModelCoordinate = 1e9;
};

// Empty when path names a regular file of at most maxBytes bytes; otherwise why not ("does not
// exist", "is a directory", "is not a regular file", "is larger than the limit of N bytes").
std::string regularFileProblem(const std::string& path, std::uint64_t maxBytes);

// Reads the whole regular file path (at most maxBytes bytes) into bytes; returns the problem
// as regularFileProblem does, or "cannot be read", and empty on success.
std::string readWholeFile(const std::string& path, std::uint64_t maxBytes, std::vector<unsigned char>& bytes);

// std::getline with a bound: reads one line (without its '\n') into line and returns true; at
// the end of the stream returns false. A line longer than maxBytes sets tooLong, leaves line
// holding its first maxBytes bytes and returns true without reading the rest.
bool getBoundedLine(std::istream& in, std::string& line, std::size_t maxBytes, bool& tooLong);

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
