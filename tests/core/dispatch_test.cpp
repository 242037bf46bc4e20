#include <gtest/gtest.h>
#include "runner.h"

using namespace tc_test;

TEST(Dispatch, UnknownNameIsRefused)
{
	Result r = run_applet("nosuchapplet");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "nosuchapplet: applet not found\n");
}
