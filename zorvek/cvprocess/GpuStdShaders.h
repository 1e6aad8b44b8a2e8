#ifndef ZORVEK_CVPROCESS_GPUSTDSHADERS_H
#define ZORVEK_CVPROCESS_GPUSTDSHADERS_H

#include "zorvek/cvprocess/GlShaderMgr.h"

namespace zorvek {
namespace cvprocess {

// The shader manager that a scene shares with the GPU modules (see GlShaderMgr). The filters of
// this component (FlipV) need no programs of their own, so there are no standard programs to
// build: the constructor flag is kept for callers that ask for them and changes nothing.
class GpuStdShaders : public GlShaderMgr {
public:
  explicit GpuStdShaders(bool loadStandardPrograms = false) : mLoadStandardPrograms(loadStandardPrograms) {}
  bool loadsStandardPrograms() const { return mLoadStandardPrograms; }

private:
  bool mLoadStandardPrograms;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
