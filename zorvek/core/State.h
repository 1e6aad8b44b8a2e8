#ifndef ZORVEK_CORE_STATE_H
#define ZORVEK_CORE_STATE_H

#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/Vector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvek {
namespace core {

// One state hypothesis of a target: a pose (owned) and further state blocks (owned vectors,
// for example a velocity).
//
// Data and increment. The state data is the pose data (dimension() values) followed by the
// further blocks; the state increment is the pose increment (dof() values) followed by the
// further blocks. The pose is the part with a base point and an increment (see Pose): the pose
// that is projected and read as data is the base composed with the increment. Further blocks
// are Euclidean and have no separate increment: the increment view and the data view of block
// k are the same values. So a filter that adds K e to the whole increment moves the pose
// relative to its base point and adds to the blocks directly.
//
// Where the pose increment is folded (base := current pose, increment := 0, the pose does not
// move): resetIncData, setPoseData / setDataFromVector of the pose (the new data is the new
// base), and every DynamicModel::propagate and initSample. After propagate the whole pose
// increment is zero, so a filter's increment after predict is (0, further blocks).
//
// Block numbering of the block arguments: -1 the whole vector, 0 the pose part, k >= 1 further
// block k (1 .. nofFurtherBlocks()). Getters resize their output; setters need the exact
// length. A bad block index or length throws core::Exception.
class State {
public:
  // A state with a copy of pose and zero-filled further blocks of the given dimensions.
  explicit State(const cvdata::Pose& pose, const std::vector<uint32_t>& furtherBlockDims = {});
  State(const State& other);
  // This state becomes equal to other (pose class and block structure included). The pose
  // object keeps its address when other's pose is of the same class.
  State& operator=(const State& other);
  virtual ~State();

  // A new equal state; the caller owns it.
  virtual State* clone() const;

  // The pose (owned by the state, not a copy).
  cvdata::Pose* pose() const { return mPose.get(); }
  uint32_t poseDoF() const { return pose()->dof(); }
  // Pose dof plus the dimension of every further block.
  uint32_t stateIncDimension() const {
    uint32_t n = pose()->dof();
    for (const auto& b : mBlocks) n += b->dimension();
    return n;
  }
  // Pose dimension plus the dimension of every further block (the data length).
  uint32_t stateDimension() const;
  uint32_t nofFurtherBlocks() const { return static_cast<uint32_t>(mBlocks.size()); }
  // Further block k, k in 1 .. nofFurtherBlocks() (core::Exception otherwise); owned by
  // the state.
  math::Vector* furtherBlock(uint32_t k) const;

  // The pose data (dimension() values).
  void getPoseData(math::Vector& out) const;
  // Non-finite values throw core::Exception, the pose then unchanged.
  void setPoseData(const math::Vector& data);

  // Data of block (see above): -1 = pose data then every further block.
  void getStateData(math::Vector& out, int block = -1) const;
  void setDataFromVector(const math::Vector& data, int block = -1);

  // Increment of block: -1 = stateIncDimension() values, 0 = the pose increment (dof()
  // values), k >= 1 = further block k.
  void getStateIncData(math::Vector& out, int block = -1) const;
  void setIncDataFromVector(const math::Vector& inc, int block = -1);

  // The pose increment becomes zero: it is folded into the pose data, so the pose does not
  // move; further blocks keep their values.
  void resetIncData();

private:
  void checkBlock(int block, const char* op) const;

  std::unique_ptr<cvdata::Pose> mPose;
  std::vector<std::unique_ptr<math::Vector>> mBlocks;
};

}  // namespace core
}  // namespace zorvek

#endif
