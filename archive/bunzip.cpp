// bzip2 decoder: reads a bzip2 stream from a descriptor or from memory and
// hands out the decompressed bytes block by block.
//
// A block is Huffman and move-to-front decoded into block_table (the
// Burrows-Wheeler output, one byte per entry), then the entries are linked
// into the order of the original text; read_bunzip walks those links and
// undoes the final run-length step. Every index taken from the input is
// either range-checked or bounded by construction (noted where it is), and
// every loop ends within the input or the table, so hostile data ends with
// an error code. Running out of input does not jump anywhere: the bit
// reader feeds zero bits and sets in_eof, and the block reader turns any
// result into BZ_UNEXPECTED_EOF once in_eof is set.
#include "libtc.h"
#include <limits.h>

enum {
	IOBUF_SIZE = 4096,
	MAX_GROUPS = 6,
	MAX_CODE_LEN = 20,
	MAX_SYMBOLS = 258, // two run symbols, up to 255 byte symbols, end of block
	MAX_SELECTORS = 32768,
	GROUP_SIZE = 50,   // symbols coded with one selector's table
};

// One Huffman table in canonical form. A code of length l, read as the
// first max_len bits v, is the shortest l with v <= code_limit[l]; its
// symbol is code_symbols[(v >> (max_len - l)) + code_base[l]].
struct bunzip_group {
	int code_limit[MAX_CODE_LEN + 2]; // [max_len + 1] is INT_MAX, ending the search
	int code_base[MAX_CODE_LEN + 1];
	uint16_t code_symbols[MAX_SYMBOLS];
	unsigned char min_len, max_len;
};

struct bunzip_state {
	// output walk; entries_left < 0 is a result code kept for later calls
	int copies_left, walk_pos, run_countdown, entries_left;
	unsigned char last_byte, in_block;
	uint32_t block_crc, stored_crc, combined_crc;
	// input; for a descriptor the read buffer follows the state
	int in_fd, in_len, in_pos, bit_count;
	const unsigned char *in_buf;
	uint32_t bit_buf;
	unsigned char in_eof;
	uint32_t *block_table;
	int table_size;
	uint32_t crc_table[256];
	bunzip_group groups[MAX_GROUPS];
	unsigned char selectors[MAX_SELECTORS];
};

// Next input byte once in_buf is used up; 0 with in_eof set at the end of
// the input or on a read error.
static unsigned refill(bunzip_state *bd)
{
	if (bd->in_fd >= 0 && !bd->in_eof) {
		unsigned char *buf = (unsigned char *)(bd + 1);
		ssize_t got = safe_read(bd->in_fd, buf, IOBUF_SIZE);
		if (got > 0) {
			bd->in_len = got;
			bd->in_pos = 1;
			return buf[0];
		}
	}
	bd->in_eof = 1;
	return 0;
}

// n bits (1 to 24), most significant first.
static unsigned get_bits(bunzip_state *bd, int n)
{
	while (bd->bit_count < n) {
		unsigned c = bd->in_pos < bd->in_len ? bd->in_buf[bd->in_pos++] : refill(bd);
		bd->bit_buf = bd->bit_buf << 8 | c;
		bd->bit_count += 8;
	}
	bd->bit_count -= n;
	return bd->bit_buf >> bd->bit_count & ((1u << n) - 1);
}

static uint32_t get_bits32(bunzip_state *bd)
{
	uint32_t hi = get_bits(bd, 16);
	return hi << 16 | get_bits(bd, 16);
}

// "BZh" and the level digit; sizes the block table for that level.
static int read_stream_header(bunzip_state *bd)
{
	uint32_t h = get_bits32(bd);
	int level = (int)(h & 0xff) - '0';
	if (h >> 8 != 0x425a68 || level < 1 || level > 9)
		return BZ_NOT_BZIP_DATA;
	if (bd->table_size != level * 100000) {
		free(bd->block_table);
		bd->table_size = level * 100000;
		bd->block_table = (uint32_t *)malloc_or_warn(bd->table_size * sizeof(uint32_t));
		if (!bd->block_table)
			xfunc_die();
	}
	bd->combined_crc = 0;
	return 0;
}

// Decodes the next block into block_table and links it; returns the number
// of entries, or a result code (BZ_LAST_BLOCK after the last stream).
static int decode_block(bunzip_state *bd)
{
	unsigned char mtf[256], lengths[MAX_SYMBOLS];
	int byte_count[256];

	for (;;) {
		uint32_t magic_hi = get_bits(bd, 24), magic_lo = get_bits(bd, 24);
		bd->stored_crc = get_bits32(bd);
		if (magic_hi == 0x314159 && magic_lo == 0x265359)
			break;
		if (magic_hi != 0x177245 || magic_lo != 0x385090)
			return BZ_NOT_BZIP_DATA;
		// End of a stream: its CRC covers all its blocks. Another stream
		// may follow on the next byte boundary; anything else, or nothing,
		// ends the data.
		if (bd->in_eof)
			return BZ_UNEXPECTED_EOF;
		if (bd->stored_crc != bd->combined_crc)
			return BZ_CRC_ERROR;
		bd->bit_count &= ~7;
		if (read_stream_header(bd)) {
			bd->in_eof = 0;
			return BZ_LAST_BLOCK;
		}
	}
	if (get_bits(bd, 1))
		return BZ_OBSOLETE_INPUT;
	int orig_ptr = get_bits(bd, 24);

	// The bytes used in the block, in increasing order, start the
	// move-to-front list.
	int used = 0;
	unsigned ranges = get_bits(bd, 16);
	for (int i = 0; i < 256; i += 16, ranges <<= 1) {
		if (!(ranges & 0x8000))
			continue;
		unsigned bits = get_bits(bd, 16);
		for (int j = i; j < i + 16; j++, bits <<= 1)
			if (bits & 0x8000)
				mtf[used++] = j;
	}
	if (!used)
		return BZ_DATA_ERROR;
	int symbols = used + 2;

	int ngroups = get_bits(bd, 3);
	int nselectors = get_bits(bd, 15);
	if (ngroups < 2 || ngroups > MAX_GROUPS || !nselectors)
		return BZ_DATA_ERROR;
	unsigned char order[MAX_GROUPS] = {0, 1, 2, 3, 4, 5};
	for (int i = 0; i < nselectors; i++) {
		int j = 0;
		while (get_bits(bd, 1))
			if (++j >= ngroups)
				return BZ_DATA_ERROR;
		unsigned char g = order[j];
		memmove(order + 1, order, j);
		bd->selectors[i] = order[0] = g;
	}

	for (int g = 0; g < ngroups; g++) {
		bunzip_group *hg = &bd->groups[g];
		int len = get_bits(bd, 5), min_len = MAX_CODE_LEN, max_len = 1;
		for (int s = 0; s < symbols; s++) {
			for (;;) {
				if (len < 1 || len > MAX_CODE_LEN)
					return BZ_DATA_ERROR;
				if (!get_bits(bd, 1))
					break;
				len += get_bits(bd, 1) ? -1 : 1;
			}
			lengths[s] = len;
			if (len < min_len)
				min_len = len;
			if (len > max_len)
				max_len = len;
		}
		// Canonical codes: by length, then by symbol. The limits never
		// decrease with the length, so a symbol index found through them
		// always lies among the symbols of its length, even when the
		// lengths describe an impossible (over-full) code.
		int index = 0, code = 0;
		for (int l = min_len; l <= max_len; l++) {
			int first = index;
			for (int s = 0; s < symbols; s++)
				if (lengths[s] == l)
					hg->code_symbols[index++] = s;
			hg->code_base[l] = first - code;
			code += index - first;
			hg->code_limit[l] = (code << (max_len - l)) - 1;
			code <<= 1;
		}
		hg->code_limit[max_len + 1] = INT_MAX;
		hg->min_len = min_len;
		hg->max_len = max_len;
	}

	// Symbols: runs of the front byte (bijective base 2 in the two run
	// symbols), byte symbols that move an entry of the list to its front,
	// and the end of the block.
	memset(byte_count, 0, sizeof(byte_count));
	uint32_t *table = bd->block_table;
	int limit = bd->table_size, count = 0, run = 0, weight = 1;
	int selector = 0, group_left = 0;
	const bunzip_group *hg = bd->groups;
	for (;;) {
		if (!group_left--) {
			if (selector >= nselectors || bd->in_eof)
				return BZ_DATA_ERROR;
			hg = &bd->groups[bd->selectors[selector++]];
			group_left = GROUP_SIZE - 1;
		}
		int max_len = hg->max_len, l = hg->min_len;
		int v = get_bits(bd, max_len);
		while (v > hg->code_limit[l])
			l++;
		if (l > max_len)
			return BZ_DATA_ERROR;
		bd->bit_count += max_len - l;
		unsigned index = (v >> (max_len - l)) + hg->code_base[l];
		if (index >= (unsigned)symbols)
			return BZ_DATA_ERROR;
		int sym = hg->code_symbols[index];
		if (sym <= 1) {
			// run grows at least as fast as weight, so neither overflows
			// before the check stops them
			run += weight << sym;
			weight <<= 1;
			if (run > limit)
				return BZ_DATA_ERROR;
			continue;
		}
		if (run) {
			if (count + run > limit)
				return BZ_DATA_ERROR;
			unsigned char b = mtf[0];
			byte_count[b] += run;
			for (; run; run--)
				table[count++] = b;
			weight = 1;
		}
		if (sym == symbols - 1)
			break;
		if (count >= limit)
			return BZ_DATA_ERROR;
		int i = sym - 1; // below used, as sym < symbols - 1
		unsigned char b = mtf[i];
		memmove(mtf + 1, mtf, i);
		mtf[0] = b;
		byte_count[b]++;
		table[count++] = b;
	}
	if (orig_ptr >= count)
		return BZ_DATA_ERROR;

	// Inverse Burrows-Wheeler: the start positions of each byte in sorted
	// order make the links a permutation of 0 .. count-1, so every link
	// stays inside the block.
	for (int b = 0, sum = 0; b < 256; b++) {
		int c = byte_count[b];
		byte_count[b] = sum;
		sum += c;
	}
	for (int i = 0; i < count; i++)
		table[byte_count[(unsigned char)table[i]]++] |= (uint32_t)i << 8;
	bd->walk_pos = table[orig_ptr] >> 8;
	return count;
}

static int read_block(bunzip_state *bd)
{
	int r = decode_block(bd);
	return bd->in_eof ? BZ_UNEXPECTED_EOF : r;
}

int start_bunzip(bunzip_state **bdp, int in_fd, const unsigned char *inbuf, int len)
{
	bunzip_state *bd = (bunzip_state *)xzalloc(sizeof(*bd) + (in_fd >= 0 ? IOBUF_SIZE : 0));
	*bdp = bd;
	bd->in_fd = in_fd;
	if (in_fd >= 0) {
		bd->in_buf = (const unsigned char *)(bd + 1);
	} else {
		bd->in_buf = inbuf;
		bd->in_len = len;
	}
	crc32_filltable(bd->crc_table, 1);
	int r = read_stream_header(bd);
	if (bd->in_eof)
		r = BZ_UNEXPECTED_EOF;
	return bd->entries_left = r;
}

int read_bunzip(bunzip_state *bd, char *outbuf, int len)
{
	int n = 0;
	for (;;) {
		if (bd->entries_left < 0)
			return n ? n : bd->entries_left;
		// The walk runs on locals: stores through outbuf could alias the state.
		const uint32_t *table = bd->block_table;
		int copies = bd->copies_left, pos = bd->walk_pos, left = bd->entries_left;
		int countdown = bd->run_countdown;
		unsigned last = bd->last_byte;
		uint32_t crc = bd->block_crc;
		while (n < len) {
			if (copies) {
				copies--;
			} else {
				if (!left)
					break;
				left--;
				uint32_t e = table[pos];
				pos = e >> 8;
				unsigned b = e & 0xff;
				if (!countdown) {
					// after four equal bytes: the count of further copies
					copies = b;
					countdown = 4;
					continue;
				}
				if (b != last)
					countdown = 4;
				countdown--;
				last = b;
			}
			outbuf[n++] = last;
			crc = crc << 8 ^ bd->crc_table[(crc >> 24) ^ last];
		}
		bd->copies_left = copies;
		bd->walk_pos = pos;
		bd->entries_left = left;
		bd->run_countdown = countdown;
		bd->last_byte = last;
		bd->block_crc = crc;
		if (n >= len)
			return n;

		if (bd->in_block) {
			bd->in_block = 0;
			crc = ~crc;
			bd->combined_crc = (bd->combined_crc << 1 | bd->combined_crc >> 31) ^ crc;
			if (crc != bd->stored_crc) {
				bd->entries_left = BZ_CRC_ERROR;
				continue;
			}
		}
		bd->entries_left = read_block(bd);
		if (bd->entries_left > 0) {
			bd->in_block = 1;
			bd->run_countdown = 4;
			bd->block_crc = ~0u;
		}
	}
}

void dealloc_bunzip(bunzip_state *bd)
{
	if (!bd)
		return;
	free(bd->block_table);
	free(bd);
}
