#ifndef ZORVEK_TESTS_E2E_TRACKINGRIG_H
#define ZORVEK_TESTS_E2E_TRACKINGRIG_H

#include "support/BoxSequence.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace test {

// The frames of a BoxSequence, drawn once on first use and kept, so that several tests share
// one rendering.
class FrameCache {
public:
  explicit FrameCache(const BoxSequence::Options& options) : mSequence(options) {}
  const BoxSequence& sequence() const { return mSequence; }
  const cv::Mat& frame(int k, size_t cam);

private:
  BoxSequence mSequence;
  std::vector<std::vector<cv::Mat>> mFrames;  // [cam][k]
};

enum class Cue { Edges, Ccd, Keypoints, Template };

struct TrackingConfig {
  std::vector<Cue> cues;
  // Cues under a DataFusion node at object level (true), or straight under the likelihood at
  // feature level (false; one cue).
  bool fusion = true;
  // The cameras of the sequence that the cues run on (one set of cues per camera).
  std::vector<size_t> cameras = {0};
  unsigned fusionIterations = 6;
  int searchLength = 12;         // edge search half-length, pixels
  double sobelThreshold = 100.0;  // edge search threshold on the gradient along the normal
};

// Errors of one box over a run: translation (metres) and rotation (radians) per frame.
struct BoxErrors {
  std::vector<double> translation, rotation;
  std::vector<cv::Vec3d> translationError;  // estimate minus truth, world frame, metres
  double meanT() const;
  double maxT() const;
  double meanR() const;
  double maxR() const;
};

// A 3-D tracking application over a BoxSequence, built as the README describes: cameras, the
// projection (WarpBack), the scene, the cues with their parameters, a DataFusion node, the
// likelihood and an extended Kalman filter (constant-velocity model, 12-d state), started at the
// true poses of frame 0. Per frame it runs the README's loop: preProcess on every cue,
// sampleModelFeatures, predict, correct, updateModelFeatures. Frame 0 only feeds the cues and
// takes their features at the true pose. Needs an X display (OpenGL).
class TrackingRig {
public:
  TrackingRig(FrameCache& frames, const TrackingConfig& config);
  ~TrackingRig();

  // Runs frames 0 .. n-1; the errors of every box, in the sequence's box order.
  std::vector<BoxErrors> run(int n);

private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace test
}  // namespace zorvek

#endif
