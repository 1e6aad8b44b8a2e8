#ifndef ZORVEK_CVPROCESS_BACKGROUNDSUB_H
#define ZORVEK_CVPROCESS_BACKGROUNDSUB_H

namespace zorvek {
namespace cvprocess {

// Adaptive per-pixel Gaussian-mixture background model.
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
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
