#ifndef ZORVEK_CORE_CVDATA_BLOBS_H
#define ZORVEK_CORE_CVDATA_BLOBS_H

#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <opencv2/core/types_c.h>

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Blobs of a binary image, each described by the ellipse of its second moments (filled by
// cvprocess::Moments::findBlobs). Plain data; one thread.
//
// Units and frames of a blob: continuous image coordinates in pixels, pixel (i, j) covering
// [i, i+1) x [j, j+1) (so its centre is at (i + 0.5, j + 0.5)); the angle in degrees,
// counter-clockwise as seen in the image (x right, y down), like the image-plane poses.
class Blobs {
public:
  class BlobInfo {
  public:
    // A blob of no pixels: all values 0, empty rectangle, 2 x 2 zero matrices, zero centre.
    BlobInfo()
        : mX(0.0), mY(0.0), mMajorAxis(0.0), mMinorAxis(0.0), mAngle(0.0), mArea(0.0), mRect(cvRect(0, 0, 0, 0)),
          mCovariance(new math::SquareMatrix(2, 0.0)), mAxes(new math::SquareMatrix(2, 0.0)),
          mCentre(new math::Vector(2, 0.0)) {}
    // x, y: centre; major, minor: semi-axes (major >= minor); angle of the major axis; area in
    // pixels; rect: bounding rectangle of the blob's pixels; covariance: the 2 x 2 second central
    // moments per pixel; axes: unit directions of the major (column 0) and minor axis (column 1).
    BlobInfo(double x, double y, double major, double minor, double angle, double area, const CvRect& rect,
             const math::SquareMatrix& covariance, const math::SquareMatrix& axes)
        : mX(x), mY(y), mMajorAxis(major), mMinorAxis(minor), mAngle(angle), mArea(area), mRect(rect),
          mCovariance(new math::SquareMatrix(covariance)), mAxes(new math::SquareMatrix(axes)),
          mCentre(new math::Vector(2, 0.0)) {
      (*mCentre)[0] = x;
      (*mCentre)[1] = y;
    }
    // Plain values copied, the two matrices and the centre vector deep-copied.
    BlobInfo(const BlobInfo& other)
        : mX(other.mX), mY(other.mY), mMajorAxis(other.mMajorAxis), mMinorAxis(other.mMinorAxis),
          mAngle(other.mAngle), mArea(other.mArea), mRect(other.mRect),
          mCovariance(new math::SquareMatrix(*other.mCovariance)), mAxes(new math::SquareMatrix(*other.mAxes)),
          mCentre(new math::Vector(*other.mCentre)) {}
    BlobInfo& operator=(const BlobInfo& other) {
      if (this != &other) {
        mX = other.mX;
        mY = other.mY;
        mMajorAxis = other.mMajorAxis;
        mMinorAxis = other.mMinorAxis;
        mAngle = other.mAngle;
        mArea = other.mArea;
        mRect = other.mRect;
        *mCovariance = *other.mCovariance;
        *mAxes = *other.mAxes;
        *mCentre = *other.mCentre;
      }
      return *this;
    }
    ~BlobInfo() {
      delete mCovariance;
      delete mAxes;
      delete mCentre;
    }

    double getX() const { return mX; }
    double getY() const { return mY; }
    // Semi-axes in pixels.
    double getMajorAxis() const { return mMajorAxis; }
    double getMinorAxis() const { return mMinorAxis; }
    // Degrees, in (-90, 90].
    double getAngle() const { return mAngle; }
    double getArea() const { return mArea; }
    const CvRect& getBoundingRect() const { return mRect; }
    const math::SquareMatrix& getCovariance() const { return *mCovariance; }
    const math::SquareMatrix& getAxes() const { return *mAxes; }
    const math::Vector& getCentre() const { return *mCentre; }

  private:
    double mX;
    double mY;
    double mMajorAxis;
    double mMinorAxis;
    double mAngle;
    double mArea;
    CvRect mRect;
    math::SquareMatrix* mCovariance;
    math::SquareMatrix* mAxes;
    math::Vector* mCentre;
  };

  std::vector<BlobInfo>& blobs() { return mBlobs; }
  const std::vector<BlobInfo>& blobs() const { return mBlobs; }
  size_t size() const { return mBlobs.size(); }

private:
  std::vector<BlobInfo> mBlobs;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
