// SPDX-License-Identifier: ISC
// Fuzz target: the reply rules. Each input is one datagram as received;
// whether it is answered, and every byte of the answer, is checked against
// the rules, once with plain times and claims and once with times taken
// raw from the input (any double at all, NaN and infinities included).
#include "responder.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static void check_reply(const unsigned char *req, const unsigned char *r, const struct claim &claim,
                        double received, double now)
{
	int mode = req[0] & 7;
	int want_mode = mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	unsigned char want[16];
	pack_ts(want, received);
	pack_ts(want + 8, now);
	if (r[0] != (claim.li << 6 | (req[0] & 0x38) | want_mode) || r[1] != claim.stratum ||
	    r[2] != req[2] || r[3] != 0xFA || memcmp(r + 12, claim.identifier, 4) != 0 ||
	    memcmp(r + 4, "\0\0\0\0", 4) != 0 || memcmp(r + 24, req + 40, 8) != 0 ||
	    memcmp(r + 16, want, 8) != 0 || memcmp(r + 32, want, 8) != 0 ||
	    memcmp(r + 40, want + 8, 8) != 0)
		abort();
	if (claim.dispersion == 0 && memcmp(r + 8, "\0\0\0\0", 4) != 0)
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1500)
		return -1;
	// The program receives at most a header's worth.
	unsigned char buf[SNTP_HEADER_SIZE] = {};
	size_t n = size < sizeof buf ? size : sizeof buf;
	memcpy(buf, data, n);
	enum verdict v = reply_verdict(buf, size);
	int mode = buf[0] & 7;
	enum verdict want = size < (size_t)SNTP_HEADER_SIZE ? TOO_SHORT
	                    : mode == SNTP_MODE_SYMMETRIC_PASSIVE || mode == SNTP_MODE_SERVER
	                        ? IS_A_REPLY
	                        : ANSWER;
	if (v != want)
		abort();
	if (v != ANSWER)
		return 0;

	double raw[2] = {3976214400.25, 3976214400.5};
	const struct claim claims[] = {CLAIM_PRIMARY, reply_claim({0, 16000000, 0}), CLAIM_KISS};
	for (const struct claim &claim : claims) {
		unsigned char reply[SNTP_HEADER_SIZE];
		memcpy(reply, buf, sizeof reply);
		reply_make(reply, claim, raw[0], raw[1]);
		check_reply(buf, reply, claim, raw[0], raw[1]);
	}
	// Past the header: any bytes as the two times.
	if (size >= (size_t)SNTP_HEADER_SIZE + sizeof raw) {
		memcpy(raw, data + SNTP_HEADER_SIZE, sizeof raw);
		unsigned char reply[SNTP_HEADER_SIZE];
		memcpy(reply, buf, sizeof reply);
		reply_make(reply, CLAIM_PRIMARY, raw[0], raw[1]);
		check_reply(buf, reply, CLAIM_PRIMARY, raw[0], raw[1]);
	}
	return 0;
}
