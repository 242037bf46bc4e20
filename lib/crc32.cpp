// CRC-32 lookup tables: the most-significant-bit-first form (bzip2) and
// the reflected form (gzip).
#include "libtc.h"

uint32_t *crc32_filltable(uint32_t *table, int endian)
{
	if (!table)
		table = (uint32_t *)xmalloc(256 * sizeof(uint32_t));
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = endian ? i << 24 : i;
		for (int k = 0; k < 8; k++) {
			if (endian)
				c = (c << 1) ^ ((c & 0x80000000) ? 0x04C11DB7 : 0);
			else
				c = (c >> 1) ^ ((c & 1) ? 0xEDB88320 : 0);
		}
		table[i] = c;
	}
	return table;
}
