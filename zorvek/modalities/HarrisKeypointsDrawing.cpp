// HarrisKeypoints: inspection of the matches and drawing of keypoints, matches and keyframes
// into an image of the application.
#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

namespace {

// A cross of two 11-pixel lines, vertical first, at the rounded point.
void cross(cv::Mat& img, const math::Vector2& p, const cv::Scalar& colour) {
  // A point at (100.4, 50.6) gives x = 100 and y = 51, so the vertical line runs from 46 to 56.
  // OpenCV clips the lines at the image border.
  const int x = cvRound(p[0]), y = cvRound(p[1]);
  cv::line(img, cv::Point(x, y - 5), cv::Point(x, y + 5), colour, 1, cv::LINE_8);
  cv::line(img, cv::Point(x - 5, y), cv::Point(x + 5, y), colour, 1, cv::LINE_8);
}

cv::Point rounded(const math::Vector2& p) { return cv::Point(cvRound(p[0]), cvRound(p[1])); }

// In OpenCV's BGR order these are magenta for online, blue for offline and green for current
// keypoints.
const cv::Scalar kOnlineColour(255, 0, 255, 0);
const cv::Scalar kOfflineColour(255, 0, 0, 0);
const cv::Scalar kCurrentColour(0, 255, 0, 0);

// The surface point of every matched keypoint of set and its partner's position in current.
void matchedPairs(HarrisKeypoints::KeypointSet* set, HarrisKeypoints::KeypointSet* current,
                  std::vector<math::Vector3>& modelPoints, std::vector<math::Vector2>& imagePoints) {
  // Clearing comes before the null check, so a missing set gives two empty lists instead of the
  // results of an earlier call.
  modelPoints.clear();
  imagePoints.clear();
  if (set == nullptr || current == nullptr) return;
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    const auto* kp = set->getKeypoint(static_cast<int>(k));
    // Zero is a valid match, being the first keypoint of the current set; only negative values
    // mean unmatched.
    if (kp->matchIdx < 0) continue;
    math::Vector3 p;
    // Takes the first three components of the four-vector as they are, without dividing by the
    // fourth.
    for (unsigned c = 0; c < 3; ++c) p[c] = kp->point3D[c];
    modelPoints.push_back(p);
    // matchIdx is a position in the current set, so the matches have to be read before preProcess
    // refills that set for another frame. Both lists grow together, which keeps entry i of one
    // paired with entry i of the other.
    imagePoints.push_back(current->getKeypoint(kp->matchIdx)->pos);
  }
}

// A line from every matched keypoint of set (its predicted position, or its own) to its match
// in the current set, and a dot at the keypoint.
void drawMatches(cv::Mat& img, core::cvdata::HarrisKeypoints& set, core::cvdata::HarrisKeypoints& current,
                 bool fromPrediction, const cv::Scalar& colour) {
  for (unsigned k = 0; k < set.getDimension(); ++k) {
    const auto* kp = set.getKeypoint(static_cast<int>(k));
    if (kp->matchIdx < 0) continue;
    const cv::Point from = rounded(fromPrediction ? kp->predPos : kp->pos);
    cv::line(img, from, rounded(current.getKeypoint(kp->matchIdx)->pos), colour, 1, cv::LINE_8);
    // A thickness of -1 fills the circle. It is drawn after the line and so covers the line's
    // start, which tells the keypoint's end from the match's end.
    cv::circle(img, from, 2, colour, -1, cv::LINE_8);
  }
}

// A cross at every keypoint of set (its predicted position, or its own); nothing without a set.
void drawCrosses(Image* image, core::cvdata::HarrisKeypoints* set, bool atPrediction, const cv::Scalar& colour) {
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    const auto* kp = set->getKeypoint(static_cast<int>(k));
    cross(img, atPrediction ? kp->predPos : kp->pos, colour);
  }
}

}  // namespace

// Zero can mean that the target has no offline set or that nothing in it matched. Match indices of
// 4, -1 and 0 count as two.
int HarrisKeypoints::countOfflineMatchings(int targetId) {
  KeypointSet* set = offlineKeypoints(targetId);
  if (set == nullptr) return 0;
  int count = 0;
  for (unsigned k = 0; k < set->getDimension(); ++k)
    if (set->getKeypoint(static_cast<int>(k))->matchIdx >= 0) ++count;
  return count;
}

// The surface points were found by updateModelFeatures, which back-projected the keypoints of a
// camera frame at the targets' output states.
void HarrisKeypoints::getOnlineMatchings(std::vector<math::Vector3>& modelPoints,
                                         std::vector<math::Vector2>& imagePoints, int targetId) {
  matchedPairs(onlineKeypoints(targetId), currentKeypoints(mCamIdx), modelPoints, imagePoints);
}

// Here the surface points come from the selected keyframe, back-projected at the keyframe's pose,
// while the image points are positions in the current frame.
void HarrisKeypoints::getOfflineMatchings(std::vector<math::Vector3>& modelPoints,
                                          std::vector<math::Vector2>& imagePoints, int targetId) {
  matchedPairs(offlineKeypoints(targetId), currentKeypoints(mCamIdx), modelPoints, imagePoints);
}

void HarrisKeypoints::drawOnlineMatchings(Image* image, int targetId) {
  KeypointSet* set = onlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  drawMatches(img, *set, *currentKeypoints(mCamIdx), true, kOnlineColour);
}

void HarrisKeypoints::drawOfflineMatchings(Image* image, int targetId) {
  KeypointSet* set = offlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  // Lines start at the keypoint's own position, which for offline keypoints is the one in the
  // keyframe's image. A line therefore shows the shift between keyframe and current frame, unlike
  // the online lines, which start at the prediction.
  drawMatches(img, *set, *currentKeypoints(mCamIdx), false, kOfflineColour);
}

void HarrisKeypoints::drawOnlineKeypoints(Image* image, int targetId) {
  drawCrosses(image, onlineKeypoints(targetId), true, kOnlineColour);
}

void HarrisKeypoints::drawOfflineKeypoints(Image* image, int targetId) {
  drawCrosses(image, offlineKeypoints(targetId), true, kOfflineColour);
}

// These keypoints are detections in the frame itself, so they are drawn where they were found and
// not at a prediction.
void HarrisKeypoints::drawCurrKeypoints(Image* image) {
  drawCrosses(image, currentKeypoints(mCamIdx), false, kCurrentColour);
}

// An index outside the stored keyframes throws, whereas drawNearestKeyframe leaves the image
// untouched when there is nothing to show.
void HarrisKeypoints::drawKeyframe(Image* image, int i) {
  if (i < 0 || static_cast<size_t>(i) >= mKeyframes.size())
    throw ModalitiesException("HarrisKeypoints::drawKeyframe(): keyframe " + std::to_string(i) + " of " +
                              std::to_string(mKeyframes.size()));
  cv::Mat img = image->mat();
  // Averages the two images in place: 200 and 100 give 150. addWeighted requires equal size and
  // channel count, so the image must match the keyframe's view.
  cv::addWeighted(mKeyframes[static_cast<size_t>(i)]->mImage->mat(), 0.5, img, 0.5, 0.0, img);
}

void HarrisKeypoints::drawNearestKeyframe(Image* image, int targetId) {
  HarrisKeyframe* kf = nearestKeyframe(targetId);
  if (kf == nullptr) return;
  cv::Mat img = image->mat();
  // Blends over whatever the image already holds, so keypoints or matches drawn earlier fade to
  // half strength; draw them after this call.
  cv::addWeighted(kf->mImage->mat(), 0.5, img, 0.5, 0.0, img);
}

}  // namespace modalities
}  // namespace zorvek
