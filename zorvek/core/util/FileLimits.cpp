/*
 * Bounded access to files from outside: a path is checked with stat, its bytes are read in blocks,
 * and text is split into lines of limited length. Problems come back as a phrase without the path,
 * empty meaning success, so that callers can put the file name in front.
 */
#include "zorvek/core/util/FileLimits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zorvek {
namespace core {
namespace util {

constexpr std::uint64_t FileLimits::kMaxImageFileBytes;
constexpr std::uint64_t FileLimits::kMaxImagePixels;
constexpr int FileLimits::kMaxImageSide;
constexpr std::uint64_t FileLimits::kMaxTextFileBytes;
constexpr std::uint64_t FileLimits::kMaxCalibrationFileBytes;
constexpr int FileLimits::kMaxCalibrationNesting;
constexpr std::size_t FileLimits::kMaxLineBytes;
constexpr double FileLimits::kMaxModelCoordinate;

std::string regularFileProblem(const std::string& path, std::uint64_t maxBytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "does not exist" : std::string("cannot be opened: ") + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // A file of exactly maxBytes bytes passes. Since stat follows symbolic links, a link to a
  // regular file passes too.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return "is larger than the limit of " + std::to_string(maxBytes) + " bytes";
  }
  return std::string();
}

std::string readWholeFile(const std::string& path, std::uint64_t maxBytes, std::vector<unsigned char>& bytes) {
  bytes.clear();
  std::string problem = regularFileProblem(path, maxBytes);
  if (!problem.empty()) return problem;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be opened";
  // Read in blocks, never past the limit: the file may grow after the size check.
  char block[1 << 16];
  // The last, short read sets failbit but still reports its bytes through gcount(): 70000 bytes
  // arrive as 65536 and then 4464, and both are appended before the loop ends.
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize n = in.gcount();
    if (bytes.size() + static_cast<std::uint64_t>(n) > maxBytes) {
      bytes.clear();
      return "is larger than the limit of " + std::to_string(maxBytes) + " bytes";
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  if (in.bad()) {
    bytes.clear();
    return "cannot be read";
  }
  return std::string();
}

bool getBoundedLine(std::istream& in, std::string& line, std::size_t maxBytes, bool& tooLong) {
  line.clear();
  tooLong = false;
  // The true keeps leading white space, so that indentation and empty lines survive.
  std::istream::sentry ok(in, true);
  if (!ok) return false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(line.empty() ? (std::ios::eofbit | std::ios::failbit) : std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    // Tested after the newline, so a line of exactly maxBytes bytes is still accepted. The byte
    // that proves the excess is already consumed: with maxBytes 3, "abcd" gives "abc" and the
    // stream stands after the d.
    if (line.size() == maxBytes) {
      tooLong = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
