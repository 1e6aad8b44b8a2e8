#ifndef ZORVEK_CORE_CVDATA_FEATURES_TEMPLATEMAP_H
#define ZORVEK_CORE_CVDATA_FEATURES_TEMPLATEMAP_H

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Texture template of one target: a list of model points with their projections and one
// reference and one online grey value per resolution level. In-memory only.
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

  // An empty map for nLevels resolution levels and nDof pose degrees of freedom.
  TemplateMap(int nLevels, int nDof) : mNLevels(nLevels), mNDof(nDof) {}
  TemplateMap(const TemplateMap&) = default;
  TemplateMap& operator=(const TemplateMap&) = default;
  virtual ~TemplateMap() {}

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
  int nLevels() const { return mNLevels; }
  int nDof() const { return mNDof; }

protected:
  std::vector<TMAPFEATURE> mTmap;
  int mNLevels;
  int mNDof;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
