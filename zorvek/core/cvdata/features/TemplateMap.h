#ifndef ZORVEK_CORE_CVDATA_FEATURES_TEMPLATEMAP_H
#define ZORVEK_CORE_CVDATA_FEATURES_TEMPLATEMAP_H

#include <cstddef>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Texture template of one target: a list of model points with their projections and one
// reference and one online grey value per resolution level.
//
// File format (text, one map per file, written by save and read by the file constructor):
//   line 1: "zorvek-template-map 1"
//   line 2: "levels L dof D points N"
//   N lines: "x y z visible r_0 .. r_{L-1} o_0 .. o_{L-1}" with the model point (object
//            coordinates), visible 0 or 1, and the reference (r) and online (o) grey values of
//            every level, integers 0 .. 255.
// Projections (u, v, dU, dV) are not stored: a loaded point has u = v = 0 and D zero derivatives
// per axis (D the constructor's nDof, the file's dof is informational). Anything else in a file (a
// wrong header, a level count other than the constructor's, a missing, extra or out-of-range
// value, fewer or more points than announced, a line longer than util::FileLimits::kMaxLineBytes,
// a path that is no regular file of at most kMaxTextFileBytes) throws zorvek::core::Exception
// naming the file and line. Paths are opened as given.
class TemplateMap {
public:
  // One template point.
  class TMAPFEATURE {
  public:
    TMAPFEATURE(int nLevels, int nDof)
        : x(0.0),
          y(0.0),
          z(0.0),
          u(0.0),
          v(0.0),
          dU(static_cast<size_t>(nDof), 0.0),
          dV(static_cast<size_t>(nDof), 0.0),
          refGreyValues(static_cast<size_t>(nLevels), 0),
          onlineGreyValues(static_cast<size_t>(nLevels), 0),
          visible(false) {}
    TMAPFEATURE(const TMAPFEATURE& other) { *this = other; }
    ~TMAPFEATURE() {}

    TMAPFEATURE& operator=(const TMAPFEATURE& other) {
      if (this == &other) return *this;
      x = other.x;
      y = other.y;
      z = other.z;
      u = other.u;
      v = other.v;
      visible = other.visible;
      dU.resize(other.dU.size());
      dV.resize(other.dV.size());
      refGreyValues.resize(other.refGreyValues.size());
      onlineGreyValues.resize(other.onlineGreyValues.size());
      for (size_t i = 0; i < dU.size(); ++i) dU[i] = other.dU[i];
      for (size_t i = 0; i < dV.size(); ++i) dV[i] = other.dV[i];
      for (size_t i = 0; i < refGreyValues.size(); ++i) refGreyValues[i] = other.refGreyValues[i];
      for (size_t i = 0; i < onlineGreyValues.size(); ++i) onlineGreyValues[i] = other.onlineGreyValues[i];
      return *this;
    }

    double x, y, z;                              // model point (object coordinates)
    double u, v;                                 // projected image position (pixels)
    std::vector<double> dU;                      // du per pose degree of freedom
    std::vector<double> dV;                      // dv per pose degree of freedom
    std::vector<unsigned char> refGreyValues;    // one per resolution level
    std::vector<unsigned char> onlineGreyValues; // one per resolution level
    bool visible;
  };

  // A map for nLevels resolution levels and nDof pose degrees of freedom: empty when file is
  // null, else read from the file *file (see the format above). nLevels must lie in
  // 0 .. kMaxLevels and nDof in 0 .. kMaxDof, the ranges a file can hold
  // (zorvek::core::Exception otherwise).
  TemplateMap(int nLevels, int nDof, std::string* file = nullptr);
  TemplateMap(const TemplateMap&) = default;
  TemplateMap& operator=(const TemplateMap&) = default;
  virtual ~TemplateMap() {}

  static const int kMaxLevels = 255;
  static const int kMaxDof = 4096;

  // Writes the map to fileName in the format above (overwriting it); throws
  // zorvek::core::Exception naming the file when it cannot be written, and before opening it
  // when a point holds the wrong number of grey values or a coordinate that is not finite (so
  // that only maps that load are written).
  virtual void save(const std::string& fileName) const;

  // A new equal map; the caller owns it.
  virtual TemplateMap* clone() const { return new TemplateMap(*this); }
  // Number of points.
  virtual size_t size() const { return mTmap.size(); }
  // Number of visible points.
  size_t getNVis() const {
    size_t n = 0;
    for (const TMAPFEATURE& f : mTmap) n += f.visible ? 1 : 0;
    return n;
  }

  std::vector<TMAPFEATURE>& getTmap() { return mTmap; }
  const std::vector<TMAPFEATURE>& getTmap() const { return mTmap; }
  int nLevels() const { return mNLevels; }
  int nDof() const { return mNDof; }

protected:
  void load(const std::string& fileName);

  std::vector<TMAPFEATURE> mTmap;
  int mNLevels;
  int mNDof;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
