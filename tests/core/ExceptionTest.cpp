/*
 * Checks what the exception classes of the libraries print on stderr when they are made, and how
 * they hold their message. One helper runs the same checks for each class and takes the expected
 * echo as its argument, empty for the silent class. The other tests follow an exception through a
 * throw, a catch by the base class and a copy.
 */
#include "zorvek/core/util/Exception.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/tracker/TrackerException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

template <class E>
void expectEchoAndMessage(const std::string& expectedEcho) {
  // The capture has to start before the exception is made, because the echo is printed during
  // construction.
  CaptureStderr();
  const E e("abc");
  EXPECT_EQ(GetCapturedStderr(), expectedEcho);
  EXPECT_STREQ(e.what(), "abc");
  EXPECT_EQ(e.whatString(), "abc");
  // The same address twice shows that whatString() refers to a stored string and not to a
  // temporary. The next line compares pointers, not text: what() points into that same string.
  EXPECT_EQ(&e.whatString(), &e.whatString());
  EXPECT_EQ(e.what(), e.whatString().c_str());
}

TEST(Exception, EchoingLibrariesPrintTheMessageOnConstruction) {
  expectEchoAndMessage<zorvek::core::Exception>("Exception Msg: abc\n");
  expectEchoAndMessage<zorvek::modalities::ModalitiesException>("Exception Msg: abc\n");
  expectEchoAndMessage<zorvek::modelprojection::ModelProjectionException>("Exception Msg: abc\n");
  expectEchoAndMessage<zorvek::detector::DetectorException>("Exception Msg: abc\n");
}

TEST(Exception, TrackerExceptionIsSilent) {
  expectEchoAndMessage<zorvek::tracker::TrackerException>("");
}

TEST(Exception, EchoesOnceWhenThrownAndCaughtThroughTheBase) {
  CaptureStderr();
  try {
    throw zorvek::detector::DetectorException("ERROR: no targets");
  } catch (const zorvek::core::Exception& e) {
    EXPECT_STREQ(e.what(), "ERROR: no targets");
    EXPECT_EQ(e.whatString(), "ERROR: no targets");
  }
  // A single line is expected: catching by reference to the base makes no second object that could
  // echo again.
  EXPECT_EQ(GetCapturedStderr(), "Exception Msg: ERROR: no targets\n");

  try {
    throw zorvek::tracker::TrackerException("ERROR: lost");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ERROR: lost");
  }
}

TEST(Exception, CopiesKeepTheirOwnMessage) {
  CaptureStderr();
  const std::string* original = nullptr;
  std::string copied;
  {
    zorvek::modalities::ModalitiesException e("ERROR: abc");
    original = &e.whatString();
    zorvek::modalities::ModalitiesException c(e);
    EXPECT_NE(&c.whatString(), original);
    // The text is taken while c is alive, since what() points into the exception and both objects
    // end with this block.
    copied = c.what();
  }
  // Ends the capture and drops its text; the number of echoes from copying is not checked here.
  GetCapturedStderr();
  EXPECT_EQ(copied, "ERROR: abc");
}

}  // namespace
