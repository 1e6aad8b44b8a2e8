#ifndef ZORVEK_CORE_CVDATA_CVDATA_H
#define ZORVEK_CORE_CVDATA_CVDATA_H

#include <cstdint>

namespace zorvek {
namespace core {
namespace cvdata {

// Common base of poses and images: a 32-bit type code. For poses bit 31 (0x80000000) marks
// image-plane (2-D) classes and bit 30 (0x40000000) 3-D classes.
class CvData {
public:
  static constexpr uint32_t TYPE_IMAGE = 0x00000001u;
  static constexpr uint32_t POSE_2D_BIT = 0x80000000u;
  static constexpr uint32_t POSE_3D_BIT = 0x40000000u;

  explicit CvData(uint32_t type) : mType(type) {}
  CvData(const CvData&) = default;
  CvData& operator=(const CvData&) = default;
  virtual ~CvData() = default;

  uint32_t type() const { return mType; }

protected:
  uint32_t mType;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
