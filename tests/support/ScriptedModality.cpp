/*
 * Stands in for a real modality by replaying canned measurements. Each match call notes its part
 * and target count, copies records from the script of its level into the caller's measurements and
 * returns the preset result. The remaining overrides run the base behaviour and add a count or
 * substitute a return value. Scripts and results are public fields, to be filled in before the
 * match call that should use them.
 */
#include "support/ScriptedModality.h"

namespace zorvek {
namespace test {

int ScriptedModality::sAlive = 0;

namespace {
// Copies into the records that meas already points to, so each slot used must hold one. A script
// of 2 records played for 4 targets yields records 0, 1, 1, 1; a shorter meas ends the loop early.
template <class Rec, class List>
void play(const std::vector<Rec>& script, List& meas, size_t n) {
  if (script.empty()) return;
  for (size_t t = 0; t < n && t < meas.size(); ++t) *meas[t] = script[t < script.size() ? t : script.size() - 1];
}
}  // namespace

ScriptedModality::ScriptedModality(modelprojection::Warp* warp, int cam) : Modality(warp, cam) {
  ++sAlive;
  init();
}

ScriptedModality::ScriptedModality(const ScriptedModality& other)
    : Modality(other),
      pixScript(other.pixScript),
      featScript(other.featScript),
      objScript(other.objScript),
      result(other.result),
      sampleResult(other.sampleResult),
      updateResult(other.updateResult) {
  // The destructor lowers the count for copies as well, so the copy constructor has to raise it or
  // the balance would drift below zero.
  ++sAlive;
  init();
}

ScriptedModality::~ScriptedModality() { --sAlive; }

int ScriptedModality::preProcess(const core::cvdata::Image& image) {
  ++imageCalls;
  return Modality::preProcess(image);
}

int ScriptedModality::sampleModelFeatures(const models::TargetPtrVector& targets) {
  // The base call is made for its effect on the children; its return value is dropped in favour of
  // the scripted one.
  Modality::sampleModelFeatures(targets);
  return sampleResult;
}

int ScriptedModality::updateModelFeatures(const models::TargetPtrVector& targets) {
  Modality::updateModelFeatures(targets);
  return updateResult;
}

int ScriptedModality::matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                                    size_t part) {
  ++matchCalls;
  lastPart = part;
  lastTargetCount = targets.size();
  play(pixScript, meas, targets.size());
  return result;
}

int ScriptedModality::matchFeatLevel(const models::TargetPtrVector& targets,
                                     core::cvdata::T_MEAS_FEATPtrVector& meas, size_t part) {
  ++matchCalls;
  lastPart = part;
  lastTargetCount = targets.size();
  play(featScript, meas, targets.size());
  return result;
}

int ScriptedModality::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                    size_t part) {
  ++matchCalls;
  lastPart = part;
  lastTargetCount = targets.size();
  play(objScript, meas, targets.size());
  return result;
}

void ScriptedModality::invalidateFeatures() {
  ++invalidateCalls;
  Modality::invalidateFeatures();
}

}  // namespace test
}  // namespace zorvek
