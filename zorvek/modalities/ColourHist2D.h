#ifndef ZORVEK_MODALITIES_COLOURHIST2D_H
#define ZORVEK_MODALITIES_COLOURHIST2D_H

#include "zorvek/core/cvdata/ColourHist2d.h"
#include "zorvek/core/util/InitGuard.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace core {
class State;
namespace cvdata {
class Image;
class TextureGpu;
}  // namespace cvdata
}  // namespace core
namespace cvprocess {
class ColorHistShader;
}
namespace models {
class ObjModel;
}
namespace modelprojection {
class GLRenderer;
}

namespace modalities {

// Feature-level modality describing every link of a target by the colour histogram of the
// pixels it covers (chosen by the shadow type) and comparing it with reference histograms:
// Mdetect from appearance images stored as materials "ColourHist2D<id><link>" of the object
// model, Mtrack from the frame at the target's last output state. Histograms and the converted
// frame are class-wide, per camera, shared by every ColourHist2D on that camera.
//
// Histograms are computed on the CPU (cvprocess::ColourHist2D) or, with construct_UseGpu, by
// the camera's cvprocess::ColorHistShader over the clamped link box (masked by the link shape
// for shadow types 1 to 3). The GPU path and shadow type SHADOW_RENDERED need the OpenGL
// context on the calling thread. One thread.
class ColourHist2D : public Modality {
public:
  enum shadowType : int { SHADOW_NONE = 0, SHADOW_ROTATED_RECT = 1, SHADOW_CIRCLE = 2, SHADOW_RENDERED = 3 };

  // Offline parameters.
  static constexpr unsigned int construct_ColourFormat = 1;    // CvtColour::ColourFormat, HSV
  static constexpr unsigned int construct_BinsC1 = 2;          // int, 10
  static constexpr unsigned int construct_BinsC2 = 3;          // int, 10
  static constexpr unsigned int construct_BinsC3 = 4;          // int, 1
  static constexpr unsigned int construct_VectorResidual = 5;  // bool, false: one residual per link
  static constexpr unsigned int construct_ShadowType = 6;      // shadowType, SHADOW_NONE
  static constexpr unsigned int construct_UseGpu = 7;          // bool, false
  // Online parameters.
  static constexpr unsigned int residualVariance = 0x10000;     // double, 1.0: precisions 1 / value
  static constexpr unsigned int matchFeatWithMdetect = 0x10001;  // bool, false
  static constexpr unsigned int matchFeatWithMtrack = 0x10002;   // bool, false
  static constexpr unsigned int weightMdetect = 0x10003;        // double, 0.5
  static constexpr unsigned int weightMtrack = 0x10004;         // double, 0.5

  typedef std::vector<core::cvdata::ColourHist2d> HistVector;

  // Modality's checks; a negative camIdx throws as well (per-camera storage). renderer may be
  // null (shadow types 0 and 2). Prints "Test Passed". Does not run init().
  ColourHist2D(modelprojection::Warp* warp, int camIdx, modelprojection::GLRenderer* renderer);
  // Shares the renderer, copies the parameters, runs init().
  ColourHist2D(const ColourHist2D& other);
  ~ColourHist2D() override;

  void init() override;
  Modality* clone() const override { return new ColourHist2D(*this); }

  // Mdetect of every target from its appearance materials. Returns 0.
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  // Mtrack of every target at its output state. Returns 0.
  int updateModelFeatures(const models::TargetPtrVector& targets) override;
  // Histograms at the active states, compared per link with Mdetect and/or Mtrack. Returns 0.
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;

  // Mtrack over the first entries of Mdetect. Returns 0.
  virtual int copyMTrack2MDetect(const models::TargetPtrVector* targets);
  using Modality::preProcess;
  // Converts the BGR frame (CvtColour::BGR) into the camera's converted frame in the configured
  // format (HSV: true hue). Appearance images are BGR too. Returns 0. Throws before init().
  int preProcess(const core::cvdata::Image& image) override;
  // One histogram per link of the state's pose; links whose clamped box spans 4 pixels or less
  // keep their histogram.
  virtual void getImageHistogram(boost::shared_ptr<core::State> state, models::ObjModel& model, HistVector& hists);

  // Fills the link's rotated screen rectangle into the mask image; x, y, w, h receive the
  // enlarged, clamped axis-aligned box.
  void getRotatedImageOfLink(boost::shared_ptr<core::State> state, models::ObjModel& model, double& x, double& y,
                             double& w, double& h, int link);

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mColourHist2DStaticDataImage;
  static std::vector<std::vector<HistVector>> mColourHist2DMdetect;
  static std::vector<std::vector<HistVector>> mColourHist2DMtrack;
  static std::vector<std::vector<HistVector>> mColourHist2DFeatures_z;
  static std::vector<boost::shared_ptr<cvprocess::ColorHistShader>> mHistoShaders;
  static std::vector<boost::shared_ptr<core::cvdata::TextureGpu>> mInputTextures;
  static std::vector<boost::shared_ptr<core::cvdata::TextureGpu>> mShadowTextures;

  // Owned images (null before init()).
  core::cvdata::Image* maskImage() const { return mMaskImage.get(); }
  core::cvdata::Image* shadowImage() const { return mShadowImage.get(); }

private:
  void registerParameters(const ColourHist2D* from);
  core::cvdata::ColourHist2d newHistogram() const;
  void sizeHistograms(HistVector& hists, size_t n) const;
  void gpuHistogram(const boost::shared_ptr<core::State>& state, models::ObjModel& model, int link, shadowType shadow,
                    int x1, int y1, int x2, int y2, core::cvdata::ColourHist2d& hist);

  modelprojection::GLRenderer* mRenderer;
  std::unique_ptr<core::cvdata::Image> mMaskImage;
  std::unique_ptr<core::cvdata::Image> mShadowImage;
  std::unique_ptr<core::cvdata::TextureGpu> mHistTargetTexture;
  int mWidth;
  int mHeight;
  core::util::InitGuard mInitGuard{"ColourHist2D"};
};

}  // namespace modalities
}  // namespace zorvek

#endif
