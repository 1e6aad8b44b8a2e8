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

State::State(const cvdata::Pose& pose, const std::vector<uint32_t>& furtherBlockDims) {
  for (uint32_t d : furtherBlockDims) mBlocks.emplace_back(new math::Vector(d));
  placePose(pose);
}

State::State(const State& other) : State(other, Room()) {}

State::State(const State& other, const Room& room) : mRoom(room) {
  for (const auto& b : other.mBlocks) mBlocks.emplace_back(new math::Vector(*b));
  placePose(*other.mPose);
}

void State::placePose(const cvdata::Pose& pose) {
  mPose = pose.cloneAt(mRoom.poseSlot, mRoom.poseSlotBytes);
  mPoseInSlot = mPose != nullptr;
  if (!mPoseInSlot) mPose = pose.clone();
  lendRoom();
}

void State::lendRoom() {
  // A fresh copy holds its store on the heap; it moves into the room where it fits (no
  // allocation).
  if (mRoom.poseSlot != nullptr) mPose->lendStore(mRoom.store(), mRoom.storeLength);
}

void State::destroyPose() {
  if (mPoseInSlot) {
    mPose->~Pose();
  } else {
    delete mPose;
  }
  mPose = nullptr;
  mPoseInSlot = false;
}

State& State::operator=(const State& other) {
  if (this == &other) return *this;
  const cvdata::Pose& mine = *mPose;
  const cvdata::Pose& theirs = *other.mPose;
  if (typeid(mine) == typeid(theirs)) {
    mPose->assign(theirs);
  } else {
    // A heap copy first, so that a throw leaves this state as it was; then into the slot when
    // it fits there.
    std::unique_ptr<cvdata::Pose> fresh(theirs.clone());
    destroyPose();
    mPose = fresh.release();
    if (cvdata::Pose* placed = mPose->cloneAt(mRoom.poseSlot, mRoom.poseSlotBytes)) {
      delete mPose;
      mPose = placed;
      mPoseInSlot = true;
    }
    lendRoom();
  }
  bool sameStructure = mBlocks.size() == other.mBlocks.size();
  for (size_t k = 0; sameStructure && k < mBlocks.size(); ++k) {
    sameStructure = mBlocks[k]->dimension() == other.mBlocks[k]->dimension();
  }
  if (sameStructure) {
    for (size_t k = 0; k < mBlocks.size(); ++k) *mBlocks[k] = *other.mBlocks[k];
  } else {
    mBlocks.clear();
    for (const auto& b : other.mBlocks) mBlocks.emplace_back(new math::Vector(*b));
  }
  return *this;
}

State::~State() { destroyPose(); }

void* State::operator new(std::size_t bytes) { return ::operator new(bytes, std::align_val_t(kAlign)); }

void State::operator delete(void* p) { ::operator delete(p, std::align_val_t(kAlign)); }

namespace {
std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }
}  // namespace

State* State::clone() const {
  const std::size_t poseBytes = mPose->objectSize();
  if (poseBytes == 0) return new State(*this);
  // [state][pose object][pose store], packed, so that the parts a step reads share cache lines.
  const std::size_t head = roundUp(sizeof(State), alignof(std::max_align_t));
  const std::size_t slot = roundUp(poseBytes, alignof(std::max_align_t));
  const std::size_t storeLength = mPose->storeLengthWithTables();
  if (slot > UINT32_MAX || storeLength > UINT32_MAX) return new State(*this);
  char* block = static_cast<char*>(operator new(head + slot + storeLength * sizeof(double)));
  Room room;
  room.poseSlot = block + head;
  room.poseSlotBytes = static_cast<uint32_t>(slot);
  room.storeLength = static_cast<uint32_t>(storeLength);
  try {
    return ::new (block) State(*this, room);
  } catch (...) {
    operator delete(block);
    throw;
  }
}

uint32_t State::stateDimension() const {
  uint32_t n = mPose->dimension();
  for (const auto& b : mBlocks) n += b->dimension();
  return n;
}

math::Vector* State::furtherBlock(uint32_t k) const {
  if (k < 1 || k > mBlocks.size()) {
    throw Exception("State::furtherBlock(): block " + std::to_string(k) + " of a state with " +
                    std::to_string(mBlocks.size()) + " further blocks");
  }
  return mBlocks[k - 1].get();
}

void State::checkBlock(int block, const char* op) const {
  if (block < -1 || block > static_cast<int>(mBlocks.size())) {
    throw Exception(std::string("State::") + op + "(): block " + std::to_string(block) + " of a state with " +
                    std::to_string(mBlocks.size()) + " further blocks");
  }
}

void State::getPoseData(math::Vector& out) const {
  if (out.dimension() != mPose->dimension()) out.resize(mPose->dimension());
  mPose->getData(out);
}

void State::setPoseData(const math::Vector& data) {
  for (unsigned i = 0; i < data.dimension(); ++i) {
    if (!std::isfinite(data[i])) {
      throw Exception("State::setPoseData(): value " + std::to_string(i) + " (" + std::to_string(data[i]) +
                      ") is not finite");
    }
  }
  mPose->setData(data);
}

void State::getStateData(math::Vector& out, int block) const {
  checkBlock(block, "getStateData");
  if (block == 0) {
    getPoseData(out);
  } else if (block > 0) {
    out = *mBlocks[block - 1];
  } else {
    math::Vector p(mPose->dimension());
    mPose->getData(p);
    out.resize(stateDimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) out[i++] = p[j];
    for (const auto& b : mBlocks)
      for (unsigned j = 0; j < b->dimension(); ++j) out[i++] = (*b)[j];
  }
}

void State::setDataFromVector(const math::Vector& data, int block) {
  checkBlock(block, "setDataFromVector");
  if (block == 0) {
    setPoseData(data);
  } else if (block > 0) {
    requireLength(data, mBlocks[block - 1]->dimension(), "setDataFromVector", "a block");
    *mBlocks[block - 1] = data;
  } else {
    requireLength(data, stateDimension(), "setDataFromVector", "a state");
    math::Vector p(mPose->dimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) p[j] = data[i++];
    mPose->setData(p);
    for (auto& b : mBlocks)
      for (unsigned j = 0; j < b->dimension(); ++j) (*b)[j] = data[i++];
  }
}

void State::getStateIncData(math::Vector& out, int block) const {
  checkBlock(block, "getStateIncData");
  if (block == 0) {
    mPose->getIncrement(out);
  } else if (block > 0) {
    out = *mBlocks[block - 1];
  } else {
    math::Vector p;
    mPose->getIncrement(p);
    out.resize(stateIncDimension());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) out[i++] = p[j];
    for (const auto& b : mBlocks)
      for (unsigned j = 0; j < b->dimension(); ++j) out[i++] = (*b)[j];
  }
}

void State::setIncDataFromVector(const math::Vector& inc, int block) {
  checkBlock(block, "setIncDataFromVector");
  if (block == 0) {
    mPose->setIncrement(inc);
  } else if (block > 0) {
    requireLength(inc, mBlocks[block - 1]->dimension(), "setIncDataFromVector", "a block");
    *mBlocks[block - 1] = inc;
  } else {
    requireLength(inc, stateIncDimension(), "setIncDataFromVector", "an increment");
    math::Vector p(mPose->dof());
    unsigned i = 0;
    for (unsigned j = 0; j < p.dimension(); ++j) p[j] = inc[i++];
    mPose->setIncrement(p);
    for (auto& b : mBlocks)
      for (unsigned j = 0; j < b->dimension(); ++j) (*b)[j] = inc[i++];
  }
}

void State::resetIncData() { mPose->foldIncrement(); }

}  // namespace core
}  // namespace zorvek
