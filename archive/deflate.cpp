// gzip compression: deflate (RFC 1951) in a gzip member (RFC 1952).
//
// Matches are found in a 32 KiB history through hash chains of three-byte
// prefixes, greedily at levels 1-3 and with one step of lazy evaluation
// from level 4 on, as the classic compressors do; the level sets how far
// the chains are followed. Symbols gather in a buffer; when it is full the
// block is written as whichever of stored, fixed-code or dynamic-code
// comes out shortest. Code lengths are optimal Huffman lengths, limited to
// 15 bits (7 for the code-length code) by moving the overflow to shorter
// lengths.
#include "libtc.h"

enum {
	WSIZE = 32768,
	WMASK = WSIZE - 1,
	MIN_MATCH = 3,
	MAX_MATCH = 258,
	MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1,
	MAX_DIST = WSIZE - MIN_LOOKAHEAD,
	WINDOW = 2 * WSIZE,
	WINDOW_SLACK = MAX_MATCH + 16, // comparisons read past the data
	HASH_BITS = 15,
	HASH_SIZE = 1 << HASH_BITS,
	SYM_BUFSIZE = 16384,           // symbols per block
	OUT_SIZE = 64 * 1024,
	TOO_FAR = 4096,                // a three-byte match further away is not worth it
	LITLEN_CODES = 286,
	DIST_CODES = 30,
	PRECODE_CODES = 19,
	MAX_BITS = 15,
	MAX_PRECODE_BITS = 7,
	END_BLOCK = 256,
};

// How hard each level looks: a match this good shortens the search, this
// long ends the lazy step (at levels 1-3: ends hash insertion), this long
// ends the search, this many chain links at most.
struct level_config {
	uint16_t good, lazy, nice, chain;
};
static constexpr level_config levels[10] = {
	{0, 0, 0, 0},         {4, 4, 8, 4},         {4, 5, 16, 8},     {4, 6, 32, 32},
	{4, 4, 16, 16},       {8, 16, 32, 32},      {8, 16, 128, 128}, {8, 32, 128, 256},
	{32, 128, 258, 1024}, {32, 258, 258, 4096},
};

struct code_tables {
	uint8_t len_code[256];    // match length - 3 -> length code 0-28
	uint8_t dist_code[512];   // distance - 1 -> code: [d] below 256, [256 + (d >> 7)] above
	uint16_t len_base[29];
	uint8_t len_extra[29];
	uint16_t dist_base[30];
	uint8_t dist_extra[30];
};

static constexpr code_tables make_code_tables()
{
	code_tables t{};
	constexpr uint8_t le[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
		3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
	constexpr uint8_t de[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
		7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
	unsigned base = 0;
	for (int c = 0; c < 28; c++) {
		t.len_base[c] = base;
		t.len_extra[c] = le[c];
		for (unsigned i = 0; i < (1u << le[c]); i++)
			t.len_code[base++] = c;
	}
	// 258 has a code of its own; 227-257 use code 27 with five extra bits
	t.len_base[28] = 255;
	t.len_extra[28] = 0;
	t.len_code[255] = 28;
	base = 0;
	for (int c = 0; c < 30; c++) {
		t.dist_base[c] = base;
		t.dist_extra[c] = de[c];
		for (unsigned i = 0; i < (1u << de[c]); i++, base++) {
			if (base < 256)
				t.dist_code[base] = c;
			else
				t.dist_code[256 + (base >> 7)] = c;
		}
	}
	return t;
}
static constexpr code_tables codes = make_code_tables();

static inline unsigned dist_code(unsigned d) // d = distance - 1
{
	return d < 256 ? codes.dist_code[d] : codes.dist_code[256 + (d >> 7)];
}

struct huffman {
	uint16_t code[LITLEN_CODES + 2];
	uint8_t len[LITLEN_CODES + 2];
};

struct deflate_state {
	int in_fd, out_fd;
	const level_config *cfg;
	bool lazy, in_eof, failed;
	// the window: [0, strstart + lookahead) holds data, block_start is
	// where the pending block's data begins (negative once slid out)
	unsigned strstart, lookahead, match_start, prev_length, match_length;
	int64_t block_start;
	uint64_t in_total;
	uint32_t crc;
	// symbols of the pending block: dist 0 is a literal in lit
	unsigned sym_count;
	uint32_t lit_freq[LITLEN_CODES], dist_freq[DIST_CODES];
	uint8_t sym_lit[SYM_BUFSIZE];
	uint16_t sym_dist[SYM_BUFSIZE];
	// output
	uint64_t bit_buf;
	unsigned bit_count, out_len;
	unsigned char out[OUT_SIZE + 16];
	uint16_t head[HASH_SIZE];
	uint16_t prev[WSIZE];
	unsigned char window[WINDOW + WINDOW_SLACK];
	uint32_t crc_table[16][256];
};

// ---------------------------------------------------------------------------
// Output

static void flush_out(deflate_state *s)
{
	if (s->out_len && !s->failed && full_write(s->out_fd, s->out, s->out_len) != (ssize_t)s->out_len) {
		tc_perror_msg("%s", tc_msg_write_error);
		s->failed = true;
	}
	s->out_len = 0;
}

static inline void put_bits(deflate_state *s, uint32_t value, unsigned n)
{
	s->bit_buf |= (uint64_t)value << s->bit_count;
	s->bit_count += n;
	if (s->bit_count >= 32) {
		uint32_t w = (uint32_t)s->bit_buf;
		unsigned char *o = s->out + s->out_len;
		o[0] = w;
		o[1] = w >> 8;
		o[2] = w >> 16;
		o[3] = w >> 24;
		s->out_len += 4;
		s->bit_buf >>= 32;
		s->bit_count -= 32;
		if (s->out_len >= OUT_SIZE)
			flush_out(s);
	}
}

// The bits to a byte boundary, out of the bit buffer.
static void align_bits(deflate_state *s)
{
	while (s->bit_count > 0) {
		s->out[s->out_len++] = s->bit_buf;
		s->bit_buf >>= 8;
		s->bit_count = s->bit_count > 8 ? s->bit_count - 8 : 0;
	}
	s->bit_buf = 0;
	if (s->out_len >= OUT_SIZE)
		flush_out(s);
}

static void put_bytes(deflate_state *s, const unsigned char *p, size_t n)
{
	while (n) {
		size_t k = OUT_SIZE - s->out_len;
		if (k > n)
			k = n;
		memcpy(s->out + s->out_len, p, k);
		s->out_len += k;
		p += k;
		n -= k;
		if (s->out_len >= OUT_SIZE)
			flush_out(s);
	}
}

// ---------------------------------------------------------------------------
// Huffman codes

// Optimal code lengths for the n frequencies in place (Moffat and
// Katajainen): a must be sorted ascending; on return a[i] is the length
// of the symbol with the i-th smallest frequency.
static void minimum_redundancy(uint32_t *a, int n)
{
	if (n == 1) {
		a[0] = 1;
		return;
	}
	a[0] += a[1];
	int root = 0, leaf = 2;
	for (int next = 1; next < n - 1; next++) {
		if (leaf >= n || a[root] < a[leaf]) {
			a[next] = a[root];
			a[root++] = next;
		} else {
			a[next] = a[leaf++];
		}
		if (leaf >= n || (root < next && a[root] < a[leaf])) {
			a[next] += a[root];
			a[root++] = next;
		} else {
			a[next] += a[leaf++];
		}
	}
	a[n - 2] = 0;
	for (int next = n - 3; next >= 0; next--)
		a[next] = a[a[next]] + 1;
	int avail = 1, used = 0, depth = 0, next = n - 1;
	root = n - 2;
	while (avail > 0) {
		while (root >= 0 && (int)a[root] == depth) {
			used++;
			root--;
		}
		while (avail > used) {
			a[next--] = depth;
			avail--;
		}
		avail = 2 * used;
		depth++;
		used = 0;
	}
}

// Lengths (at most max_bits) and canonical codes, bit-reversed for output,
// for n symbols. At least two symbols get a code, so that every decoder
// takes the code (a lone code of one bit is incomplete).
static void build_code(const uint32_t *freq, unsigned n, unsigned max_bits, huffman *h)
{
	uint32_t sorted[LITLEN_CODES];
	uint16_t sym[LITLEN_CODES];
	unsigned used = 0;
	for (unsigned i = 0; i < n; i++) {
		h->len[i] = 0;
		if (freq[i] || (used < 2 && n - i <= 2 - used)) {
			// insertion by frequency; few symbols change places
			uint32_t f = freq[i] ? freq[i] : 1;
			unsigned j = used++;
			while (j > 0 && sorted[j - 1] > f) {
				sorted[j] = sorted[j - 1];
				sym[j] = sym[j - 1];
				j--;
			}
			sorted[j] = f;
			sym[j] = i;
		}
	}
	minimum_redundancy(sorted, used);
	// too long codes: count per length, cut to max_bits, and give back
	// the excess of the Kraft sum by lengthening shorter codes
	unsigned count[32] = {};
	for (unsigned i = 0; i < used; i++)
		count[sorted[i] < max_bits ? sorted[i] : max_bits]++;
	uint32_t kraft = 0;
	for (unsigned l = 1; l <= max_bits; l++)
		kraft += count[l] << (max_bits - l);
	while (kraft > (1u << max_bits)) {
		count[max_bits]--;
		for (unsigned l = max_bits - 1; l > 0; l--) {
			if (count[l]) {
				count[l]--;
				count[l + 1] += 2;
				break;
			}
		}
		kraft--;
	}
	// the rarest symbols take the longest codes
	unsigned k = 0;
	for (unsigned l = max_bits; l > 0; l--)
		for (unsigned c = count[l]; c > 0; c--)
			h->len[sym[k++]] = l;
	uint16_t next[MAX_BITS + 2] = {};
	unsigned code = 0;
	count[0] = 0;
	for (unsigned l = 1; l <= max_bits; l++) {
		code = (code + count[l - 1]) << 1;
		next[l] = code;
	}
	for (unsigned i = 0; i < n; i++) {
		unsigned l = h->len[i];
		if (!l)
			continue;
		unsigned c = next[l]++, r = 0;
		for (unsigned b = 0; b < l; b++, c >>= 1)
			r = r << 1 | (c & 1);
		h->code[i] = r;
	}
}

static void fixed_code(huffman *lit, huffman *dist)
{
	uint16_t next[10] = {};
	unsigned count[10] = {};
	for (unsigned i = 0; i < 288; i++) {
		lit->len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
		count[lit->len[i]]++;
	}
	unsigned code = 0;
	for (unsigned l = 1; l <= 9; l++) {
		code = (code + count[l - 1]) << 1;
		next[l] = code;
	}
	for (unsigned i = 0; i < 288; i++) {
		unsigned l = lit->len[i], c = next[l]++, r = 0;
		for (unsigned b = 0; b < l; b++, c >>= 1)
			r = r << 1 | (c & 1);
		lit->code[i] = r;
	}
	for (unsigned i = 0; i < DIST_CODES; i++) {
		dist->len[i] = 5;
		unsigned c = i, r = 0;
		for (unsigned b = 0; b < 5; b++, c >>= 1)
			r = r << 1 | (c & 1);
		dist->code[i] = r;
	}
}

// ---------------------------------------------------------------------------
// Blocks

// The code lengths of both codes, run-length coded with the symbols
// 16 (repeat the last 3-6 times), 17 (3-10 zeros) and 18 (11-138 zeros).
struct length_runs {
	uint8_t sym[LITLEN_CODES + DIST_CODES];
	uint8_t extra[LITLEN_CODES + DIST_CODES];
	unsigned n;
};

static void run_length(const uint8_t *lens, unsigned n, length_runs *r, uint32_t *freq)
{
	r->n = 0;
	for (unsigned i = 0; i < n;) {
		unsigned l = lens[i], run = 1;
		while (i + run < n && lens[i + run] == l)
			run++;
		i += run;
		if (l == 0) {
			while (run >= 11) {
				unsigned k = run < 138 ? run : 138;
				r->sym[r->n] = 18;
				r->extra[r->n++] = k - 11;
				run -= k;
			}
			if (run >= 3) {
				r->sym[r->n] = 17;
				r->extra[r->n++] = run - 3;
				run = 0;
			}
		} else {
			r->sym[r->n] = l;
			r->extra[r->n++] = 0;
			run--;
			while (run >= 3) {
				unsigned k = run < 6 ? run : 6;
				r->sym[r->n] = 16;
				r->extra[r->n++] = k - 3;
				run -= k;
			}
		}
		while (run--) {
			r->sym[r->n] = l;
			r->extra[r->n++] = 0;
		}
	}
	for (unsigned i = 0; i < r->n; i++)
		freq[r->sym[i]]++;
}

static constexpr uint8_t precode_order[PRECODE_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11,
	4, 12, 3, 13, 2, 14, 1, 15};
static constexpr uint8_t precode_extra[PRECODE_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 2, 3, 7};

// Bits of the block's symbols under the given codes.
static uint64_t symbol_bits(const deflate_state *s, const huffman *lit, const huffman *dist)
{
	uint64_t bits = 0;
	for (unsigned i = 0; i < LITLEN_CODES; i++) {
		unsigned extra = i > 256 ? codes.len_extra[i - 257] : 0;
		bits += (uint64_t)s->lit_freq[i] * (lit->len[i] + extra);
	}
	for (unsigned i = 0; i < DIST_CODES; i++)
		bits += (uint64_t)s->dist_freq[i] * (dist->len[i] + codes.dist_extra[i]);
	return bits;
}

static void put_symbols(deflate_state *s, const huffman *lit, const huffman *dist)
{
	for (unsigned i = 0; i < s->sym_count; i++) {
		unsigned d = s->sym_dist[i], v = s->sym_lit[i];
		if (!d) {
			put_bits(s, lit->code[v], lit->len[v]);
			continue;
		}
		unsigned lc = codes.len_code[v];
		put_bits(s, lit->code[257 + lc], lit->len[257 + lc]);
		put_bits(s, v - codes.len_base[lc], codes.len_extra[lc]);
		d--;
		unsigned dc = dist_code(d);
		put_bits(s, dist->code[dc], dist->len[dc]);
		put_bits(s, d - codes.dist_base[dc], codes.dist_extra[dc]);
	}
	put_bits(s, lit->code[END_BLOCK], lit->len[END_BLOCK]);
}

static void flush_block(deflate_state *s, bool last)
{
	s->lit_freq[END_BLOCK] = 1;
	huffman lit, dist, pre;
	build_code(s->lit_freq, LITLEN_CODES, MAX_BITS, &lit);
	build_code(s->dist_freq, DIST_CODES, MAX_BITS, &dist);
	unsigned hlit = LITLEN_CODES, hdist = DIST_CODES;
	while (hlit > 257 && !lit.len[hlit - 1])
		hlit--;
	while (hdist > 1 && !dist.len[hdist - 1])
		hdist--;
	uint8_t all[LITLEN_CODES + DIST_CODES];
	memcpy(all, lit.len, hlit);
	memcpy(all + hlit, dist.len, hdist);
	length_runs runs;
	uint32_t pre_freq[PRECODE_CODES] = {};
	run_length(all, hlit + hdist, &runs, pre_freq);
	build_code(pre_freq, PRECODE_CODES, MAX_PRECODE_BITS, &pre);
	unsigned hclen = PRECODE_CODES;
	while (hclen > 4 && !pre.len[precode_order[hclen - 1]])
		hclen--;

	uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * hclen + symbol_bits(s, &lit, &dist);
	for (unsigned i = 0; i < PRECODE_CODES; i++)
		dynamic_bits += (uint64_t)pre_freq[i] * (pre.len[i] + precode_extra[i]);
	huffman flit, fdist;
	fixed_code(&flit, &fdist);
	uint64_t fixed_bits = 3 + symbol_bits(s, &flit, &fdist);
	uint64_t stored_len = s->strstart - s->block_start;
	uint64_t stored_bits = UINT64_MAX;
	if (s->block_start >= 0)
		stored_bits = (stored_len + 4 + 5 * (stored_len / 65535 + 1)) * 8 + 8;

	if (stored_bits <= dynamic_bits && stored_bits <= fixed_bits) {
		const unsigned char *p = s->window + s->block_start;
		do {
			unsigned n = stored_len < 65535u ? (unsigned)stored_len : 65535u;
			stored_len -= n;
			put_bits(s, last && !stored_len, 3);
			align_bits(s);
			unsigned char h[4] = {(unsigned char)n, (unsigned char)(n >> 8), (unsigned char)~n,
					      (unsigned char)(~n >> 8)};
			put_bytes(s, h, 4);
			put_bytes(s, p, n);
			p += n;
		} while (stored_len);
	} else if (fixed_bits <= dynamic_bits) {
		put_bits(s, 2 | last, 3);
		put_symbols(s, &flit, &fdist);
	} else {
		put_bits(s, 4 | last, 3);
		put_bits(s, hlit - 257, 5);
		put_bits(s, hdist - 1, 5);
		put_bits(s, hclen - 4, 4);
		for (unsigned i = 0; i < hclen; i++)
			put_bits(s, pre.len[precode_order[i]], 3);
		for (unsigned i = 0; i < runs.n; i++) {
			unsigned c = runs.sym[i];
			put_bits(s, pre.code[c], pre.len[c]);
			put_bits(s, runs.extra[i], precode_extra[c]);
		}
		put_symbols(s, &lit, &dist);
	}
	s->sym_count = 0;
	memset(s->lit_freq, 0, sizeof(s->lit_freq));
	memset(s->dist_freq, 0, sizeof(s->dist_freq));
	s->block_start = s->strstart;
}

static inline bool tally_literal(deflate_state *s, unsigned c)
{
	s->sym_lit[s->sym_count] = c;
	s->sym_dist[s->sym_count++] = 0;
	s->lit_freq[c]++;
	return s->sym_count == SYM_BUFSIZE;
}

static inline bool tally_match(deflate_state *s, unsigned dist, unsigned len)
{
	s->sym_lit[s->sym_count] = len - MIN_MATCH;
	s->sym_dist[s->sym_count++] = dist;
	s->lit_freq[257 + codes.len_code[len - MIN_MATCH]]++;
	s->dist_freq[dist_code(dist - 1)]++;
	return s->sym_count == SYM_BUFSIZE;
}

// ---------------------------------------------------------------------------
// Matching

static inline uint64_t load64(const unsigned char *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

static inline unsigned hash3(const unsigned char *p)
{
	uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
	return (v * 2654435761u) >> (32 - HASH_BITS);
}

// Puts pos on its chain; returns the previous head.
static inline unsigned insert(deflate_state *s, unsigned pos)
{
	unsigned h = hash3(s->window + pos);
	unsigned old = s->head[h];
	s->prev[pos & WMASK] = old;
	s->head[h] = pos;
	return old;
}

// Length of the common prefix of a and b, up to MAX_MATCH.
static inline unsigned common_length(const unsigned char *a, const unsigned char *b)
{
	unsigned n = 0;
	while (n < MAX_MATCH) {
		uint64_t x = load64(a + n) ^ load64(b + n);
		if (x) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
			n += __builtin_ctzll(x) >> 3;
#else
			n += __builtin_clzll(x) >> 3;
#endif
			break;
		}
		n += 8;
	}
	return n < (unsigned)MAX_MATCH ? n : (unsigned)MAX_MATCH;
}

static unsigned longest_match(deflate_state *s, unsigned cur)
{
	unsigned chain = s->cfg->chain;
	const unsigned char *scan = s->window + s->strstart;
	unsigned best = s->prev_length;
	unsigned nice = s->cfg->nice;
	unsigned limit = s->strstart > MAX_DIST ? s->strstart - MAX_DIST : 0;
	if (best >= s->cfg->good)
		chain >>= 2;
	if (nice > s->lookahead)
		nice = s->lookahead;
	if (best < MIN_MATCH - 1)
		best = MIN_MATCH - 1;
	uint16_t end_word;
	memcpy(&end_word, scan + best - 1, 2);
	do {
		const unsigned char *m = s->window + cur;
		uint16_t w;
		memcpy(&w, m + best - 1, 2);
		if (w != end_word || m[0] != scan[0] || m[1] != scan[1])
			continue;
		unsigned len = common_length(m, scan);
		if (len > best) {
			s->match_start = cur;
			best = len;
			if (len >= nice)
				break;
			memcpy(&end_word, scan + best - 1, 2);
		}
	} while ((cur = s->prev[cur & WMASK]) > limit && --chain);
	return best < s->lookahead ? best : s->lookahead;
}

// Reads input until the lookahead is full or the input ends, sliding the
// window down first when the current position nears its end.
static void fill_window(deflate_state *s)
{
	do {
		if (s->strstart >= WSIZE + MAX_DIST) {
			memmove(s->window, s->window + WSIZE, WINDOW - WSIZE);
			s->match_start -= WSIZE;
			s->strstart -= WSIZE;
			s->block_start -= WSIZE;
			for (auto &h : s->head)
				h = h >= WSIZE ? h - WSIZE : 0;
			for (auto &p : s->prev)
				p = p >= WSIZE ? p - WSIZE : 0;
		}
		if (s->in_eof)
			return;
		unsigned char *dst = s->window + s->strstart + s->lookahead;
		size_t room = WINDOW - s->strstart - s->lookahead;
		ssize_t n = safe_read(s->in_fd, dst, room);
		if (n < 0) {
			tc_perror_msg("%s", tc_msg_read_error);
			s->failed = true;
			n = 0;
		}
		if (n == 0) {
			s->in_eof = true;
			return;
		}
		s->crc = gzip_crc_update(s->crc_table, s->crc, dst, n);
		s->in_total += n;
		s->lookahead += n;
	} while (s->lookahead < MIN_LOOKAHEAD);
}

// Levels 1-3: take each match as found.
static void deflate_greedy(deflate_state *s)
{
	for (;;) {
		if (s->lookahead < MIN_LOOKAHEAD) {
			fill_window(s);
			if (!s->lookahead)
				return;
		}
		unsigned head = 0, len = 0;
		if (s->lookahead >= MIN_MATCH)
			head = insert(s, s->strstart);
		if (head && s->strstart - head <= MAX_DIST) {
			s->prev_length = MIN_MATCH - 1;
			len = longest_match(s, head);
		}
		bool full;
		if (len >= MIN_MATCH) {
			full = tally_match(s, s->strstart - s->match_start, len);
			s->lookahead -= len;
			if (len <= s->cfg->lazy && s->lookahead >= MIN_MATCH) {
				while (--len) {
					s->strstart++;
					insert(s, s->strstart);
				}
				s->strstart++;
			} else {
				s->strstart += len;
			}
		} else {
			full = tally_literal(s, s->window[s->strstart]);
			s->lookahead--;
			s->strstart++;
		}
		if (full)
			flush_block(s, false);
	}
}

// Levels 4-9: a match is kept only if the next position does not start a
// longer one.
static void deflate_lazy(deflate_state *s)
{
	bool pending = false; // the byte before strstart waits as a literal
	s->match_length = MIN_MATCH - 1;
	for (;;) {
		if (s->lookahead < MIN_LOOKAHEAD) {
			fill_window(s);
			if (!s->lookahead)
				break;
		}
		unsigned head = 0;
		if (s->lookahead >= MIN_MATCH)
			head = insert(s, s->strstart);
		s->prev_length = s->match_length;
		unsigned prev_match = s->match_start;
		s->match_length = MIN_MATCH - 1;
		if (head && s->prev_length < s->cfg->lazy && s->strstart - head <= MAX_DIST) {
			s->match_length = longest_match(s, head);
			if (s->match_length == MIN_MATCH && s->strstart - s->match_start > TOO_FAR)
				s->match_length = MIN_MATCH - 1;
		}
		if (s->prev_length >= MIN_MATCH && s->match_length <= s->prev_length) {
			unsigned max_insert = s->strstart + s->lookahead - MIN_MATCH;
			bool full = tally_match(s, s->strstart - 1 - prev_match, s->prev_length);
			s->lookahead -= s->prev_length - 1;
			unsigned n = s->prev_length - 2;
			do {
				if (++s->strstart <= max_insert)
					insert(s, s->strstart);
			} while (--n);
			pending = false;
			s->match_length = MIN_MATCH - 1;
			s->strstart++;
			if (full)
				flush_block(s, false);
		} else if (pending) {
			if (tally_literal(s, s->window[s->strstart - 1]))
				flush_block(s, false);
			s->strstart++;
			s->lookahead--;
		} else {
			pending = true;
			s->strstart++;
			s->lookahead--;
		}
	}
	if (pending)
		tally_literal(s, s->window[s->strstart - 1]);
}

// ---------------------------------------------------------------------------

int deflate_gzip(int in_fd, int out_fd, int level, const char *name, uint32_t mtime)
{
	deflate_state *s = (deflate_state *)xzalloc(sizeof(*s));
	s->in_fd = in_fd;
	s->out_fd = out_fd;
	if (level < 1 || level > 9)
		level = 6;
	s->cfg = &levels[level];
	gzip_crc_init(s->crc_table);
	s->crc = 0xffffffff;

	unsigned char h[10] = {0x1f, 0x8b, 8, (unsigned char)(name ? 8 : 0), (unsigned char)mtime,
			       (unsigned char)(mtime >> 8), (unsigned char)(mtime >> 16),
			       (unsigned char)(mtime >> 24), (unsigned char)(level == 9 ? 2 : level == 1 ? 4 : 0), 3};
	put_bytes(s, h, sizeof(h));
	if (name)
		put_bytes(s, (const unsigned char *)name, strlen(name) + 1);

	if (level <= 3)
		deflate_greedy(s);
	else
		deflate_lazy(s);
	flush_block(s, true);
	align_bits(s);
	uint32_t crc = ~s->crc, len = (uint32_t)s->in_total;
	unsigned char t[8] = {(unsigned char)crc, (unsigned char)(crc >> 8), (unsigned char)(crc >> 16),
			      (unsigned char)(crc >> 24), (unsigned char)len, (unsigned char)(len >> 8),
			      (unsigned char)(len >> 16), (unsigned char)(len >> 24)};
	put_bytes(s, t, sizeof(t));
	flush_out(s);
	int r = s->failed ? -1 : 0;
	free(s);
	return r;
}
