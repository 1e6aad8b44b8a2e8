#ifndef ZORVEK_CVPROCESS_BACKGROUNDSUB_H
#define ZORVEK_CVPROCESS_BACKGROUNDSUB_H

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core

namespace cvprocess {

// Adaptive per-pixel Gaussian-mixture background model (OpenCV's MOG2 subtractor configured
// from Param). Keeps its statistics across frames; one thread.
class BackgroundSub {
public:
  // Settings of the background model.
  struct Param {
    Param()
        : postFiltering(true),
          shadowThreshold(0.5f),
          learningRate(0.001f),
          varThresholdBg(16.0f),
          varThresholdGen(9.0f),
          backgroundRatio(0.9f),
          varInit(11.0f),
          complexityReduction(0.05f),
          nGaussians(4),
          detectShadows(true) {}

    bool postFiltering;         // clean the foreground mask after segmentation
    float shadowThreshold;      // shadow if darker by at most this ratio
    float learningRate;         // adaptation rate per frame
    float varThresholdBg;       // squared Mahalanobis distance to count as background
    float varThresholdGen;      // squared Mahalanobis distance to update a component
    float backgroundRatio;      // weight share of components that form the background
    float varInit;              // variance of a new component
    float complexityReduction;  // prior that prunes weak components
    int nGaussians;             // components per pixel
    bool detectShadows;         // mark shadow pixels apart from foreground
  };

  // param null: the defaults. The record is copied.
  explicit BackgroundSub(const Param* param = nullptr);
  ~BackgroundSub();
  BackgroundSub(const BackgroundSub&) = delete;
  BackgroundSub& operator=(const BackgroundSub&) = delete;

  // Learns from frame (8-bit, one or three channels) and writes the background estimate into
  // background (made three-channel 8-bit of the frame size when it does not fit) and the
  // foreground mask into *foreground (made one-channel 8-bit of the frame size when it does not
  // fit): 255 foreground, 127 shadow (with detectShadows), 0 background. With postFiltering the
  // mask is median-filtered (3 x 3). The first frame is all background. Throws core::Exception
  // for an empty or non-8-bit frame, a null foreground, or a frame of another size than the
  // earlier ones.
  void UpdatePixelBackgroundGMM(const core::cvdata::Image& frame, core::cvdata::Image& background,
                                core::cvdata::Image* foreground);

  const Param& param() const { return mParam; }

private:
  struct Impl;
  Param mParam;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
