// main() of every test program. Death tests run in the "threadsafe" style: the child re-executes
// the program up to the death test instead of forking a process whose worker threads (OpenCV's
// parallel loops, Mesa) are gone, where a lock they held would never be released.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
