/*
 * Writes a template map to a line-based text file and reads it back, checking every token on the
 * way in. Loading goes through a reader that hands out one line at a time as tokens and turns them
 * into range-checked numbers; all of its failures end in one function that adds the file name and
 * current line. The reader's line counter is the only state shared between these steps, so lines
 * must be consumed strictly in file order. Saving first checks the points in memory against the
 * rules that loading enforces and only then opens the file.
 */
#include "zorvek/core/cvdata/features/TemplateMap.h"

#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/FileLimits.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

const char* const kMagic = "zorvek-template-map";
const int kVersion = 1;

// Reads one map file line by line; every failure names the file and the line.
class MapReader {
public:
  explicit MapReader(const std::string& fileName) : mFile(fileName), mLine(0) {
    const std::string problem = util::regularFileProblem(fileName, util::FileLimits::kMaxTextFileBytes);
    if (!problem.empty()) fail(problem);
    mIn.open(fileName);
    if (!mIn) fail("cannot be opened");
  }

  // The next line split into tokens; false at the end of the file.
  bool next(std::vector<std::string>& tokens) {
    // A false result from the bounded read means either the end of the file or a read error; the
    // stream's bad bit tells them apart, so a failing disk is not taken for a short file.
    std::string line;
    bool tooLong = false;
    if (!util::getBoundedLine(mIn, line, util::FileLimits::kMaxLineBytes, tooLong)) {
      if (mIn.bad()) fail("could not be read");
      return false;
    }
    // Counted before the length check so that the message names the overlong line itself, not the
    // one before it.
    ++mLine;
    if (tooLong) fail("is longer than the limit of " + std::to_string(util::FileLimits::kMaxLineBytes) + " bytes");
    tokens.clear();
    std::istringstream ss(line);
    std::string t;
    while (ss >> t) tokens.push_back(t);
    return true;
  }

  // Like next, but the line must exist.
  void expect(std::vector<std::string>& tokens, const char* what) {
    if (!next(tokens)) fail(std::string("ends before ") + what);
  }

  // The end pointer rejects trailing characters ("12x" stops at the x). The errno test matters
  // where long has 32 bits: strtol clamps an overflowing value to LONG_MAX, which equals the upper
  // bound used for the point count and would pass the range test.
  long integer(const std::string& token, long lo, long hi, const char* what) const {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(token.c_str(), &end, 10);
    if (token.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
      fail(std::string("has a bad ") + what + " '" + token + "' (an integer " + std::to_string(lo) + " .. " +
           std::to_string(hi) + " is expected)");
    return v;
  }

  // Every finite double, subnormals included (strtod flags those with ERANGE as an underflow,
  // yet returns the nearest value, which is what save wrote); an overflow gives infinity.
  double real(const std::string& token, const char* what) const {
    char* end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    if (token.empty() || *end != '\0' || !std::isfinite(v))
      fail(std::string("has a bad ") + what + " '" + token + "' (a finite number is expected)");
    return v;
  }

  [[noreturn]] void fail(const std::string& what) const {
    std::string where = "template map file '" + mFile + "'";
    // The counter is still 0 while the constructor runs, so problems with the path or the opening
    // are reported without a line number.
    if (mLine > 0) where += " (line " + std::to_string(mLine) + ")";
    throw Exception("TemplateMap::load(): " + where + " " + what);
  }

private:
  std::string mFile;
  std::ifstream mIn;
  long mLine;
};

}  // namespace

TemplateMap::TemplateMap(int nLevels, int nDof, std::string* file) : mNLevels(nLevels), mNDof(nDof) {
  // Must precede any point construction: the point's constructor casts both counts to size_t,
  // where a negative value would become a huge vector size.
  if (nLevels < 0 || nLevels > kMaxLevels || nDof < 0 || nDof > kMaxDof)
    throw Exception("TemplateMap::TemplateMap(): the level count " + std::to_string(nLevels) + " (0 .. " +
                    std::to_string(kMaxLevels) + ") or the degree-of-freedom count " + std::to_string(nDof) +
                    " (0 .. " + std::to_string(kMaxDof) + ") is out of range");
  if (file) load(*file);
}

// Needs mNLevels and mNDof to be set already, since they size each point and the level count is
// compared with the file's.
void TemplateMap::load(const std::string& fileName) {
  MapReader in(fileName);
  std::vector<std::string> t;

  in.expect(t, "its header");
  if (t.size() != 2 || t[0] != kMagic)
    in.fail(std::string("does not start with '") + kMagic + " " + std::to_string(kVersion) + "'");
  if (in.integer(t[1], kVersion, kVersion, "format version") != kVersion) in.fail("has an unknown version");

  in.expect(t, "its size line");
  if (t.size() != 6 || t[0] != "levels" || t[2] != "dof" || t[4] != "points")
    in.fail("has no size line 'levels L dof D points N'");
  const long levels = in.integer(t[1], 0, kMaxLevels, "level count");
  in.integer(t[3], 0, kMaxDof, "degree-of-freedom count");
  const long points = in.integer(t[5], 0, std::numeric_limits<int>::max(), "point count");
  if (levels != mNLevels)
    in.fail("holds " + std::to_string(levels) + " levels where " + std::to_string(mNLevels) + " are expected");

  // The count in the file is not trusted for allocation: points are appended as they are read.
  std::vector<TMAPFEATURE> map;
  // Four leading values (x, y, z, visible) plus two grey values per level. With 3 levels that is
  // 10 tokens: reference values at t[4] to t[6], online values at t[7] to t[9].
  const size_t perLine = 4 + 2 * static_cast<size_t>(levels);
  for (long i = 0; i < points; ++i) {
    in.expect(t, ("point " + std::to_string(i + 1) + " of " + std::to_string(points)).c_str());
    if (t.size() != perLine)
      in.fail("has " + std::to_string(t.size()) + " values in a point line where " + std::to_string(perLine) +
              " are expected");
    TMAPFEATURE f(mNLevels, mNDof);
    f.x = in.real(t[0], "x coordinate");
    f.y = in.real(t[1], "y coordinate");
    f.z = in.real(t[2], "z coordinate");
    f.visible = in.integer(t[3], 0, 1, "visible flag") == 1;
    for (long l = 0; l < levels; ++l) {
      f.refGreyValues[l] = static_cast<unsigned char>(in.integer(t[4 + l], 0, 255, "reference grey value"));
      f.onlineGreyValues[l] = static_cast<unsigned char>(in.integer(t[4 + levels + l], 0, 255, "online grey value"));
    }
    map.push_back(f);
  }
  // Blank lines after the last point are accepted; between points they fail the token count check
  // above.
  while (in.next(t))
    if (!t.empty()) in.fail("holds more than the " + std::to_string(points) + " points it announces");
  // The member is replaced only after the whole file has passed, so an exception on the way leaves
  // the previous points untouched.
  mTmap.swap(map);
}

void TemplateMap::save(const std::string& fileName) const {
  // Checked before the file is opened, so that a broken map leaves an existing file alone.
  const size_t L = static_cast<size_t>(mNLevels);
  // Callers can change points through the non-const getTmap(), so the vector sizes are not
  // guaranteed here; the write loops below index up to L without a check of their own.
  for (size_t i = 0; i < mTmap.size(); ++i)
    if (mTmap[i].refGreyValues.size() != L || mTmap[i].onlineGreyValues.size() != L)
      throw Exception("TemplateMap::save(): point " + std::to_string(i) + " holds " +
                      std::to_string(mTmap[i].refGreyValues.size()) + " reference and " +
                      std::to_string(mTmap[i].onlineGreyValues.size()) + " online grey values where " +
                      std::to_string(L) + " are expected; template map file '" + fileName + "' not written");
  for (size_t i = 0; i < mTmap.size(); ++i)
    if (!std::isfinite(mTmap[i].x) || !std::isfinite(mTmap[i].y) || !std::isfinite(mTmap[i].z))
      throw Exception("TemplateMap::save(): point " + std::to_string(i) +
                      " has a coordinate that is not finite; template map file '" + fileName + "' not written");

  std::ofstream out(fileName, std::ios::out | std::ios::trunc);
  if (!out) throw Exception("TemplateMap::save(): template map file '" + fileName + "' cannot be opened for writing");
  // max_digits10 (17 for an IEEE double) is enough digits for each coordinate to read back as
  // exactly the same value.
  out.precision(std::numeric_limits<double>::max_digits10);
  out << kMagic << " " << kVersion << "\n";
  out << "levels " << mNLevels << " dof " << mNDof << " points " << mTmap.size() << "\n";
  for (const TMAPFEATURE& f : mTmap) {
    out << f.x << " " << f.y << " " << f.z << " " << (f.visible ? 1 : 0);
    // The cast makes the stream print a number; an unsigned char would be written as a raw
    // character.
    for (size_t l = 0; l < L; ++l) out << " " << static_cast<int>(f.refGreyValues[l]);
    for (size_t l = 0; l < L; ++l) out << " " << static_cast<int>(f.onlineGreyValues[l]);
    out << "\n";
  }
  // Pushes buffered output to the file now, so that a late write error, such as a full disk, shows
  // in the stream state tested next.
  out.flush();
  if (!out) throw Exception("TemplateMap::save(): template map file '" + fileName + "' could not be written");
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
