// gzip decompression: the member header (RFC 1952) and the deflate decoder
// (RFC 1951), with the trailer's CRC-32 and length check.
//
// The decoder is a stream its reader pulls from: read_gunzip hands out the
// next decoded bytes where they lie, in the one buffer that also serves as
// the 32 KiB history. Once everything decoded has been taken, the decoder
// runs again until the buffer is full or a member ends; a full buffer
// first slides its last 32 KiB to the front. A run stops only between two
// symbols, at a block header, inside a stored block or at a member's end,
// so there is little state to keep between runs.
//
// Input comes from a descriptor (or a buffer in memory) through a 64-bit
// bit buffer. Huffman codes are decoded with a two-level table: one lookup
// of the first LITLEN_BITS (DIST_BITS) bits resolves most symbols, longer
// codes take one more lookup in a sub-table. An entry of a length or a
// distance holds its base and how many bits the code and its extra bits
// take together, so the value and the bits to drop come from one entry.
//
// Every index taken from the input is bounded by construction or checked;
// input that ends early feeds zero bits for a while and then ends with
// "unexpected end of file", so no input can loop for ever. A damaged stream
// hands out what it decoded before the damage, then ends with its message.
#include "libtc.h"

// for the helpers of the decoding loop
#define INLINE __attribute__((always_inline))

enum {
	IN_SIZE = 64 * 1024,
	IN_RESERVE = 8,           // bytes kept before the buffer for pushing back
	WSIZE = 32768,            // deflate history
	OUT_LIMIT = 256 * 1024,   // a run stops once this much is in the buffer
	OUT_SLACK = 258 + 32,     // one symbol may write past the limit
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

// A table entry: bits 0-5 the bits it takes (the code, and for a length or
// distance its extra bits too; for a sub-table pointer the root bits),
// bits 8-11 the length of the code itself (its extra bits follow it; for a
// sub-table pointer the sub-table's index width), bits 12-15 the kind,
// bits 16-31 the value (literal, base, precode symbol or sub-table offset).
// Lengths, distances and precode symbols have no kind bits.
enum : uint32_t {
	E_END = 1 << 12,      // end of block; with E_SPECIAL
	E_SUB = 1 << 13,      // sub-table pointer; with E_SPECIAL
	E_SPECIAL = 1 << 14,  // alone: an invalid code
	E_LITERAL = 1 << 15,
};

static constexpr uint32_t entry(uint32_t kind, uint32_t extra, uint32_t value)
{
	return kind | extra | value << 16;
}

// Per symbol, the entry without the code's length: literals, end of block,
// then the 29 length codes; 286 and 287 are invalid.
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
		t.litlen[i] = entry(E_LITERAL, 0, i);
	t.litlen[256] = entry(E_SPECIAL | E_END, 0, 0);
	for (int i = 0; i < 29; i++)
		t.litlen[257 + i] = entry(0, len_extra[i], len_base[i]);
	t.litlen[286] = t.litlen[287] = entry(E_SPECIAL, 0, 0);
	for (int i = 0; i < 30; i++)
		t.dist[i] = entry(0, dist_extra[i], dist_base[i]);
	t.dist[30] = t.dist[31] = entry(E_SPECIAL, 0, 0);
	for (int i = 0; i < 19; i++)
		t.precode[i] = entry(0, 0, i);
	return t;
}

static constexpr symbol_tables symbols = make_symbol_tables();

// The order in which the code length code lengths are sent.
static constexpr uint8_t precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3,
	13, 2, 14, 1, 15};

// Where a stream stands between runs.
enum : uint8_t {
	AT_MAGIC,   // the first member's magic (a stream in memory)
	AT_HEADER,  // a member's header after its magic
	AT_BLOCK,   // a block header
	IN_STORED,  // stored_left bytes of a stored block to go
	IN_HUFFMAN, // between two symbols of a Huffman block
	AT_TRAILER, // the member's last block is done
	AT_END,     // no more members (result says how it ended)
	FAILED,     // damaged: error says why
};

// Errors: a message and its number.
enum {
	ERR_EOF = 1,
	ERR_INFLATE,     // "inflate error %d"
	ERR_CODES,       // "inflate_codes error %d"
	ERR_BLOCK_TYPE,
	ERR_INCOMPLETE_LITERALS,
	ERR_INCOMPLETE_DISTANCES,
	ERR_METHOD,
	ERR_MAGIC,
	ERR_CRC,
	ERR_LENGTH,
};

static constexpr int error(int what, int number = 0)
{
	return what | number << 8;
}

static const char *const error_messages[] = {
	"", "unexpected end of file", "inflate error %d", "inflate_codes error %d",
	"bad block type %d", "incomplete literal tree", "incomplete distance tree",
	"unknown compression method %d", "invalid gzip magic", "crc error", "incorrect length",
};

struct gunzip_state {
	// input: in_buf[in_pos, in_end) not yet taken; for a descriptor the
	// IN_RESERVE bytes before in_buf hold the end of the previous fill
	const unsigned char *in_buf;
	size_t in_pos, in_end;
	int in_fd;
	unsigned overrun;  // zero bytes fed past the end of the input
	uint64_t bit_buf;  // bits at and above bit_count are 0 or the next input bits
	unsigned bit_count;
	// output: out[0, out_pos) is the member's history (its last WSIZE
	// bytes at least), out[out_given, out_pos) not yet handed out
	unsigned char *out;
	size_t out_pos, out_given;
	uint32_t run_crc, out_total;
	unsigned char *in_storage;
	uint8_t step;
	uint8_t last_block;    // the block being decoded is the member's last
	uint8_t fixed_tables;  // the tables hold the fixed codes
	uint8_t said;          // the error's message has been given
	unsigned stored_left;
	int error;             // when FAILED
	int result;            // 0, INFLATE_TRAILING_GARBAGE, -1 or INFLATE_BROKEN
	uint32_t crc_table[16][256];
	uint32_t litlen[LITLEN_ENOUGH];
	uint32_t dist[DIST_ENOUGH];
};

// ---------------------------------------------------------------------------
// CRC-32, sixteen bytes per step (64 where the CPU can fold)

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

#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

// Where the CPU multiplies without carries (PCLMULQDQ), CRC-32 folds 64
// bytes per step. The CRC of a message is its polynomial times x^32 modulo
// P, so a 16-byte piece A followed by N bits may be replaced by a shorter
// one of the same residue: A's first half times x^(N+64) mod P and its
// second half times x^N mod P, added (xor) to what follows. Bytes and
// constants are bit-reflected here, as the CRC is; a product of reflected
// 64-bit values comes out one bit short of a reflected 128-bit one, so the
// constants are one power lower. The last 16 bytes that this leaves are
// reduced by the tables.
static constexpr uint64_t crc_power(unsigned n) // x^n mod P, reflected in 64 bits
{
	uint64_t r = 1;
	for (unsigned i = 0; i < n; i++)
		r = r << 1 ^ (r >> 31 & 1 ? 0x104c11db7 : 0);
	uint64_t reflected = 0;
	for (int i = 0; i < 32; i++)
		reflected |= (r >> i & 1) << (63 - i);
	return reflected;
}

static int crc_folds = -1; // the CPU can fold (1) or not (0); -1 until asked

__attribute__((target("pclmul"))) static inline __m128i fold(__m128i a, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul"))) static uint32_t crc_fold(const uint32_t t[16][256], uint32_t crc,
							    const unsigned char *p, size_t n)
{
	const __m128i k512 = _mm_set_epi64x(crc_power(512 - 1), crc_power(512 + 63));
	const __m128i k128 = _mm_set_epi64x(crc_power(128 - 1), crc_power(128 + 63));
	auto load = [](const unsigned char *q) { return _mm_loadu_si128((const __m128i *)q); };
	__m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc)), a1 = load(p + 16),
		a2 = load(p + 32), a3 = load(p + 48);
	for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
		a0 = _mm_xor_si128(fold(a0, k512), load(p));
		a1 = _mm_xor_si128(fold(a1, k512), load(p + 16));
		a2 = _mm_xor_si128(fold(a2, k512), load(p + 32));
		a3 = _mm_xor_si128(fold(a3, k512), load(p + 48));
	}
	a0 = _mm_xor_si128(fold(a0, k128), a1);
	a0 = _mm_xor_si128(fold(a0, k128), a2);
	a0 = _mm_xor_si128(fold(a0, k128), a3);
	for (; n >= 16; p += 16, n -= 16)
		a0 = _mm_xor_si128(fold(a0, k128), load(p));
	unsigned char rest[16];
	_mm_storeu_si128((__m128i *)rest, a0);
	return gzip_crc_update(t, gzip_crc_update(t, 0, rest, 16), p, n);
}

static bool cpu_folds()
{
	if (crc_folds < 0) {
		unsigned a, b, c, d;
		crc_folds = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL);
	}
	return crc_folds;
}
#endif

// Sixteen bytes per step: the CRC is a quarter of the work otherwise.
uint32_t gzip_crc_update(const uint32_t t[16][256], uint32_t crc, const unsigned char *p, size_t n)
{
#if defined(__x86_64__)
	if (n >= 256 && cpu_folds())
		return crc_fold(t, crc, p, n);
#endif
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
static bool fill_input(gunzip_state *s)
{
	if (s->in_fd < 0)
		return false;
	unsigned char *buf = s->in_storage + IN_RESERVE;
	memmove(s->in_storage, s->in_buf + s->in_end - IN_RESERVE, IN_RESERVE);
	ssize_t n = safe_read(s->in_fd, buf, IN_SIZE);
	// Even at the end, the reserve now holds the bytes before buf.
	s->in_buf = buf;
	s->in_pos = 0;
	s->in_end = n > 0 ? n : 0;
	return n > 0;
}

// At least 56 bits in the bit buffer; false once too many zero bytes have
// been fed past the end of the input.
static inline bool refill(gunzip_state *s)
{
	if (s->in_end - s->in_pos >= 8) {
		const unsigned char *p = s->in_buf + s->in_pos;
		uint64_t w = load32le(p) | (uint64_t)load32le(p + 4) << 32;
		s->bit_buf |= w << s->bit_count;
		s->in_pos += (63 - s->bit_count) >> 3;
		s->bit_count |= 56;
		return true;
	}
	// at most 63 bits, so that the shift above stays defined
	while (s->bit_count < 56) {
		if (s->in_pos == s->in_end && !fill_input(s)) {
			if (++s->overrun > MAX_OVERRUN)
				return false;
		} else {
			s->bit_buf |= (uint64_t)s->in_buf[s->in_pos++] << s->bit_count;
		}
		s->bit_count += 8;
	}
	return true;
}

static inline unsigned take(gunzip_state *s, unsigned n)
{
	unsigned v = s->bit_buf & ((1u << n) - 1);
	s->bit_buf >>= n;
	s->bit_count -= n;
	return v;
}

// Goes to the next byte boundary and gives the whole bytes still in the bit
// buffer back to the input, so that bytes can be taken directly. Zero bytes
// fed past the end cannot be given back: they mean the stream was short.
static bool align_input(gunzip_state *s)
{
	take(s, s->bit_count & 7);
	unsigned back = s->bit_count >> 3;
	unsigned fake = back < s->overrun ? back : s->overrun;
	s->overrun -= fake;
	if (s->overrun)
		return false;
	// The bytes given back may lie in the reserve before in_buf.
	size_t real = back - fake;
	// (in the order that keeps every step a valid pointer and no wrap)
	s->in_buf = s->in_buf + s->in_pos - real;
	s->in_end = s->in_end - s->in_pos + real;
	s->in_pos = 0;
	s->bit_buf = 0;
	s->bit_count = 0;
	return true;
}

// One byte after align_input, or -1 at the end of the input.
static int next_byte(gunzip_state *s)
{
	if (s->in_pos == s->in_end && !fill_input(s))
		return -1;
	return s->in_buf[s->in_pos++];
}

// ---------------------------------------------------------------------------
// Huffman tables

// Builds a decoding table for the code lengths; templates gives each
// symbol's entry without its length. Returns 0 for a usable code, 1 for an
// incomplete one, 2 for an over-subscribed one. A code with no symbols at
// all, or only one symbol of length 1, is usable (its unused codes decode
// as invalid): deflate allows it for distances.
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

	// Walk the codes in canonical order, keeping the code bit-reversed
	// (deflate sends codes most significant bit first, the bit buffer
	// takes bits from the low end): adding one carries from the top bit
	// down, and a longer code appends a zero, which reversed is a zero
	// at the top, so rev stays. A code no longer than the root belongs in
	// every slot whose low bits it is: the table is built as wide as the
	// codes so far and doubled (copied onto its upper half) before the
	// next length.
	unsigned size = 1u << root;
	unsigned rev = 0, sub_start = 0, sub_bits = 0, sub_prefix = ~0u, next = size;
	unsigned k = 0;
	auto advance = [&](unsigned len) {
		unsigned bit = 1u << (len - 1);
		while (rev & bit) {
			rev ^= bit;
			bit >>= 1;
		}
		rev |= bit;
	};
	table[0] = table[1] = E_SPECIAL;
	for (unsigned len = 1; len <= root; len++) {
		if (len > 1)
			memcpy(table + (1u << (len - 1)), table, sizeof(*table) << (len - 1));
		for (unsigned c = 0; c < count[len]; c++, k++) {
			table[rev] = templates[sorted[k]] + (len | len << 8);
			advance(len);
		}
	}
	for (unsigned len = root + 1; len <= max_len; len++) {
		for (unsigned c = 0; c < count[len]; c++, k++) {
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
					table[i] = E_SPECIAL;
				table[prefix] = entry(E_SPECIAL | E_SUB, root | sub_bits << 8, sub_start);
				sub_prefix = prefix;
			}
			unsigned sublen = len - root;
			uint32_t e = templates[sorted[k]] + (sublen | sublen << 8);
			for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << sublen)
				table[sub_start + i] = e;
			advance(len);
		}
	}
	return 0;
}

static void fixed_tables(gunzip_state *s)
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

static int dynamic_tables(gunzip_state *s)
{
	uint8_t lens[286 + 30 + 8];
	uint32_t precode[PRECODE_ENOUGH];
	if (!refill(s))
		return ERR_EOF;
	unsigned nlit = take(s, 5) + 257, ndist = take(s, 5) + 1, nlen = take(s, 4) + 4;
	if (nlit > 286 || ndist > 30)
		return error(ERR_INFLATE, 1);
	uint8_t plens[19] = {};
	for (unsigned i = 0; i < nlen; i++) {
		if (!refill(s))
			return ERR_EOF;
		plens[precode_order[i]] = take(s, 3);
	}
	int r = build_table(plens, 19, symbols.precode, precode, PRECODE_BITS, PRECODE_ENOUGH);
	if (r)
		return error(ERR_INFLATE, r);
	// Literal/length and distance lengths are one sequence: a repeat may
	// run from one into the other.
	unsigned total = nlit + ndist;
	for (unsigned i = 0; i < total;) {
		if (!refill(s))
			return ERR_EOF;
		uint32_t e = precode[s->bit_buf & ((1u << PRECODE_BITS) - 1)];
		if (e & E_SPECIAL)
			return error(ERR_INFLATE, 1);
		take(s, e & 63);
		unsigned sym = e >> 16;
		unsigned rep, val;
		if (sym < 16) {
			lens[i++] = sym;
			continue;
		} else if (sym == 16) {
			if (!i)
				return error(ERR_INFLATE, 1);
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
			return error(ERR_INFLATE, 1);
		memset(lens + i, val, rep);
		i += rep;
	}
	s->fixed_tables = 0;
	// A block must be able to end.
	if (!lens[256])
		return error(ERR_INFLATE, 2);
	r = build_table(lens, nlit, symbols.litlen, s->litlen, LITLEN_BITS, LITLEN_ENOUGH);
	if (r)
		return r == 1 ? ERR_INCOMPLETE_LITERALS : error(ERR_INFLATE, r);
	r = build_table(lens + nlit, ndist, symbols.dist, s->dist, DIST_BITS, DIST_ENOUGH);
	if (r)
		return r == 1 ? ERR_INCOMPLETE_DISTANCES : error(ERR_INFLATE, r);
	return 0;
}

// ---------------------------------------------------------------------------
// Blocks

static inline void copy8(unsigned char *dst, const unsigned char *src)
{
	memcpy(dst, src, 8);
}

// A match, 8 bytes at a time: each piece reads only bytes written before
// it, and what goes past the end lands in the slack.
static inline void copy_match(unsigned char *dst, size_t dist, unsigned len)
{
	const unsigned char *src = dst - dist;
	unsigned char *end = dst + len;
	if (dist >= 8) {
		// Most matches are short: their first 16 bytes go without a test.
		copy8(dst, src);
		copy8(dst + 8, src + 8);
		dst += 16;
		src += 16;
		while (dst < end) {
			copy8(dst, src);
			copy8(dst + 8, src + 8);
			dst += 16;
			src += 16;
		}
		return;
	}
	// A distance under 8 repeats a pattern: once the first bytes are
	// there, copying from a multiple of the distance that is 8 or more
	// back gives the same bytes.
	size_t step = dist;
	while (step < 8)
		step += dist;
	size_t head = step - dist;
	if (head > len)
		head = len;
	for (size_t i = 0; i < head; i++)
		dst[i] = src[i];
	dst += head;
	for (src = dst - step; dst < end; dst += 8, src += 8)
		copy8(dst, src);
}

// Symbols until the end of the block (then the next step is set), or until
// the buffer is full. 0, or an error.
static int huffman_block(gunzip_state *s)
{
	// The hot state lives in locals: stores into the output could alias
	// the state's fields and would force reloads on every byte. The tables
	// are reached through s, which costs no register of their own.
	uint64_t bb = s->bit_buf;
	unsigned bc = s->bit_count;
	const unsigned char *in = s->in_buf + s->in_pos, *in_end = s->in_buf + s->in_end;
	unsigned char *const base = s->out, *const limit = base + OUT_LIMIT;
	unsigned char *out = base + s->out_pos;
	int err = 0;
	auto save = [&] {
		s->bit_buf = bb;
		s->bit_count = bc;
		s->in_pos = in - s->in_buf;
		s->out_pos = out - base;
	};
	auto fill = [&]() INLINE {
		if (__builtin_expect(in_end - in >= 8, 1)) {
			uint64_t w = load32le(in) | (uint64_t)load32le(in + 4) << 32;
			bb |= w << bc;
			in += (63 - bc) >> 3;
			bc |= 56;
			return true;
		}
		save();
		bool ok = refill(s);
		bb = s->bit_buf;
		bc = s->bit_count;
		in = s->in_buf + s->in_pos;
		in_end = s->in_buf + s->in_end;
		return ok;
	};
	// The entry for the next code; needs 15 bits. A literal never leads
	// to a sub-table, so the literal test may come first and resolve
	// the sub-table (dropping the root bits) only if that fails.
	auto peek = [&](const uint32_t *table, unsigned root) INLINE {
		return table[bb & ((1u << root) - 1)];
	};
	auto sub = [&](const uint32_t *table, unsigned root, uint32_t e) INLINE {
		if (__builtin_expect(e & E_SUB, 0)) {
			bb >>= root;
			bc -= root;
			e = table[(e >> 16) + (bb & ((1u << (e >> 8 & 15)) - 1))];
		}
		return e;
	};
	auto drop = [&](uint32_t e) INLINE {
		bb >>= e & 63;
		bc -= e & 63;
	};
	// A length's or distance's value: its base plus the extra bits after
	// the code.
	auto value = [&](uint32_t e) INLINE {
		unsigned v = (e >> 16) + (((uint32_t)bb & ((1u << (e & 63)) - 1)) >> (e >> 8 & 15));
		drop(e);
		return v;
	};
	while (out < limit) {
		if (!fill()) {
			err = ERR_EOF;
			break;
		}
		uint32_t e = peek(s->litlen, LITLEN_BITS);
		if (e & E_LITERAL) {
			drop(e);
			*out++ = e >> 16;
			// 41 bits are left after one code of at most 15: two
			// more codes fit without a refill, and a length after
			// the second (at most 20 bits with its extra bits).
			e = peek(s->litlen, LITLEN_BITS);
			if (e & E_LITERAL) {
				drop(e);
				*out++ = e >> 16;
				e = peek(s->litlen, LITLEN_BITS);
				if (e & E_LITERAL) {
					drop(e);
					*out++ = e >> 16;
					continue;
				}
			}
		}
		e = sub(s->litlen, LITLEN_BITS, e);
		if (__builtin_expect(e & E_LITERAL, 0)) {
			drop(e);
			*out++ = e >> 16;
			continue;
		}
		if (__builtin_expect(!(e & E_SPECIAL), 1)) {
			unsigned len = value(e);
			if (!fill()) {
				err = ERR_EOF;
				break;
			}
			e = sub(s->dist, DIST_BITS, peek(s->dist, DIST_BITS));
			if (e & E_SPECIAL) {
				err = error(ERR_CODES, 2);
				break;
			}
			size_t d = value(e);
			// Only bytes this member produced may be copied.
			if (d > (size_t)(out - base)) {
				err = error(ERR_CODES, 2);
				break;
			}
			copy_match(out, d, len);
			out += len;
			continue;
		}
		if (!(e & E_END)) {
			err = error(ERR_CODES, 1);
			break;
		}
		drop(e);
		s->step = s->last_block ? AT_TRAILER : AT_BLOCK;
		break;
	}
	save();
	return err;
}

static int stored_block(gunzip_state *s)
{
	while (s->stored_left && s->out_pos < OUT_LIMIT) {
		if (s->in_pos == s->in_end && !fill_input(s))
			return ERR_EOF;
		size_t n = s->in_end - s->in_pos;
		size_t room = OUT_LIMIT - s->out_pos;
		if (n > s->stored_left)
			n = s->stored_left;
		if (n > room)
			n = room;
		memcpy(s->out + s->out_pos, s->in_buf + s->in_pos, n);
		s->out_pos += n;
		s->in_pos += n;
		s->stored_left -= n;
	}
	if (!s->stored_left)
		s->step = s->last_block ? AT_TRAILER : AT_BLOCK;
	return 0;
}

static int block_header(gunzip_state *s)
{
	if (!refill(s))
		return ERR_EOF;
	s->last_block = take(s, 1);
	unsigned type = take(s, 2);
	if (type == 0) {
		if (!align_input(s))
			return ERR_EOF;
		int b[4];
		for (int &c : b)
			if ((c = next_byte(s)) < 0)
				return ERR_EOF;
		unsigned len = b[0] | b[1] << 8, nlen = b[2] | b[3] << 8;
		if (len != (~nlen & 0xffff))
			return error(ERR_INFLATE, 1);
		s->stored_left = len;
		s->step = IN_STORED;
		return 0;
	}
	if (type == 3)
		return error(ERR_BLOCK_TYPE, 3);
	if (type == 1)
		fixed_tables(s);
	else if (int err = dynamic_tables(s))
		return err;
	s->step = IN_HUFFMAN;
	return 0;
}

// ---------------------------------------------------------------------------
// gzip members

enum {
	GZ_FHCRC = 0x02,
	GZ_FEXTRA = 0x04,
	GZ_FNAME = 0x08,
	GZ_FCOMMENT = 0x10,
};

// The header after the magic, byte by byte from get() (-1 at the end of
// the input): 0, or an error.
template <typename Get>
static int read_gzip_header(Get get)
{
	int h[8];
	for (int &c : h)
		if ((c = get()) < 0)
			return ERR_EOF;
	if (h[0] != 8)
		return error(ERR_METHOD, h[0]);
	if (h[1] & GZ_FEXTRA) {
		int lo = get(), hi = get();
		if (lo < 0 || hi < 0)
			return ERR_EOF;
		for (int n = lo | hi << 8; n; n--)
			if (get() < 0)
				return ERR_EOF;
	}
	for (int flag = GZ_FNAME; flag <= GZ_FCOMMENT; flag <<= 1)
		if (h[1] & flag)
			for (int c; (c = get()) != 0;)
				if (c < 0)
					return ERR_EOF;
	if (h[1] & GZ_FHCRC)
		for (int i = 0; i < 2; i++)
			if (get() < 0)
				return ERR_EOF;
	return 0;
}

static void say_error(int err)
{
	tc_error_msg(error_messages[err & 0xff], err >> 8);
}

void check_header_gzip_or_die(int fd)
{
	if (int err = read_gzip_header([fd] { return (int)xread_char(fd); })) {
		say_error(err);
		xfunc_die();
	}
}

static void fail(gunzip_state *s, int err)
{
	s->step = FAILED;
	s->error = err;
	int what = err & 0xff;
	s->result = what == ERR_CRC || what == ERR_LENGTH ? -1 : INFLATE_BROKEN;
}

static bool rest_is_zeros(gunzip_state *s)
{
	do {
		for (; s->in_pos < s->in_end; s->in_pos++)
			if (s->in_buf[s->in_pos])
				return false;
	} while (fill_input(s));
	return true;
}

// The trailer's check, then another member, or zero bytes (padding) to
// the end; anything else is garbage after the data.
static void end_member(gunzip_state *s)
{
	if (!align_input(s))
		return fail(s, ERR_EOF);
	unsigned char t[8];
	for (auto &c : t) {
		int b = next_byte(s);
		if (b < 0)
			return fail(s, ERR_EOF);
		c = b;
	}
	if (load32le(t) != ~s->run_crc)
		return fail(s, ERR_CRC);
	if (load32le(t + 4) != s->out_total)
		return fail(s, ERR_LENGTH);
	s->step = AT_END;
	int b = next_byte(s);
	if (b < 0)
		return;
	if (b != 0x1f) {
		s->in_pos--;
		if (!rest_is_zeros(s))
			s->result = INFLATE_TRAILING_GARBAGE;
		return;
	}
	if (next_byte(s) != 0x8b) {
		s->result = INFLATE_TRAILING_GARBAGE;
		return;
	}
	s->step = AT_HEADER;
}

// Decodes until the buffer is full, a member ends, or the stream fails.
static void run(gunzip_state *s)
{
	if (s->step <= AT_HEADER) {
		// A member's history starts afresh.
		s->out_pos = s->out_given = 0;
		s->run_crc = 0xffffffff;
		s->out_total = 0;
		auto get = [s] { return next_byte(s); };
		int err = 0;
		if (s->step == AT_MAGIC) {
			int a = get(), b = a == 0x1f ? get() : a;
			if (b < 0)
				err = ERR_EOF;
			else if (a != 0x1f || b != 0x8b)
				err = ERR_MAGIC;
		}
		if (err || (err = read_gzip_header(get)))
			return fail(s, err);
		s->step = AT_BLOCK;
	} else if (s->out_pos >= OUT_LIMIT) {
		memmove(s->out, s->out + s->out_pos - WSIZE, WSIZE);
		s->out_pos = s->out_given = WSIZE;
	}
	size_t start = s->out_pos;
	int err = 0;
	while (!err && s->out_pos < OUT_LIMIT && s->step < AT_TRAILER) {
		if (s->step == AT_BLOCK)
			err = block_header(s);
		else if (s->step == IN_STORED)
			err = stored_block(s);
		else
			err = huffman_block(s);
	}
	size_t n = s->out_pos - start;
	s->run_crc = gzip_crc_update(s->crc_table, s->run_crc, s->out + start, n);
	s->out_total += n;
	if (err)
		fail(s, err);
	else if (s->step == AT_TRAILER)
		end_member(s);
}

static gunzip_state *new_state(int in_fd)
{
	gunzip_state *s = (gunzip_state *)xzalloc(sizeof(*s));
	s->in_fd = in_fd;
	s->out = (unsigned char *)xmalloc(OUT_LIMIT + OUT_SLACK);
	gzip_crc_init(s->crc_table);
	return s;
}

gunzip_state *start_gunzip(int in_fd)
{
	gunzip_state *s = new_state(in_fd);
	s->in_storage = (unsigned char *)xzalloc(IN_RESERVE + IN_SIZE);
	s->in_buf = s->in_storage + IN_RESERVE;
	s->step = AT_BLOCK;
	s->run_crc = 0xffffffff;
	return s;
}

gunzip_state *start_gunzip_mem(const unsigned char *data, size_t len)
{
	gunzip_state *s = new_state(-1);
	s->in_buf = data;
	s->in_end = len;
	s->step = AT_MAGIC;
	return s;
}

size_t read_gunzip(gunzip_state *s, const unsigned char **data, size_t max)
{
	while (s->out_given == s->out_pos) {
		if (s->step >= AT_END) {
			if (s->step == FAILED && !s->said) {
				say_error(s->error);
				s->said = 1;
			}
			return 0;
		}
		run(s);
	}
	size_t n = s->out_pos - s->out_given;
	if (n > max)
		n = max;
	*data = s->out + s->out_given;
	s->out_given += n;
	return n;
}

int end_gunzip(gunzip_state *s)
{
	int r = s->result;
	free(s->out);
	free(s->in_storage);
	free(s);
	return r;
}

// The whole stream into out_fd (nowhere when it is -1); a damaged stream
// ends the process, after what was decoded before the damage.
static int gunzip_to(gunzip_state *s, int out_fd)
{
	const unsigned char *p;
	bool write_failed = false;
	while (size_t n = read_gunzip(s, &p, SIZE_MAX)) {
		if (out_fd >= 0 && full_write(out_fd, p, n) != (ssize_t)n) {
			tc_perror_msg("write");
			write_failed = true;
			break;
		}
	}
	int r = end_gunzip(s);
	if (r == INFLATE_BROKEN)
		xfunc_die();
	return write_failed ? -1 : r;
}

int inflate_gunzip(int in_fd, int out_fd)
{
	return gunzip_to(start_gunzip(in_fd), out_fd);
}

int inflate_gunzip_mem(const unsigned char *data, size_t len, int out_fd)
{
	return gunzip_to(start_gunzip_mem(data, len), out_fd);
}
