#ifndef ZORVEK_CORE_CVDATA_FEATURES_VISUALFEATURES_H
#define ZORVEK_CORE_CVDATA_FEATURES_VISUALFEATURES_H

namespace zorvek {
namespace core {
namespace cvdata {

// Base of the sampled feature sets: the update flag is true while the samples fit the pose they
// were last sampled or re-projected for.
class VisualFeatures {
public:
  VisualFeatures() : mUpdateFlag(false) {}
  virtual ~VisualFeatures() {}

  bool getUpdateFlag() const { return mUpdateFlag; }
  void setUpdateFlag() { mUpdateFlag = true; }
  // The next sampling pass samples again.
  void resetUpdateFlag() { mUpdateFlag = false; }

protected:
  bool mUpdateFlag;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
