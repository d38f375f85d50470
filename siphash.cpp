// SPDX-License-Identifier: ISC
// SipHash-1-3 (Aumasson and Bernstein), for a keyed hash of client
// addresses: without the key, nobody can aim many addresses at one bucket.
#include "responder.h"

static inline uint64_t rotl(uint64_t x, int b)
{
	return (x << b) | (x >> (64 - b));
}

static inline void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
	v0 += v1;
	v1 = rotl(v1, 13) ^ v0;
	v0 = rotl(v0, 32);
	v2 += v3;
	v3 = rotl(v3, 16) ^ v2;
	v0 += v3;
	v3 = rotl(v3, 21) ^ v0;
	v2 += v1;
	v1 = rotl(v1, 17) ^ v2;
	v2 = rotl(v2, 32);
}

uint64_t siphash(const uint64_t key[2], const uint64_t *in, size_t words)
{
	uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
	uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
	// Whole words of message in host order (the hash need only be
	// unpredictable, not the same on every machine), then the length in
	// the last word's top byte.
	for (size_t i = 0; i <= words; i++) {
		uint64_t w = i < words ? in[i] : (uint64_t)(8 * words) << 56;
		v3 ^= w;
		sip_round(v0, v1, v2, v3);
		v0 ^= w;
	}
	v2 ^= 0xff;
	for (int i = 0; i < 3; i++)
		sip_round(v0, v1, v2, v3);
	return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash8(const uint64_t key[2], uint64_t in)
{
	return siphash(key, &in, 1);
}
