#ifndef ZORVEK_CORE_CVDATA_FEATURES_VISCONTOURSAMPLEPTS_H
#define ZORVEK_CORE_CVDATA_FEATURES_VISCONTOURSAMPLEPTS_H

#include "zorvek/core/cvdata/features/VisualFeatures.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Visible contour samples of one target in one camera: for every model edge visible as a
// feature edge, the samples placed along it. Filled and re-projected by the visibility check;
// the contour modalities read the samples and own their hypotheses lists.
//
// mSamplePoints is the storage of all samples (only the first mNumSamplePoints are valid);
// each Edge's points address entries of this storage and stay valid until the next sampling.
// Not thread-safe.
class VisContourSamplePts : public VisualFeatures {
public:
  // One sample on a model edge.
  struct CPOINT {
    math::Vector4 point;                   // homogeneous model point in its link's frame (w = 1)
    math::Vector2 screenPoint;             // pixel position (u, v) in the sampling camera
    std::vector<math::Vector2> jacobian;   // (du/dq_j, dv/dq_j) per pose dof, when requested
    std::vector<math::Vector2> hypotheses; // image positions found by a contour modality
    int linkId;

    CPOINT() : linkId(0) {}
    CPOINT(const CPOINT& other)
        : point(other.point),
          screenPoint(other.screenPoint),
          jacobian(other.jacobian),
          hypotheses(other.hypotheses),
          linkId(other.linkId) {}
    CPOINT& operator=(const CPOINT& other) {
      point = other.point;
      screenPoint = other.screenPoint;
      jacobian = other.jacobian;
      hypotheses = other.hypotheses;
      linkId = other.linkId;
      return *this;
    }
  };

  // One visible model edge.
  struct Edge {
    std::vector<CPOINT*> points;  // its samples in sampling order, into the set's storage
    math::Vector2 normal;         // unit screen normal
    math::Vector4 firstVertex;    // end points of the model edge (link frame)
    math::Vector4 secondVertex;
    int linkId;

    Edge() : linkId(0) {}
    // The pointer list is copied by value: a copy still points into the source set's storage.
    Edge(const Edge& other)
        : points(other.points),
          normal(other.normal),
          firstVertex(other.firstVertex),
          secondVertex(other.secondVertex),
          linkId(other.linkId) {}
    Edge& operator=(const Edge& other) {
      points = other.points;
      normal = other.normal;
      firstVertex = other.firstVertex;
      secondVertex = other.secondVertex;
      linkId = other.linkId;
      return *this;
    }
  };

  // An empty set, stale (update flag clear).
  VisContourSamplePts();
  ~VisContourSamplePts() override;

  // A copy would leave its edges pointing into the source's storage.
  VisContourSamplePts(const VisContourSamplePts&) = delete;
  VisContourSamplePts& operator=(const VisContourSamplePts&) = delete;

  std::vector<Edge> mEdges;           // visible model edges in the order of their first samples
  std::vector<CPOINT> mSamplePoints;  // storage of all samples
  size_t mNumSamplePoints;            // number of valid samples at the front of mSamplePoints
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
