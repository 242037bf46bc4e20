// For the unit tests that call the library directly.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "libtc.h"

namespace tc_run {

// main() of the binary points tc_errno at errno and names the applet;
// tests in one program change applet_name, so each test sets both.
struct LibTest : ::testing::Test {
	void SetUp() override
	{
		tc_errno = &errno;
		applet_name = "lib";
	}
};

// A literal as an anchored regular expression, for EXPECT_EXIT.
inline std::string exact(const std::string &text)
{
	std::string re = "^";
	for (char c : text) {
		if (strchr("\\^$.|?*+()[]{}", c))
			re += '\\';
		re += c;
	}
	return re + "$";
}

inline std::string sys(int err) { return strerror(err); }

} // namespace tc_run
