#include "zorvek/core/cvdata/features/VisContourSamplePts.h"

namespace zorvek {
namespace core {
namespace cvdata {

VisContourSamplePts::VisContourSamplePts() : mNumSamplePoints(0) {}

VisContourSamplePts::~VisContourSamplePts() {}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
