/*
 * Tests a parameter store in which ids below 0x10000 are offline parameters and ids from 0x10000
 * up are online ones, each family with its own table. Probe plays the configurable object, counts
 * its init() calls and makes the tables and the status readable. Adding or setting an offline
 * value marks the status as changed, and offline reads then abort until init() or
 * clearParameterStatus() resets it. Online values can be read at once, and setting one runs a
 * hook. Counted shows through its instance count when the stored values are destroyed.
 */
#include "zorvek/core/util/ParameterContainer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zorvek::core::util::AbstractParameter;
using zorvek::core::util::ParameterContainer;

// EXPECT_DEATH takes a regular expression, so the final dot is escaped to match a literal dot.
const char* const kNoInit = "No init after setting an offline parameter\\.";

// A configurable object following the init() protocol; records every hook call, and for the
// int parameter 0x10003 the value stored at that moment.
class Probe : public ParameterContainer {
public:
  Probe() = default;
  // Copies the way every configurable class does: read, register, init.
  Probe(const Probe& other) : ParameterContainer() {
    // This read aborts while the source has an offline change pending, so a source must have run
    // init() before it is copied. The template types must match the registered ones as well.
    addParameter(0, other.getParameter<int>(0));
    addParameter(0x10000, other.getParameter<double>(0x10000));
    init();
  }

  void init() override {
    // Without this reset the offline parameters would stay unreadable after init().
    clearParameterStatus();
    ++inits;
  }
  void onlineParameterChangedCallBack(unsigned int id) override {
    hookIds.push_back(id);
    // Reading with another value type aborts, so the hook fetches the value just for the one id
    // that the tests register as int online.
    if (id == 0x10003) hookValues.push_back(getParameter<int>(id));
  }

  const std::vector<AbstractParameter*>& onlineTable() const { return mOnlineParameters; }
  const std::vector<AbstractParameter*>& offlineTable() const { return mOfflineParameters; }
  unsigned int currentStatus() const { return status; }

  int inits = 0;
  std::vector<unsigned int> hookIds;
  std::vector<int> hookValues;
};

// Counts live instances, so that the container's deletions can be seen.
struct Counted {
  static int live;
  int value;
  explicit Counted(int v = 0) : value(v) { ++live; }
  // A copy counts as a new instance because its destructor will run too; assignment creates none
  // and leaves the count alone.
  Counted(const Counted& o) : value(o.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
};
int Counted::live = 0;

TEST(ParameterContainer, OfflineRegistrationNeedsInitBeforeRead) {
  Probe p;
  EXPECT_EQ(p.currentStatus(), ParameterContainer::offlineUnchanged);
  p.addParameter(0, 31);
  EXPECT_EQ(p.currentStatus(), ParameterContainer::offlineChanged);
  // The death statement runs in a child process, so p goes on unchanged in this one.
  EXPECT_DEATH(p.getParameter<int>(0), kNoInit);
  p.clearParameterStatus();
  EXPECT_EQ(p.getParameter<int>(0), 31);
}

TEST(ParameterContainer, OnlineRegistrationKeepsStatusAndReadsAnyTime) {
  Probe p;
  p.addParameter<double>(0x10000, 1.0);
  EXPECT_EQ(p.currentStatus(), ParameterContainer::offlineUnchanged);
  EXPECT_EQ(p.getParameter<double>(0x10000), 1.0);

  p.addParameter(1, 5);  // offline change pending: online reads still work
  EXPECT_EQ(p.getParameter<double>(0x10000), 1.0);
  p.init();
  p.addParameter<double>(0x10001, 2.0);
  p.setParameter<double>(0x10000, 3.0);
  EXPECT_EQ(p.currentStatus(), ParameterContainer::offlineUnchanged);
  EXPECT_EQ(p.getParameter<int>(1), 5);
}

// The slot is the id within its family: id 5 needs offline slots 0 to 5, hence size 6, and 0x10002
// needs online slots 0 to 2, hence size 3.
TEST(ParameterContainer, TablesGrowToTheIndexWithNullSlots) {
  Probe p;
  p.addParameter(5, 1);
  ASSERT_EQ(p.offlineTable().size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.offlineTable()[i], nullptr) << i;
  EXPECT_NE(p.offlineTable()[5], nullptr);
  EXPECT_TRUE(p.onlineTable().empty());

  p.addParameter(0x10002, 1);
  ASSERT_EQ(p.onlineTable().size(), 3u);
  EXPECT_EQ(p.onlineTable()[0], nullptr);
  EXPECT_EQ(p.onlineTable()[1], nullptr);
  EXPECT_NE(p.onlineTable()[2], nullptr);

  p.addParameter(2, 7);  // a lower id fills its slot without shrinking the table
  EXPECT_EQ(p.offlineTable().size(), 6u);
  p.init();
  EXPECT_EQ(p.getParameter<int>(2), 7);
  EXPECT_EQ(p.getParameter<int>(5), 1);
}

TEST(ParameterContainer, OnlineSetCallsHookOnceAfterStoring) {
  Probe p;
  p.addParameter<int>(0x10003, 0);
  p.setParameter<int>(0x10003, 7);
  // A single entry shows one call for the set and none for the registration before it.
  ASSERT_EQ(p.hookIds.size(), 1u);
  EXPECT_EQ(p.hookIds[0], 0x10003u);
  EXPECT_EQ(p.hookValues[0], 7);
  EXPECT_EQ(p.getParameter<int>(0x10003), 7);
}

TEST(ParameterContainer, OfflineSetCallsNoHookAndNeedsInit) {
  Probe p;
  p.addParameter<int>(3, 0);
  p.init();
  p.setParameter<int>(3, 7);
  EXPECT_TRUE(p.hookIds.empty());
  // The status changes at the set itself, so the new 7 stays unreadable until the next init().
  EXPECT_EQ(p.currentStatus(), ParameterContainer::offlineChanged);
  EXPECT_DEATH(p.getParameter<int>(3), kNoInit);
  p.init();
  EXPECT_EQ(p.getParameter<int>(3), 7);
}

TEST(ParameterContainer, ValuesAreCopiedInAndOut) {
  Probe p;
  std::vector<double> given{1.0, 2.0};
  p.addParameter(0, given);
  p.addParameter(0x10000, std::vector<std::string>{"a"});
  p.init();
  // Changing the source vector after registration must not reach the stored copy, which still
  // holds 1.0 and 2.0.
  given[0] = 9.0;

  std::vector<double> read = p.getParameter<std::vector<double>>(0);
  EXPECT_EQ(read, (std::vector<double>{1.0, 2.0}));
  read.push_back(3.0);
  EXPECT_EQ(p.getParameter<std::vector<double>>(0).size(), 2u);

  std::vector<std::string> names = p.getParameter<std::vector<std::string>>(0x10000);
  names[0] = "b";
  EXPECT_EQ(p.getParameter<std::vector<std::string>>(0x10000)[0], "a");
}

TEST(ParameterContainer, OwnsItsParameters) {
  Counted::live = 0;
  {
    Probe p;
    p.addParameter(0, Counted(1));
    p.addParameter(0x10000, Counted(2));
    // The temporaries passed in are gone at the end of their statements, so the count covers the
    // stored copies alone.
    EXPECT_EQ(Counted::live, 2);
    p.addParameter(0, Counted(3));  // replaces and deletes the old parameter
    EXPECT_EQ(Counted::live, 2);
    p.init();
    EXPECT_EQ(p.getParameter<Counted>(0).value, 3);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(ParameterContainer, CopyReadsParametersAndRunsInit) {
  Probe src;
  src.addParameter(0, 4);
  src.addParameter(0x10000, 0.5);
  src.init();
  Probe copy(src);
  EXPECT_EQ(copy.inits, 1);
  EXPECT_EQ(copy.getParameter<int>(0), 4);
  EXPECT_EQ(copy.getParameter<double>(0x10000), 0.5);

  src.setParameter(0, 5);
  // The pending offline change makes the first read in the copy constructor abort, so a
  // half-configured object cannot be copied.
  EXPECT_DEATH(Probe{src}, kNoInit);
}

TEST(ParameterContainerDeath, UnregisteredIdOrWrongTypeAbortsNamingTheId) {
  Probe p;
  p.addParameter<int>(2, 1);
  p.addParameter<int>(0x10002, 1);
  p.init();
  // Beyond the table's end, a null slot below a registered one, and a mistyped access,
  // for both families and both operations.
  EXPECT_DEATH(p.getParameter<int>(7), "getParameter\\(\\): parameter id 0x7 is not registered");
  // Id 1 lies inside the offline table, since id 2 made it three slots long, but its slot is null;
  // the message is the same as for an id past the end.
  EXPECT_DEATH(p.getParameter<int>(1), "getParameter\\(\\): parameter id 0x1 is not registered");
  EXPECT_DEATH(p.getParameter<int>(0x10009), "getParameter\\(\\): parameter id 0x10009 is not registered");
  EXPECT_DEATH(p.getParameter<int>(0x10000), "getParameter\\(\\): parameter id 0x10000 is not registered");
  EXPECT_DEATH(p.setParameter<int>(9, 1), "setParameter\\(\\): parameter id 0x9 is not registered");
  EXPECT_DEATH(p.setParameter<int>(0x10001, 1), "setParameter\\(\\): parameter id 0x10001 is not registered");
  EXPECT_DEATH(p.getParameter<double>(2), "getParameter\\(\\): parameter id 0x2 is registered with another value type");
  EXPECT_DEATH(p.getParameter<unsigned int>(0x10002),
               "getParameter\\(\\): parameter id 0x10002 is registered with another value type");
  EXPECT_DEATH(p.setParameter<double>(2, 1.0),
               "setParameter\\(\\): parameter id 0x2 is registered with another value type");
  EXPECT_DEATH(p.setParameter(0x10002, 1.0),
               "setParameter\\(\\): parameter id 0x10002 is registered with another value type");
}

}  // namespace
