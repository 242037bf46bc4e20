// gzip decompression: the member header (RFC 1952) and the deflate decoder
// (RFC 1951), with the trailer's CRC-32 and length check.
//
// The decoder pulls its input from a descriptor (or a buffer in memory)
// through a 64-bit bit buffer and pushes its output to a descriptor. Output
// goes into one buffer that also serves as the 32 KiB history: when it is
// nearly full, everything new is written out and the last 32 KiB slide to
// its front. Huffman codes are decoded with a two-level table: one lookup
// of the first LITLEN_BITS (DIST_BITS) bits resolves most symbols, longer
// codes take one more lookup in a sub-table.
//
// Every index taken from the input is bounded by construction or checked;
// input that ends early feeds zero bits for a while and then ends with
// "unexpected end of file", so no input can loop for ever.
#include "libtc.h"

enum {
	IN_SIZE = 64 * 1024,
	IN_RESERVE = 8,           // bytes kept before the buffer for pushing back
	WSIZE = 32768,            // deflate history
	OUT_LIMIT = 256 * 1024,   // flush once this much is in the output buffer
	OUT_SLACK = 258 + 16,     // one symbol may write past the limit
	LITLEN_BITS = 11,
	DIST_BITS = 8,
	PRECODE_BITS = 7,
	// upper bounds of the main table plus all sub-tables for these root
	// sizes and at most 288 (32, 19) symbols of at most 15 (7) bits
	LITLEN_ENOUGH = 2342,
	DIST_ENOUGH = 402,
	PRECODE_ENOUGH = 128,
	MAX_OVERRUN = 16,         // zero bytes fed past the end before giving up
};

// A table entry: bits 0-4 the bits this entry consumes, bits 5-7 the kind,
// bits 8-12 the extra bits of a length or distance (the index width of a
// sub-table), bits 16-31 the value (literal, base, or sub-table offset).
enum : uint32_t {
	K_BASE = 0 << 5,
	K_LITERAL = 1 << 5,
	K_END = 2 << 5,
	K_SUB = 3 << 5,
	K_INVALID = 4 << 5,
	K_MASK = 7 << 5,
};

static constexpr uint32_t entry(uint32_t kind, uint32_t extra, uint32_t value)
{
	return kind | extra << 8 | value << 16;
}

// Per symbol, the entry without its length: literals, end of block, then
// the 29 length codes; 286 and 287 are invalid.
struct symbol_tables {
	uint32_t litlen[288];
	uint32_t dist[32];
	uint32_t precode[19];
};

static constexpr symbol_tables make_symbol_tables()
{
	constexpr uint16_t len_base[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
		35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
	constexpr uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
		3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
	constexpr uint16_t dist_base[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
		193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
	constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
		7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
	symbol_tables t{};
	for (int i = 0; i < 256; i++)
		t.litlen[i] = entry(K_LITERAL, 0, i);
	t.litlen[256] = entry(K_END, 0, 0);
	for (int i = 0; i < 29; i++)
		t.litlen[257 + i] = entry(K_BASE, len_extra[i], len_base[i]);
	t.litlen[286] = t.litlen[287] = entry(K_INVALID, 0, 0);
	for (int i = 0; i < 30; i++)
		t.dist[i] = entry(K_BASE, dist_extra[i], dist_base[i]);
	t.dist[30] = t.dist[31] = entry(K_INVALID, 0, 0);
	for (int i = 0; i < 19; i++)
		t.precode[i] = entry(K_BASE, 0, i);
	return t;
}

static constexpr symbol_tables symbols = make_symbol_tables();

// The order in which the code length code lengths are sent.
static constexpr uint8_t precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3,
	13, 2, 14, 1, 15};

struct inflate_state {
	// input: in_buf[in_pos, in_end) not yet taken; for a descriptor the
	// IN_RESERVE bytes before in_buf hold the end of the previous fill
	const unsigned char *in_buf;
	size_t in_pos, in_end;
	int in_fd;
	unsigned overrun;  // zero bytes fed past the end of the input
	uint64_t bit_buf;  // bits at and above bit_count are 0 or the next input bits
	unsigned bit_count;
	// output: out[0, out_pos) is history, out[out_flushed, out_pos) not yet written
	int out_fd;
	int write_failed;
	size_t out_pos, out_flushed;
	uint32_t run_crc, out_total;
	unsigned char *out;
	unsigned char *in_storage;
	int fixed_tables;  // the tables hold the fixed codes
	uint32_t crc_table[16][256];
	uint32_t litlen[LITLEN_ENOUGH];
	uint32_t dist[DIST_ENOUGH];
};

// ---------------------------------------------------------------------------
// CRC-32, sixteen bytes per step

static uint32_t load32le(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void gzip_crc_init(uint32_t t[16][256])
{
	crc32_filltable(t[0], 0);
	for (int i = 0; i < 256; i++)
		for (int k = 1; k < 16; k++)
			t[k][i] = t[k - 1][i] >> 8 ^ t[0][t[k - 1][i] & 0xff];
}

// Sixteen bytes per step: the CRC is a quarter of the work otherwise.
uint32_t gzip_crc_update(const uint32_t t[16][256], uint32_t crc, const unsigned char *p, size_t n)
{
	for (; n >= 16; p += 16, n -= 16) {
		uint32_t a = load32le(p) ^ crc, b = load32le(p + 4), c = load32le(p + 8),
			 d = load32le(p + 12);
		crc = t[15][a & 0xff] ^ t[14][a >> 8 & 0xff] ^ t[13][a >> 16 & 0xff] ^ t[12][a >> 24] ^
		      t[11][b & 0xff] ^ t[10][b >> 8 & 0xff] ^ t[9][b >> 16 & 0xff] ^ t[8][b >> 24] ^
		      t[7][c & 0xff] ^ t[6][c >> 8 & 0xff] ^ t[5][c >> 16 & 0xff] ^ t[4][c >> 24] ^
		      t[3][d & 0xff] ^ t[2][d >> 8 & 0xff] ^ t[1][d >> 16 & 0xff] ^ t[0][d >> 24];
	}
	while (n--)
		crc = t[0][(crc ^ *p++) & 0xff] ^ crc >> 8;
	return crc;
}

// ---------------------------------------------------------------------------
// Input

// Refills in_buf from the descriptor, keeping the last bytes before it;
// false at the end of input (a read error counts as the end: the stream is
// then short, and says so).
static bool fill_input(inflate_state *s)
{
	if (s->in_fd < 0)
		return false;
	unsigned char *buf = s->in_storage + IN_RESERVE;
	memmove(s->in_storage, s->in_buf + s->in_end - IN_RESERVE, IN_RESERVE);
	ssize_t n = safe_read(s->in_fd, buf, IN_SIZE);
	if (n <= 0)
		return false;
	s->in_buf = buf;
	s->in_pos = 0;
	s->in_end = n;
	return true;
}

static void flush_output(inflate_state *s);

// Before a fatal error, what was decoded is written out, as gzip does: the
// members of an archive cut short stay extracted up to the damage.
static void unexpected_eof(inflate_state *s)
{
	flush_output(s);
	tc_error_msg_and_die("unexpected end of file");
}

// At least 56 bits in the bit buffer.
static inline void refill(inflate_state *s)
{
	if (s->in_end - s->in_pos >= 8) {
		const unsigned char *p = s->in_buf + s->in_pos;
		uint64_t w = load32le(p) | (uint64_t)load32le(p + 4) << 32;
		s->bit_buf |= w << s->bit_count;
		s->in_pos += (63 - s->bit_count) >> 3;
		s->bit_count |= 56;
		return;
	}
	// at most 63 bits, so that the shift above stays defined
	while (s->bit_count < 56) {
		if (s->in_pos == s->in_end && !fill_input(s)) {
			if (++s->overrun > MAX_OVERRUN)
				unexpected_eof(s);
		} else {
			s->bit_buf |= (uint64_t)s->in_buf[s->in_pos++] << s->bit_count;
		}
		s->bit_count += 8;
	}
}

static inline unsigned peek(inflate_state *s, unsigned n)
{
	return s->bit_buf & ((1u << n) - 1);
}

static inline void drop(inflate_state *s, unsigned n)
{
	s->bit_buf >>= n;
	s->bit_count -= n;
}

static inline unsigned take(inflate_state *s, unsigned n)
{
	unsigned v = peek(s, n);
	drop(s, n);
	return v;
}

// Goes to the next byte boundary and gives the whole bytes still in the bit
// buffer back to the input, so that bytes can be taken directly. Zero bytes
// fed past the end cannot be given back: they mean the stream was short.
static void align_input(inflate_state *s)
{
	drop(s, s->bit_count & 7);
	unsigned back = s->bit_count >> 3;
	unsigned fake = back < s->overrun ? back : s->overrun;
	s->overrun -= fake;
	if (s->overrun)
		unexpected_eof(s);
	// The bytes given back may lie in the reserve before in_buf.
	size_t real = back - fake;
	// (in the order that keeps every step a valid pointer and no wrap)
	s->in_buf = s->in_buf + s->in_pos - real;
	s->in_end = s->in_end - s->in_pos + real;
	s->in_pos = 0;
	s->bit_buf = 0;
	s->bit_count = 0;
}

// One byte after align_input.
static unsigned next_byte(inflate_state *s)
{
	if (s->in_pos == s->in_end && !fill_input(s))
		unexpected_eof(s);
	return s->in_buf[s->in_pos++];
}

// ---------------------------------------------------------------------------
// Output

static void flush_output(inflate_state *s)
{
	size_t n = s->out_pos - s->out_flushed;
	const unsigned char *p = s->out + s->out_flushed;
	s->run_crc = gzip_crc_update(s->crc_table, s->run_crc, p, n);
	s->out_total += n;
	s->out_flushed = s->out_pos;
	if (s->out_fd >= 0 && !s->write_failed && full_write(s->out_fd, p, n) != (ssize_t)n) {
		tc_perror_msg("write");
		s->write_failed = 1;
	}
}

// Room for one more symbol; slides the history when the buffer is full.
static inline void make_room(inflate_state *s)
{
	if (s->out_pos < OUT_LIMIT)
		return;
	flush_output(s);
	memmove(s->out, s->out + s->out_pos - WSIZE, WSIZE);
	s->out_pos = s->out_flushed = WSIZE;
}

// ---------------------------------------------------------------------------
// Huffman tables

// Builds a decoding table for the code lengths; templates gives each
// symbol's entry without its length. Returns 0 for a usable code, 1 for an
// incomplete one, 2 for an over-subscribed one. A code with no symbols at
// all, or only one symbol of length 1, is usable (its unused codes decode
// as K_INVALID): deflate allows it for distances.
static int build_table(const uint8_t *lens, unsigned n, const uint32_t *templates,
		       uint32_t *table, unsigned root, unsigned capacity)
{
	uint16_t count[16] = {}, offs[16], sorted[288];
	for (unsigned i = 0; i < n; i++)
		count[lens[i]]++;
	count[0] = 0;
	int left = 1;
	unsigned max_len = 0;
	for (unsigned len = 1; len <= 15; len++) {
		left = (left << 1) - count[len];
		if (left < 0)
			return 2;
		if (count[len])
			max_len = len;
	}
	if (left > 0 && !(max_len <= 1 && count[1] <= 1))
		return 1;
	offs[1] = 0;
	for (unsigned len = 1; len < 15; len++)
		offs[len + 1] = offs[len] + count[len];
	for (unsigned i = 0; i < n; i++)
		if (lens[i])
			sorted[offs[lens[i]]++] = i;

	unsigned size = 1u << root;
	for (unsigned i = 0; i < size; i++)
		table[i] = entry(K_INVALID, 0, 0) | 1;
	// Walk the codes in canonical order, tracking the code bit-reversed
	// (deflate sends codes most significant bit first, the bit buffer
	// takes bits from the low end).
	unsigned code = 0, sub_start = 0, sub_bits = 0, sub_prefix = ~0u, next = size;
	unsigned k = 0;
	for (unsigned len = 1; len <= max_len; len++) {
		for (unsigned c = 0; c < count[len]; c++, k++) {
			uint32_t e = templates[sorted[k]];
			unsigned rev = 0;
			for (unsigned b = 0; b < len; b++)
				rev |= (code >> b & 1) << (len - 1 - b);
			if (len <= root) {
				for (unsigned i = rev; i < size; i += 1u << len)
					table[i] = e | len;
			} else {
				unsigned prefix = rev & (size - 1);
				if (prefix != sub_prefix) {
					// A new sub-table, as wide as the codes that share
					// this prefix need.
					sub_bits = len - root;
					int room = 1 << sub_bits;
					for (unsigned l = len; l < max_len; l++) {
						room -= count[l] - (l == len ? c : 0);
						if (room <= 0)
							break;
						sub_bits++;
						room <<= 1;
					}
					sub_start = next;
					next += 1u << sub_bits;
					if (next > capacity)
						return 2;
					for (unsigned i = sub_start; i < next; i++)
						table[i] = entry(K_INVALID, 0, 0) | 1;
					table[prefix] = entry(K_SUB, sub_bits, sub_start) | root;
					sub_prefix = prefix;
				}
				unsigned sublen = len - root;
				for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << sublen)
					table[sub_start + i] = e | sublen;
			}
			code++;
		}
		code <<= 1;
	}
	return 0;
}

// Decodes one symbol; needs up to 15 bits in the bit buffer.
static inline uint32_t decode(inflate_state *s, const uint32_t *table, unsigned root)
{
	uint32_t e = table[peek(s, root)];
	if ((e & K_MASK) == K_SUB) {
		drop(s, root);
		e = table[(e >> 16) + peek(s, e >> 8 & 31)];
	}
	drop(s, e & 31);
	return e;
}

static void fixed_tables(inflate_state *s)
{
	if (s->fixed_tables)
		return;
	uint8_t lens[288];
	memset(lens, 8, 144);
	memset(lens + 144, 9, 112);
	memset(lens + 256, 7, 24);
	memset(lens + 280, 8, 8);
	build_table(lens, 288, symbols.litlen, s->litlen, LITLEN_BITS, LITLEN_ENOUGH);
	memset(lens, 5, 32);
	build_table(lens, 32, symbols.dist, s->dist, DIST_BITS, DIST_ENOUGH);
	s->fixed_tables = 1;
}

static void block_error(inflate_state *s, int code)
{
	flush_output(s);
	tc_error_msg_and_die("inflate error %d", code);
}

static void dynamic_tables(inflate_state *s)
{
	uint8_t lens[286 + 30 + 8];
	uint32_t precode[PRECODE_ENOUGH];
	refill(s);
	unsigned nlit = take(s, 5) + 257, ndist = take(s, 5) + 1, nlen = take(s, 4) + 4;
	if (nlit > 286 || ndist > 30)
		block_error(s, 1);
	uint8_t plens[19] = {};
	for (unsigned i = 0; i < nlen; i++) {
		refill(s);
		plens[precode_order[i]] = take(s, 3);
	}
	int r = build_table(plens, 19, symbols.precode, precode, PRECODE_BITS, PRECODE_ENOUGH);
	if (r)
		block_error(s, r);
	// Literal/length and distance lengths are one sequence: a repeat may
	// run from one into the other.
	unsigned total = nlit + ndist;
	for (unsigned i = 0; i < total;) {
		refill(s);
		uint32_t e = decode(s, precode, PRECODE_BITS);
		if ((e & K_MASK) == K_INVALID)
			block_error(s, 1);
		unsigned sym = e >> 16;
		unsigned rep, val;
		if (sym < 16) {
			lens[i++] = sym;
			continue;
		} else if (sym == 16) {
			if (!i)
				block_error(s, 1);
			val = lens[i - 1];
			rep = 3 + take(s, 2);
		} else if (sym == 17) {
			val = 0;
			rep = 3 + take(s, 3);
		} else {
			val = 0;
			rep = 11 + take(s, 7);
		}
		if (i + rep > total)
			block_error(s, 1);
		memset(lens + i, val, rep);
		i += rep;
	}
	s->fixed_tables = 0;
	// A block must be able to end.
	if (!lens[256])
		block_error(s, 2);
	r = build_table(lens, nlit, symbols.litlen, s->litlen, LITLEN_BITS, LITLEN_ENOUGH);
	if (r == 1) {
		flush_output(s);
		tc_error_msg_and_die("incomplete literal tree");
	}
	if (r)
		block_error(s, r);
	r = build_table(lens + nlit, ndist, symbols.dist, s->dist, DIST_BITS, DIST_ENOUGH);
	if (r == 1) {
		flush_output(s);
		tc_error_msg_and_die("incomplete distance tree");
	}
	if (r)
		block_error(s, r);
}

// ---------------------------------------------------------------------------
// Blocks

static void copy_match(unsigned char *dst, size_t dist, unsigned len)
{
	const unsigned char *src = dst - dist;
	if (dist >= 8) {
		// 8 bytes at a time: each piece reads bytes written before it;
		// what goes past the end lands in the slack. Most matches are
		// short: the first 32 bytes are copied without a test.
		unsigned char *end = dst + len;
		memcpy(dst, src, 8);
		memcpy(dst + 8, src + 8, 8);
		memcpy(dst + 16, src + 16, 8);
		memcpy(dst + 24, src + 24, 8);
		dst += 32;
		src += 32;
		while (dst < end) {
			memcpy(dst, src, 8);
			dst += 8;
			src += 8;
		}
	} else if (dist == 1) {
		memset(dst, *src, len);
	} else {
		while (len--)
			*dst++ = *src++;
	}
}

static void huffman_block(inflate_state *s)
{
	// The hot state lives in locals: stores into the output could alias
	// the state's fields and would force reloads on every byte.
	const uint32_t *litlen = s->litlen, *dist = s->dist;
	uint64_t bb = s->bit_buf;
	unsigned bc = s->bit_count;
	const unsigned char *in = s->in_buf;
	size_t ip = s->in_pos, ie = s->in_end;
	unsigned char *out = s->out;
	size_t op = s->out_pos;
	auto save = [&] {
		s->bit_buf = bb;
		s->bit_count = bc;
		s->in_pos = ip;
		s->out_pos = op;
	};
	auto load = [&] {
		bb = s->bit_buf;
		bc = s->bit_count;
		in = s->in_buf;
		ip = s->in_pos;
		ie = s->in_end;
		op = s->out_pos;
	};
	auto fill = [&] {
		if (ie - ip >= 8) {
			const unsigned char *p = in + ip;
			uint64_t w = load32le(p) | (uint64_t)load32le(p + 4) << 32;
			bb |= w << bc;
			ip += (63 - bc) >> 3;
			bc |= 56;
		} else {
			save();
			refill(s);
			load();
		}
	};
	auto get = [&](const uint32_t *table, unsigned root) {
		uint32_t e = table[bb & ((1u << root) - 1)];
		if ((e & K_MASK) == K_SUB) {
			bb >>= root;
			bc -= root;
			e = table[(e >> 16) + (bb & ((1u << (e >> 8 & 31)) - 1))];
		}
		bb >>= e & 31;
		bc -= e & 31;
		return e;
	};
	auto bits = [&](unsigned n) {
		unsigned v = bb & ((1u << n) - 1);
		bb >>= n;
		bc -= n;
		return v;
	};
	auto codes_error2 = [&] {
		save();
		flush_output(s);
		tc_error_msg_and_die("inflate_codes error 2");
	};
	for (;;) {
		if (op >= OUT_LIMIT) {
			save();
			make_room(s);
			load();
		}
		fill();
		uint32_t e = get(litlen, LITLEN_BITS);
		unsigned kind = e & K_MASK;
		if (kind == K_LITERAL) {
			out[op++] = e >> 16;
			// 41 bits are left after one code of at most 15: two
			// more literals fit without a refill.
			e = get(litlen, LITLEN_BITS);
			kind = e & K_MASK;
			if (kind == K_LITERAL) {
				out[op++] = e >> 16;
				e = get(litlen, LITLEN_BITS);
				kind = e & K_MASK;
				if (kind == K_LITERAL) {
					out[op++] = e >> 16;
					continue;
				}
			}
			if (kind == K_BASE)
				fill();
		}
		if (kind != K_BASE) {
			if (kind == K_END)
				break;
			save();
			flush_output(s);
			tc_error_msg_and_die("inflate_codes error 1");
		}
		unsigned len = (e >> 16) + bits(e >> 8 & 31);
		e = get(dist, DIST_BITS);
		if ((e & K_MASK) != K_BASE)
			codes_error2();
		size_t d = (e >> 16) + bits(e >> 8 & 31);
		// Only bytes this member produced may be copied.
		if (d > op)
			codes_error2();
		copy_match(out + op, d, len);
		op += len;
	}
	save();
}

static void stored_block(inflate_state *s)
{
	align_input(s);
	unsigned len = next_byte(s);
	len |= next_byte(s) << 8;
	unsigned nlen = next_byte(s);
	nlen |= next_byte(s) << 8;
	if (len != (~nlen & 0xffff))
		block_error(s, 1);
	while (len) {
		make_room(s);
		if (s->in_pos == s->in_end && !fill_input(s))
			unexpected_eof(s);
		size_t n = s->in_end - s->in_pos;
		size_t room = OUT_LIMIT + OUT_SLACK - s->out_pos;
		if (n > len)
			n = len;
		if (n > room)
			n = room;
		memcpy(s->out + s->out_pos, s->in_buf + s->in_pos, n);
		s->out_pos += n;
		s->in_pos += n;
		len -= n;
	}
}

// One deflate stream into the output; the input is left at the byte after it.
static void inflate_stream(inflate_state *s)
{
	for (;;) {
		refill(s);
		unsigned last = take(s, 1);
		unsigned type = take(s, 2);
		if (type == 0) {
			stored_block(s);
		} else if (type == 1) {
			fixed_tables(s);
			huffman_block(s);
		} else if (type == 2) {
			dynamic_tables(s);
			huffman_block(s);
		} else {
			flush_output(s);
			tc_error_msg_and_die("bad block type %d", (int)type);
		}
		if (last)
			break;
	}
	align_input(s);
	flush_output(s);
}

// ---------------------------------------------------------------------------
// gzip members

enum {
	GZ_FHCRC = 0x02,
	GZ_FEXTRA = 0x04,
	GZ_FNAME = 0x08,
	GZ_FCOMMENT = 0x10,
};

// The header after the magic, byte by byte from get(ctx).
template <typename Get>
static void read_gzip_header(Get get)
{
	unsigned char h[8];
	for (auto &c : h)
		c = get();
	if (h[0] != 8)
		tc_error_msg_and_die("unknown compression method %d", h[0]);
	if (h[1] & GZ_FEXTRA) {
		unsigned n = get();
		n |= get() << 8;
		while (n--)
			get();
	}
	if (h[1] & GZ_FNAME)
		while (get())
			;
	if (h[1] & GZ_FCOMMENT)
		while (get())
			;
	if (h[1] & GZ_FHCRC) {
		get();
		get();
	}
}

void check_header_gzip_or_die(int fd)
{
	read_gzip_header([fd] { return xread_char(fd); });
}

static inflate_state *new_state(int in_fd, int out_fd)
{
	inflate_state *s = (inflate_state *)xzalloc(sizeof(*s));
	s->in_fd = in_fd;
	s->out_fd = out_fd;
	s->out = (unsigned char *)xmalloc(OUT_LIMIT + OUT_SLACK);
	gzip_crc_init(s->crc_table);
	return s;
}

static bool rest_is_zeros(inflate_state *s)
{
	do {
		for (; s->in_pos < s->in_end; s->in_pos++)
			if (s->in_buf[s->in_pos])
				return false;
	} while (fill_input(s));
	return true;
}

// Members until the input ends; the first member's header has been read.
// Bytes after a member that do not start another are ignored, and said
// (INFLATE_TRAILING_GARBAGE) unless they are zeros.
static int inflate_members(inflate_state *s)
{
	int result = 0;
	for (;;) {
		s->run_crc = 0xffffffff;
		s->out_total = 0;
		s->out_pos = s->out_flushed = 0;
		inflate_stream(s);
		unsigned char t[8];
		for (auto &c : t)
			c = next_byte(s);
		if (load32le(t) != ~s->run_crc) {
			tc_error_msg("crc error");
			result = -1;
			break;
		}
		if (load32le(t + 4) != s->out_total) {
			tc_error_msg("incorrect length");
			result = -1;
			break;
		}
		if (s->write_failed)
			break;
		if (s->in_pos == s->in_end && !fill_input(s))
			break;
		// Another member, or zero bytes (padding) to the end; anything
		// else is garbage after the data.
		if (s->in_buf[s->in_pos] != 0x1f) {
			if (!rest_is_zeros(s))
				result = INFLATE_TRAILING_GARBAGE;
			break;
		}
		s->in_pos++;
		if ((s->in_pos == s->in_end && !fill_input(s)) || s->in_buf[s->in_pos] != 0x8b) {
			result = INFLATE_TRAILING_GARBAGE;
			break;
		}
		s->in_pos++;
		read_gzip_header([s] { return next_byte(s); });
	}
	if (s->write_failed)
		result = -1;
	free(s->out);
	free(s->in_storage);
	free(s);
	return result;
}

int inflate_gunzip(int in_fd, int out_fd)
{
	inflate_state *s = new_state(in_fd, out_fd);
	s->in_storage = (unsigned char *)xzalloc(IN_RESERVE + IN_SIZE);
	s->in_buf = s->in_storage + IN_RESERVE;
	return inflate_members(s);
}

int inflate_gunzip_mem(const unsigned char *data, size_t len, int out_fd)
{
	inflate_state *s = new_state(-1, out_fd);
	s->in_buf = data;
	s->in_end = len;
	auto get = [s] { return next_byte(s); };
	if (get() != 0x1f || get() != 0x8b)
		tc_error_msg_and_die("invalid gzip magic");
	read_gzip_header(get);
	return inflate_members(s);
}
