#ifndef ZORVEK_MODALITIES_BACKGROUNDSUB_H
#define ZORVEK_MODALITIES_BACKGROUNDSUB_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/cvprocess/BackgroundSub.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/GLRenderer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace zorvek {
namespace modelprojection {
class GLScene;
}

namespace modalities {

// Pixel-level modality comparing the rendered silhouettes of all targets with the foreground
// mask of an adaptive background model (cvprocess::BackgroundSub). Every target gets the same
// residual: (mismatching pixels / image pixels) ^ (1 / number of targets).
//
// The per-camera images are class-wide and shared by every BackgroundSub on that camera; each
// constructor replaces its camera's foreground, background, silhouette and difference images.
// Copies share the background model. Needs the scene's OpenGL context on the calling thread;
// one thread.
class BackgroundSub : public Modality {
public:
  // Offline parameters.
  static constexpr unsigned int matchUsingIntegralImage = 1;  // bool, true
  static constexpr unsigned int construct_BgSubParams = 2;    // cvprocess::BackgroundSub::Param
  // Online parameters.
  static constexpr unsigned int residualWeight = 0x10000;  // double, 1.0: R of every record
  static constexpr unsigned int multipleHypos = 0x10001;   // bool, true (matching needs false)
  static constexpr unsigned int reservedFlag = 0x10002;    // bool, false, not read

  // Modality's checks; a negative camIdx throws as well (per-camera storage). GLScene::init()
  // must have run. Does not run init().
  BackgroundSub(modelprojection::Warp* warp, modelprojection::GLScene* scene, int camIdx);
  // Shares other's background model, copies the parameters, runs init().
  BackgroundSub(const BackgroundSub& other);
  ~BackgroundSub() override;

  // Creates the background model on the first call; with matchUsingIntegralImage, the camera's
  // integral-image buffer.
  void init() override;
  Modality* clone() const override { return new BackgroundSub(*this); }
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override;

  using Modality::preProcess;
  // Updates the background model and the camera's foreground mask (and its integral image).
  // With children: hands the image on, then throws ModalitiesException. Throws before init().
  virtual int preProcess(const core::cvdata::Image& image) override;
  virtual void setAverageTargetArea(unsigned int area);

  // Silhouettes of all targets against the foreground mask. Throws ModalitiesException while
  // multipleHypos or matchUsingIntegralImage is true, before init(), or with fewer records than
  // targets. Returns 0.
  int matchPixLevelCPU(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                       size_t part);

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mBackgroundSubForegroundImages;
  static std::vector<boost::shared_ptr<core::cvdata::Image>> mBackgroundSubBackgroundImages;
  static std::vector<boost::shared_ptr<core::cvdata::Image>> mBackgroundSubModelImages;
  static std::vector<boost::shared_ptr<core::cvdata::Image>> mBackgroundSubDiffImages;
  static std::vector<boost::shared_ptr<uint32_t[]>> mBackgroundSubIntegralImages;
  static std::vector<uint32_t> mBackgroundSubAverageTargetAreas;

private:
  void createCameraImages();

  modelprojection::GLRenderer mRenderer;
  modelprojection::GLScene* mScene;
  int mWidth;
  int mHeight;
  uint64_t mNSensors;
  boost::shared_ptr<cvprocess::BackgroundSub> mBgModel;
  core::util::InitGuard mInitGuard{"BackgroundSub"};
};

}  // namespace modalities
}  // namespace zorvek

#endif
