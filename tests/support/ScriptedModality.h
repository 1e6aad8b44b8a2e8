#ifndef ZORVEK_TESTS_SUPPORT_SCRIPTEDMODALITY_H
#define ZORVEK_TESTS_SUPPORT_SCRIPTEDMODALITY_H

#include "zorvek/modalities/Modality.h"

#include <vector>

namespace zorvek {
namespace test {

// A modality whose match operations hand out prepared records, for tests of the likelihood, the
// modality tree and the trackers' bookkeeping. Every level's match copies record t of its script
// into meas[t] (the last scripted record for targets beyond the script; nothing when the script
// is empty) and returns `result`. sampleModelFeatures / updateModelFeatures, invalidateFeatures and
// preProcess(Image) also do what the base does (forward to children); the first two return their
// scripted results. Calls are counted; `alive()` counts the instances that exist, to check ownership.
// The constructor runs init(); copies (clone) take the script and the results, with counters at 0.
class ScriptedModality : public modalities::Modality {
public:
  ScriptedModality(modelprojection::Warp* warp, int cam);
  ScriptedModality(const ScriptedModality& other);
  ~ScriptedModality() override;

  Modality* clone() const override { return new ScriptedModality(*this); }

  using Modality::preProcess;
  int preProcess(const core::cvdata::Image& image) override;
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  int updateModelFeatures(const models::TargetPtrVector& targets) override;
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override;
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;
  void invalidateFeatures() override;

  // Raises the iteration counter, as iterating modalities do per match call.
  void bumpIter() { ++mIter; }

  static int alive() { return sAlive; }

  std::vector<core::cvdata::T_MEAS_PIX> pixScript;
  std::vector<core::cvdata::T_MEAS_FEAT> featScript;
  std::vector<core::cvdata::T_MEAS_OBJ> objScript;
  int result = 0;
  int sampleResult = 0;
  int updateResult = 0;

  int matchCalls = 0;
  int invalidateCalls = 0;
  int imageCalls = 0;  // preProcess(const Image&) calls
  size_t lastPart = 0;
  size_t lastTargetCount = 0;

private:
  static int sAlive;
};

}  // namespace test
}  // namespace zorvek

#endif
