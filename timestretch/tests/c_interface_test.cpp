/*
 * Runs the C caller's checks; a failure shows the failed check's number.
 */
#include <gtest/gtest.h>

extern "C" int timestretch_c_caller(void);

TEST(CInterface, UsableFromC) { EXPECT_EQ(timestretch_c_caller(), 0); }
