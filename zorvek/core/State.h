#ifndef ZORVEK_CORE_STATE_H
#define ZORVEK_CORE_STATE_H

#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/Vector.h"

#include <cstddef>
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
// length. A bad block index or length throws core::Exception, and so does a value that is not
// finite or that the pose class refuses (Pose::setData, Pose::setIncrement); the state is then
// unchanged.
//
// Storage. A state made by clone() is one allocation: the state, its pose object and the pose's
// store (parameters, transforms, and the camera tables of one camera before they exist) follow
// each other, so that a particle is a few contiguous cache lines, and what a step reads of the
// state and the pose shares the first one. A pose that does not fit the slot (another class
// taken over by assignment) or a store that outgrows its room goes to the heap; states made by
// the constructors keep their pose on the heap. None of this changes what the accessors give.
class State {
public:
  // A state with a copy of pose and zero-filled further blocks of the given dimensions.
  explicit State(const cvdata::Pose& pose, const std::vector<uint32_t>& furtherBlockDims = {});
  State(const State& other);
  // This state becomes equal to other (pose class and block structure included). The pose
  // object keeps its address when other's pose is of the same class.
  State& operator=(const State& other);
  // As operator=, but without the pose's derived transforms where the pose can leave them out
  // (Pose::assignWithoutTransforms with cams cameras): for a caller that moves this state right
  // after and then lets Warp::warpUpdate rewrite every camera. Returns true when they were left
  // out; then the caller either makes that move or calls assignTransforms(other) before anything
  // reads this state. False: this is operator=.
  bool assignWithoutTransforms(const State& other, std::size_t cams);
  // After assignWithoutTransforms(other) returned true: the pose takes other's derived
  // transforms (Pose::assignTransforms).
  void assignTransforms(const State& other) { mPose->assignTransforms(*other.mPose); }
  virtual ~State();

  // A new equal state in one allocation (see Storage); the caller owns it (delete).
  virtual State* clone() const;

  // Every state is allocated aligned to a cache line (a clone spans as few lines as it can).
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p);

  // The pose (owned by the state, not a copy).
  cvdata::Pose* pose() const { return mPose; }
  uint32_t poseDoF() const { return pose()->dof(); }
  // Pose dof plus the dimension of every further block.
  uint32_t stateIncDimension() const {
    uint32_t n = pose()->dof();
    if (mBlocks)
      for (const auto& b : *mBlocks) n += b->dimension();
    return n;
  }
  // Pose dimension plus the dimension of every further block (the data length).
  uint32_t stateDimension() const;
  uint32_t nofFurtherBlocks() const { return mBlocks ? static_cast<uint32_t>(mBlocks->size()) : 0; }
  // Further block k, k in 1 .. nofFurtherBlocks() (core::Exception otherwise); owned by
  // the state.
  math::Vector* furtherBlock(uint32_t k) const;

  // The pose data (dimension() values).
  void getPoseData(math::Vector& out) const;
  // Values that are not finite, or that the pose class refuses, throw core::Exception, the pose
  // then unchanged.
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
  using Blocks = std::vector<std::unique_ptr<math::Vector>>;
  static constexpr std::size_t kAlign = 64;
  // A clone's block: [state][pose slot][store room]; the slot starts right after the state, the
  // store room on the next cache line after the slot.
  static constexpr std::size_t kSlotOffset = 32;
  static std::size_t storeRoomOffset(std::size_t slotBytes) {
    return (kSlotOffset + slotBytes + kAlign - 1) / kAlign * kAlign;
  }
  // A clone of other built at the start of a block with a pose slot of slotBytes and room for
  // storeLength store values.
  State(const State& other, uint32_t slotBytes, uint32_t storeLength);

  void* poseSlot() const {
    return mSlotBytes == 0 ? nullptr : const_cast<char*>(reinterpret_cast<const char*>(this)) + kSlotOffset;
  }
  double* storeRoom() const {
    return reinterpret_cast<double*>(const_cast<char*>(reinterpret_cast<const char*>(this)) +
                                     storeRoomOffset(mSlotBytes));
  }
  bool poseInSlot() const { return mSlotBytes != 0 && static_cast<void*>(mPose) == poseSlot(); }
  const Blocks& blocks() const;
  static Blocks* copyOf(const Blocks& blocks);

  // The further blocks of other, in place where they have the same structure.
  void assignBlocks(const State& other);
  void checkBlock(int block, const char* op) const;
  // The pose object goes: destroyed in its slot, or deleted from the heap.
  void destroyPose();
  // mPose, a copy of pose: in the pose slot when it fits there, else on the heap; the store room
  // is lent to it.
  void placePose(const cvdata::Pose& pose);
  // pose (a heap copy) moves into the pose slot, when there is one and it fits there.
  cvdata::Pose* intoSlot(cvdata::Pose* pose);
  // Lends the store room, if any, to mPose.
  void lendRoom();

  // Four words, so that the pose of a clone starts on the state's first cache line.
  cvdata::Pose* mPose = nullptr;   // owned: in the pose slot (poseInSlot()) or on the heap
  std::unique_ptr<Blocks> mBlocks;  // the further blocks; null while there are none
  uint32_t mSlotBytes = 0;          // 0 when the state has no room of its own (not a clone)
  uint32_t mStoreLength = 0;
};

}  // namespace core
}  // namespace zorvek

#endif
