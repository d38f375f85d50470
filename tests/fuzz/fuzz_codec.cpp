// SPDX-License-Identifier: ISC
// Fuzz target: any bytes through the header codec and the dump.
// The first 48 bytes (zero-padded) are a header; every further 8 bytes are
// taken as a raw double and fed to the conversions that take any value.
#include "sntp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unsigned char in[SNTP_HEADER_SIZE] = {};
	memcpy(in, data, size < sizeof in ? size : sizeof in);

	struct sntp s;
	sntp_unpack(s, in);
	const char *text = sntp_inspect(s);
	if (strlen(text) > 240 || count_lines(text) != 13)
		abort();
	unsigned char out[SNTP_HEADER_SIZE];
	sntp_pack(out, s);
	if (memcmp(out, in, 16) != 0)
		abort();
	// Packed timestamps are exact doubles: a second round changes nothing.
	struct sntp again;
	sntp_unpack(again, out);
	unsigned char out2[SNTP_HEADER_SIZE];
	sntp_pack(out2, again);
	if (memcmp(out, out2, sizeof out) != 0)
		abort();

	for (size_t at = sizeof in; at + 8 <= size; at += 8) {
		double v;
		memcpy(&v, data + at, sizeof v);
		unsigned char ts[8];
		pack_ts(ts, v);
		struct timeval tv;
		sntp_tstotv(v, tv);
		s.delay = s.dispersion = s.reference = s.originate = s.receive = s.transmit = v;
		sntp_pack(out, s);
		if (strlen(sntp_inspect(s)) > SNTP_DUMP_SIZE - 1)
			abort();
	}
	return 0;
}
