/*
 * Runs the C11 lifecycle check and expects zero, meaning every step succeeded.
 */
#include <gtest/gtest.h>

extern "C" int qvn_c_caller_lifecycle(void);

TEST(PublicHeader, UsableFromAC11TranslationUnit) { EXPECT_EQ(qvn_c_caller_lifecycle(), 0); }
