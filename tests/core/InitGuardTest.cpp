/*
 * Tests a guard that makes calls throw until its owner is marked ready, with the exception type
 * chosen by the caller and the message built from the owner's and the operation's names.
 */
#include "zorvek/core/util/InitGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using zorvek::core::util::InitGuard;

// Returns an empty string when require() lets the call pass, so comparing with "" means that
// nothing was thrown.
std::string thrownMessage(const InitGuard& guard, const char* op) {
  try {
    guard.require<std::runtime_error>(op);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(InitGuard, ThrowsTheOwnersMessageUntilMarkedReadyAndAgainAfterInvalidate) {
  InitGuard guard("Widget");
  EXPECT_EQ(thrownMessage(guard, "draw"), "Widget::draw(): init() must run first");
  guard.markReady();
  EXPECT_EQ(thrownMessage(guard, "draw"), "");
  guard.invalidate();
  EXPECT_EQ(thrownMessage(guard, "resize"), "Widget::resize(): init() must run first");
}

TEST(InitGuard, ACopyStartsInvalidAndKeepsTheOwner) {
  InitGuard ready("Widget");
  ready.markReady();
  const InitGuard copied(ready);
  EXPECT_FALSE(copied.ready());
  InitGuard assigned("Other");
  assigned.markReady();
  // Assignment takes the owner's name but not the readiness: the target was ready before and ends
  // up not ready, while the source stays ready.
  assigned = ready;
  EXPECT_FALSE(assigned.ready());
  EXPECT_EQ(thrownMessage(assigned, "draw"), "Widget::draw(): init() must run first");
  EXPECT_TRUE(ready.ready());
}

TEST(InitGuard, AFixedMessageReplacesTheUsualOne) {
  InitGuard guard("Widget");
  try {
    guard.requireWithMessage<std::runtime_error>("System is down");
    ADD_FAILURE() << "no throw before markReady()";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "System is down");
  }
  guard.markReady();
  EXPECT_NO_THROW(guard.requireWithMessage<std::runtime_error>("System is down"));
}

}  // namespace
