// The client-to-terminal filter of telnetd: a byte-at-a-time machine that
// takes telnet commands out of the stream and keeps its place between
// calls, so that a command split across reads is handled as a whole.
#pragma once

enum : unsigned char {
	TELNET_SE = 240,
	TELNET_NOP = 241,
	TELNET_SB = 250,
	TELNET_WILL = 251,
	TELNET_WONT = 252,
	TELNET_DO = 253,
	TELNET_DONT = 254,
	TELNET_IAC = 255,
	TELOPT_ECHO = 1,
	TELOPT_SGA = 3,
	TELOPT_NAWS = 31,
	TELOPT_LFLOW = 33,
};

struct telnet_filter {
	unsigned char state;
	unsigned char after_cr;  // the last data byte kept was a carriage return
	unsigned char sb_len;
	unsigned char sb[8];     // the start of a subnegotiation, option first
	void (*window_size)(void *ctx, unsigned cols, unsigned rows);
	void *ctx;
};

void telnet_filter_init(telnet_filter *f, void (*window_size)(void *, unsigned, unsigned), void *ctx);
// Filters n bytes into out (which may be in itself: never more bytes come
// out than go in); returns how many were kept.
unsigned telnet_filter_run(telnet_filter *f, const unsigned char *in, unsigned n, unsigned char *out);
