// String, number-to-text, list and path helpers.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <vector>
#include "libtc.h"

namespace {

// The size counts one byte for a terminator that the caller adds: size 3 leaves room for "12", and
// sizes 1 and 0 for nothing. The result points just past the last digit.
TEST(Strings, UtoaToBufKeepsTheLeadingDigits)
{
	struct Case {
		unsigned value;
		unsigned size;
		const char *text;
	} const cases[] = {
		{12345, 3, "12"},
		{12345, 6, "12345"},
		{12345, 9, "12345"},
		{0, 5, "0"},
		{4294967295u, 11, "4294967295"},
		{7, 1, ""},
		{7, 0, ""},
	};
	for (const Case &c : cases) {
		char buf[16];
		// Makes a byte written past the digits visible, as the check on *end needs.
		memset(buf, '#', sizeof(buf));
		char *end = utoa_to_buf(c.value, buf, c.size);
		EXPECT_EQ(std::string(buf, end), c.text) << c.value << " size " << c.size;
		EXPECT_EQ(*end, '#') << "no terminator is written";
	}
}

// The sign uses up one place, so size 3 leaves "-1" of -123. At size 1 the sign is still written.
TEST(Strings, ItoaToBufCountsTheSign)
{
	char buf[16];
	EXPECT_EQ(std::string(buf, itoa_to_buf(-123, buf, 10)), "-123");
	EXPECT_EQ(std::string(buf, itoa_to_buf(-123, buf, 3)), "-1");
	EXPECT_EQ(std::string(buf, itoa_to_buf(-5, buf, 1)), "-");
	EXPECT_EQ(std::string(buf, itoa_to_buf(42, buf, 10)), "42");
}

TEST(Strings, ItoaCoversTheWholeIntRange)
{
	// The magnitude of INT_MIN does not fit in an int, so simply negating it would overflow.
	EXPECT_STREQ(itoa(INT_MIN), "-2147483648");
	EXPECT_STREQ(itoa(INT_MAX), "2147483647");
	EXPECT_STREQ(itoa(0), "0");
	EXPECT_STREQ(itoa(-1), "-1");
}

// Octal takes up to three digits while the value fits in a byte: "777" stops at 077, which is 63.
// Hex takes at most two digits after the x. Anything unknown yields the backslash itself and
// consumes nothing.
TEST(Strings, EscapeSequences)
{
	struct Case {
		const char *text; // what follows the backslash
		int value;
		int consumed;
	} const cases[] = {
		{"101", 'A', 3},
		{"x41z", 'A', 3},
		{"xz", '\\', 0},
		{"q", '\\', 0},
		{"777", 63, 2},
		{"400", 32, 2}, // 0400 would not fit in a byte
		{"1234", 0123, 3},
		{"0", 0, 1},
		{"8", '\\', 0},
		{"xFFF", 255, 3},
		{"xa", 10, 2},
		{"x4G", 4, 2},
		{"x", '\\', 0},
		{"", '\\', 0},
		{"a", '\a', 1},
		{"b", '\b', 1},
		{"f", '\f', 1},
		{"n", '\n', 1},
		{"r", '\r', 1},
		{"t", '\t', 1},
		{"v", '\v', 1},
		{"\\", '\\', 1},
		{"e", '\\', 0},
	};
	for (const Case &c : cases) {
		// A copy, because the call moves it; the distance from c.text is what was consumed.
		const char *p = c.text;
		unsigned char value = tc_process_escape_sequence(&p);
		EXPECT_EQ(value, c.value) << '"' << c.text << '"';
		EXPECT_EQ(p - c.text, c.consumed) << '"' << c.text << '"';
	}
}

TEST(Strings, SafeStrncpyAlwaysTerminates)
{
	char buf[8];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(safe_strncpy(buf, "hello", 3), buf);
	EXPECT_STREQ(buf, "he");
	// Size 3 covers "he" and its terminator, and the byte after that must stay untouched.
	EXPECT_EQ(buf[3], '#');
	safe_strncpy(buf, "hi", sizeof(buf));
	EXPECT_STREQ(buf, "hi");
	// With size 0 there is no room even for a terminator, so the buffer keeps "hi".
	safe_strncpy(buf, "zzz", 0);
	EXPECT_STREQ(buf, "hi");
}

TEST(Strings, SmallHelpers)
{
	const char *s = "dir/";
	EXPECT_EQ(last_char_is(s, '/'), s + 3);
	EXPECT_EQ(last_char_is("dir", '/'), nullptr);
	EXPECT_EQ(last_char_is("", '/'), nullptr);
	EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);

	EXPECT_STREQ(skip_whitespace(" \t\n\v x y"), "x y");
	EXPECT_STREQ(skip_whitespace(""), "");

	const char *const words[] = {"one", "two", "two", nullptr};
	// Of equal entries the first one wins, and only whole strings match, so "tw" is not found.
	EXPECT_EQ(index_in_str_array(words, "two"), 1);
	EXPECT_EQ(index_in_str_array(words, "one"), 0);
	EXPECT_EQ(index_in_str_array(words, "tw"), -1);
}

TEST(Lists, AddToFrontAndEnd)
{
	llist_node *list = nullptr;
	char a[] = "a", b[] = "b", c[] = "c";
	// The list is still empty here, so this call has to set the head itself.
	llist_add_to_end(&list, b);
	llist_add_to(&list, a);
	llist_add_to_end(&list, c);
	std::vector<std::string> seen;
	for (llist_node *n = list; n; n = n->next)
		seen.push_back((const char *)n->data);
	EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(list->data, (void *)a) << "the data is not copied";
}

TEST(Paths, ConcatPathFile)
{
	// Slashes leading the name are dropped, and one is added only where the directory does not end
	// in one; "a//" is not shortened. A null directory acts like an empty one.
	struct Case {
		const char *dir, *name, *path;
	} const cases[] = {
		{"dir/", "/x", "dir/x"},
		{"", "x", "/x"},
		{nullptr, "x", "/x"},
		{"a", "b", "a/b"},
		{"/", "///b", "/b"},
		{"a//", "b", "a//b"},
		{"a", "", "a/"},
	};
	for (const Case &c : cases) {
		char *p = concat_path_file(c.dir, c.name);
		EXPECT_STREQ(p, c.path) << (c.dir ? c.dir : "(null)") << " + " << c.name;
		// Each result is allocated on the heap and belongs to the caller.
		free(p);
	}
}

} // namespace
