// telnetd's filter of the client's stream. Data bytes pass, except that
// after a carriage return a newline or NUL is dropped (clients send CR LF
// or CR NUL for Return; the terminal gets CR alone) and NUL, a no-op of
// the network terminal, is dropped. IAC IAC is a data byte 255; option
// replies (three bytes) and other commands (two) are dropped; a window
// size subnegotiation sets the terminal's size when its IAC SE arrives.
#include "telnet_filter.h"
#include <string.h>

namespace {

enum : unsigned char {
	ST_DATA,
	ST_IAC,    // after IAC
	ST_OPTION, // after IAC WILL, WONT, DO or DONT
	ST_SB,     // inside a subnegotiation
	ST_SB_IAC, // IAC inside a subnegotiation
};

} // namespace

void telnet_filter_init(telnet_filter *f, void (*window_size)(void *, unsigned, unsigned), void *ctx)
{
	memset(f, 0, sizeof(*f));
	f->window_size = window_size;
	f->ctx = ctx;
}

static void end_subnegotiation(telnet_filter *f)
{
	if (f->sb_len >= 5 && f->sb[0] == TELOPT_NAWS && f->window_size)
		f->window_size(f->ctx, f->sb[1] << 8 | f->sb[2], f->sb[3] << 8 | f->sb[4]);
	f->state = ST_DATA;
}

unsigned telnet_filter_run(telnet_filter *f, const unsigned char *in, unsigned n, unsigned char *out)
{
	unsigned k = 0;
	for (unsigned i = 0; i < n; i++) {
		unsigned char c = in[i];
		switch (f->state) {
		case ST_DATA:
			if (c == TELNET_IAC) {
				f->state = ST_IAC;
			} else if (c == '\0' || (c == '\n' && f->after_cr)) {
				f->after_cr = 0;
			} else {
				out[k++] = c;
				f->after_cr = c == '\r';
			}
			break;
		case ST_IAC:
		iac:
			if (c == TELNET_IAC) {
				out[k++] = c;
				f->after_cr = 0;
				f->state = ST_DATA;
			} else if (c >= TELNET_WILL) {
				f->state = ST_OPTION;
			} else if (c == TELNET_SB) {
				f->sb_len = 0;
				f->state = ST_SB;
			} else {
				f->state = ST_DATA;
			}
			break;
		case ST_OPTION:
			f->state = ST_DATA;
			break;
		case ST_SB:
			if (c == TELNET_IAC)
				f->state = ST_SB_IAC;
			else if (f->sb_len < sizeof(f->sb))
				f->sb[f->sb_len++] = c;
			break;
		case ST_SB_IAC:
			if (c == TELNET_IAC) {
				if (f->sb_len < sizeof(f->sb))
					f->sb[f->sb_len++] = c;
				f->state = ST_SB;
			} else if (c == TELNET_SE) {
				end_subnegotiation(f);
			} else {
				// a command inside: the subnegotiation was cut short
				end_subnegotiation(f);
				goto iac;
			}
			break;
		}
	}
	return k;
}
