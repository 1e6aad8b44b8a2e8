#ifndef ZORVEK_CVPROCESS_MOMENTS_H
#define ZORVEK_CVPROCESS_MOMENTS_H

namespace zorvek {
namespace core {
namespace cvdata {
class Blobs;
class Image;
}  // namespace cvdata
}  // namespace core

namespace cvprocess {

// Blob finder over binary images by image moments. Stateless; any thread.
class Moments {
public:
  // Replaces the blobs of `blobs` by those of image: 8-bit, one or three channels; a pixel is
  // foreground when one of its channels is above `threshold` (a negative threshold means 0, so
  // every non-zero pixel counts). A blob is one 8-connected component of the
  // foreground, holes excluded; blobs of fewer than minArea pixels are
  // dropped (minArea < 1 keeps every blob). Blobs come largest first (ties: upper, then left).
  //
  // Each blob is described by the moments of the union of its pixels taken as unit squares
  // (the moments of the pixel centres plus 1/12 per axis in the second moments, so that a
  // single pixel keeps non-zero axes): centre = first moments / area; with the covariance C of
  // the second central moments per pixel, the semi-axes are 2 sqrt(eigenvalue), the axes of the
  // uniform ellipse with the same second moments; the angle is that of the major axis,
  // counter-clockwise as seen in the image. Units: see core::cvdata::Blobs.
  //
  // Throws core::Exception for an empty image or another format.
  static void findBlobs(const core::cvdata::Image& image, core::cvdata::Blobs& blobs, int minArea, double threshold);
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
