/*
 * Implements a state whose pose and further vectors are either separate heap objects or, for a
 * clone, a pose and its store placed behind the state in one aligned block. mSlotBytes decides
 * which: it is set at construction and stays fixed, since it describes this object's own block and
 * not its contents. Creation and assignment to another pose class try the slot first, fall back to
 * the heap, and then lend the store room to whichever pose resulted. The vector accessors check
 * block index and finiteness first, then split or join the pose part and the blocks in order.
 */
#include "zorvek/core/State.h"

#include "zorvek/core/util/Exception.h"

#include <cmath>
#include <new>
#include <string>
#include <typeinfo>

namespace zorvek {
namespace core {

namespace {

// what names the part of the state v must fill, with its article ("a state", "a block").
void requireLength(const math::Vector& v, uint32_t n, const char* op, const char* what) {
  if (v.dimension() != n) {
    throw Exception(std::string("State::") + op + "(): " + std::to_string(v.dimension()) + " values for " + what +
                    " of " + std::to_string(n));
  }
}

}  // namespace

// On a 64-bit platform the vtable pointer, two pointers and two 32-bit fields fill these 32 bytes
// exactly, so one more member would overlap the pose slot.
static_assert(sizeof(State) <= 32, "a clone's pose slot starts 32 bytes into its block");

State::State(const cvdata::Pose& pose, const std::vector<uint32_t>& furtherBlockDims) {
  if (!furtherBlockDims.empty()) {
    mBlocks.reset(new Blocks);
    for (uint32_t d : furtherBlockDims) mBlocks->emplace_back(new math::Vector(d));
  }
  placePose(pose);
}

// Zero slot bytes put the pose on the heap, because a plain copy has no room behind it, even when
// other is a clone.
State::State(const State& other) : State(other, 0, 0) {}

State::State(const State& other, uint32_t slotBytes, uint32_t storeLength)
    : mSlotBytes(slotBytes), mStoreLength(storeLength) {
  if (other.mBlocks) mBlocks.reset(copyOf(*other.mBlocks));
  // Needs mSlotBytes and mStoreLength already set, as the slot and room addresses are computed
  // from them.
  placePose(*other.mPose);
}

const State::Blocks& State::blocks() const {
  // One shared empty list lets callers loop without a null test while mBlocks stays null.
  static const Blocks none;
  return mBlocks ? *mBlocks : none;
}

State::Blocks* State::copyOf(const Blocks& blocks) {
  std::unique_ptr<Blocks> copy(new Blocks);
  // With the capacity reserved, emplace_back cannot fail between the new of a vector and its
  // handover to the unique_ptr.
  copy->reserve(blocks.size());
  for (const auto& b : blocks) copy->emplace_back(new math::Vector(*b));
  return copy.release();
}

void State::placePose(const cvdata::Pose& pose) {
  if (mSlotBytes != 0) {
    mPose = pose.cloneAt(poseSlot(), mSlotBytes);
    // destroyPose() tells slot from heap by address alone. A pose built in the slot but seen at
    // another address would later be passed to delete, so it is destroyed here.
    if (mPose != nullptr && !poseInSlot()) {
      // A pose class whose Pose part is not at the start of the object stays on the heap.
      mPose->~Pose();
      mPose = nullptr;
    }
  }
  if (mPose == nullptr) mPose = pose.clone();
  lendRoom();
}

cvdata::Pose* State::intoSlot(cvdata::Pose* pose) {
  if (mSlotBytes == 0) return pose;
  cvdata::Pose* placed = pose->cloneAt(poseSlot(), mSlotBytes);
  if (placed == nullptr) return pose;
  if (static_cast<void*>(placed) != poseSlot()) {
    placed->~Pose();
    return pose;
  }
  // The heap original goes only once the slot copy is known to be usable; on the earlier returns
  // the caller keeps the pointer it passed in.
  delete pose;
  return placed;
}

void State::lendRoom() {
  // A fresh copy holds its store on the heap; it moves into the room where it fits (no
  // allocation).
  if (mSlotBytes != 0) mPose->lendStore(storeRoom(), mStoreLength);
}

void State::destroyPose() {
  // A slot pose lies inside the state's own block, so only its destructor may run; the memory goes
  // with the state.
  if (poseInSlot()) {
    mPose->~Pose();
  } else {
    delete mPose;
  }
  mPose = nullptr;
}

State& State::operator=(const State& other) {
  if (this == &other) return *this;
  const cvdata::Pose& mine = *mPose;
  const cvdata::Pose& theirs = *other.mPose;
  // typeid on the references compares the dynamic classes exactly, so a class derived from the
  // other's counts as different and takes the replacing branch.
  if (typeid(mine) == typeid(theirs)) {
    mPose->assign(theirs);
  } else {
    // A heap copy first, so that a throw leaves this state as it was; then into the slot when
    // it fits there.
    std::unique_ptr<cvdata::Pose> fresh(theirs.clone());
    destroyPose();
    // mPose owns the heap copy before the slot is tried, so if cloneAt() throws, the state still
    // has a complete pose to destroy.
    mPose = fresh.release();
    mPose = intoSlot(mPose);
    lendRoom();
  }
  assignBlocks(other);
  return *this;
}

bool State::assignWithoutTransforms(const State& other, std::size_t cams) {
  if (this == &other || typeid(*mPose) != typeid(*other.mPose)) {
    *this = other;
    return false;
  }
  const bool left = mPose->assignWithoutTransforms(*other.mPose, cams);
  try {
    assignBlocks(other);
  } catch (...) {
    // As operator= leaves a state whose blocks fail: the pose fully assigned.
    if (left) assignTransforms(other);
    throw;
  }
  return left;
}

// With equal structure the values are copied into the existing vectors, and pointers from
// furtherBlock() stay valid. Otherwise, as with dimensions {3, 1} against {3, 2}, the whole list
// is replaced and those pointers dangle. copyOf() finishes before reset() drops the old list, so a
// failed copy keeps it.
void State::assignBlocks(const State& other) {
  const Blocks& myBlocks = blocks();
  const Blocks& theirBlocks = other.blocks();
  bool sameStructure = myBlocks.size() == theirBlocks.size();
  for (size_t k = 0; sameStructure && k < myBlocks.size(); ++k) {
    sameStructure = myBlocks[k]->dimension() == theirBlocks[k]->dimension();
  }
  if (sameStructure) {
    for (size_t k = 0; k < myBlocks.size(); ++k) *myBlocks[k] = *theirBlocks[k];
  } else {
    mBlocks.reset(theirBlocks.empty() ? nullptr : copyOf(theirBlocks));
  }
}

State::~State() { destroyPose(); }

void* State::operator new(std::size_t bytes) { return ::operator new(bytes, std::align_val_t(kAlign)); }

// Memory from an aligned operator new must be released with the same alignment. For a clone this
// one call frees state, slot and store room together, after ~State() has destroyed the pose.
void State::operator delete(void* p) { ::operator delete(p, std::align_val_t(kAlign)); }

State* State::clone() const {
  const std::size_t poseBytes = mPose->objectSize();
  const std::size_t storeLength = mPose->storeLengthWithTables();
  // The sizes are kept in 32-bit fields, and a slot size of 0 means no slot, so such poses get a
  // plain heap copy instead.
  if (poseBytes == 0 || poseBytes > UINT32_MAX || storeLength > UINT32_MAX) return new State(*this);
  // For a pose of 200 bytes and 50 store values, the room starts at (32 + 200 + 63) / 64 * 64 =
  // 256 and the block has 256 + 400 = 656 bytes.
  const std::size_t bytes = storeRoomOffset(poseBytes) + storeLength * sizeof(double);
  void* block = operator new(bytes);
  try {
    // The global form is required, since the class's own operator new hides placement new.
    // Placement new does not free the block when the constructor throws, hence the handler.
    return ::new (block) State(*this, static_cast<uint32_t>(poseBytes), static_cast<uint32_t>(storeLength));
  } catch (...) {
    operator delete(block);
    throw;
  }
}

uint32_t State::stateDimension() const {
  uint32_t n = mPose->dimension();
  for (const auto& b : blocks()) n += b->dimension();
  return n;
}

math::Vector* State::furtherBlock(uint32_t k) const {
  if (k < 1 || k > blocks().size()) {
    throw Exception("State::furtherBlock(): block " + std::to_string(k) + " of a state with " +
                    std::to_string(blocks().size()) + " further blocks");
  }
  return blocks()[k - 1].get();
}

// Lets -1 through to mean the whole vector, so callers may index blocks()[block - 1] only after
// testing block > 0.
void State::checkBlock(int block, const char* op) const {
  if (block < -1 || block > static_cast<int>(blocks().size())) {
    throw Exception(std::string("State::") + op + "(): block " + std::to_string(block) + " of a state with " +
                    std::to_string(blocks().size()) + " further blocks");
  }
}

void State::getPoseData(math::Vector& out) const {
  // The data view's length is dimension(), on the line that a clone shares with this state.
  const unsigned n = mPose->mData.dimension();
  if (out.dimension() != n) out.resize(n);
  mPose->getData(out);
}

void State::setPoseData(const math::Vector& data) {
  cvdata::Pose::requireFinite(data.data(), data.dimension(), "State", "setPoseData");
  mPose->setData(data);
}

void State::getStateData(math::Vector& out, int block) const {
  checkBlock(block, "getStateData");
  if (block == 0) {
    getPoseData(out);
  } else if (block > 0) {
    out = *blocks()[block - 1];
  } else {
    math::Vector p(mPose->dimension());
    mPose->getData(p);
    out.resize(stateDimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) out[i++] = p[j];
    for (const auto& b : blocks())
      for (unsigned j = 0; j < b->dimension(); ++j) out[i++] = (*b)[j];
  }
}

void State::setDataFromVector(const math::Vector& data, int block) {
  checkBlock(block, "setDataFromVector");
  // Every value before any of them is taken, so that a refused vector leaves the state as it was.
  cvdata::Pose::requireFinite(data.data(), data.dimension(), "State", "setDataFromVector");
  if (block == 0) {
    setPoseData(data);
  } else if (block > 0) {
    requireLength(data, blocks()[block - 1]->dimension(), "setDataFromVector", "a block");
    *blocks()[block - 1] = data;
  } else {
    requireLength(data, stateDimension(), "setDataFromVector", "a state");
    math::Vector p(mPose->dimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) p[j] = data[i++];
    // The pose goes first because it can still refuse its values, and at that point no block has
    // changed. With 6 pose values and one block of 3, data[0..5] goes to the pose and data[6..8]
    // to the block.
    mPose->setData(p);
    for (auto& b : blocks())
      for (unsigned j = 0; j < b->dimension(); ++j) (*b)[j] = data[i++];
  }
}

void State::getStateIncData(math::Vector& out, int block) const {
  checkBlock(block, "getStateIncData");
  if (block == 0) {
    mPose->getIncrement(out);
  } else if (block > 0) {
    out = *blocks()[block - 1];
  } else {
    math::Vector p;
    mPose->getIncrement(p);
    out.resize(stateIncDimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) out[i++] = p[j];
    for (const auto& b : blocks())
      for (unsigned j = 0; j < b->dimension(); ++j) out[i++] = (*b)[j];
  }
}

void State::setIncDataFromVector(const math::Vector& inc, int block) {
  checkBlock(block, "setIncDataFromVector");
  cvdata::Pose::requireFinite(inc.data(), inc.dimension(), "State", "setIncDataFromVector");
  if (block == 0) {
    mPose->setIncrement(inc);
  } else if (block > 0) {
    requireLength(inc, blocks()[block - 1]->dimension(), "setIncDataFromVector", "a block");
    *blocks()[block - 1] = inc;
  } else {
    requireLength(inc, stateIncDimension(), "setIncDataFromVector", "an increment");
    // The pose part has dof() values here, not dimension(): with 6 data values, 5 degrees of
    // freedom and a block of 3, the increment has 8 values and the data 9.
    math::Vector p(mPose->dof());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) p[j] = inc[i++];
    mPose->setIncrement(p);
    for (auto& b : blocks())
      for (unsigned j = 0; j < b->dimension(); ++j) (*b)[j] = inc[i++];
  }
}

void State::resetIncData() { mPose->foldIncrement(); }

}  // namespace core
}  // namespace zorvek
