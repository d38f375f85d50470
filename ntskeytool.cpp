// SPDX-License-Identifier: ISC
// sntp-nts-keys: makes and rotates the NTS master-key file that
// sntp-responder -K and sntp-nts-ke read.
//   sntp-nts-keys new FILE [PERIOD]   a fresh random chain, PERIOD seconds a key
//   sntp-nts-keys rotate FILE         the file's key moved on to the previous
//                                     period's, forgetting the older ones
// Both write the file atomically (a new file renamed over the old), mode
// 0600, owned as the old file was. rotate is what the shipped timer and
// cron line run; it needs nothing but the clock.
#include "nts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

constexpr char USAGE[] = "usage: sntp-nts-keys new FILE [PERIOD] | rotate FILE";

static int fail(const char *what, const char *file)
{
	fprintf(stderr, "sntp-nts-keys: %s %s\n", what, file);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 2 && (!strcmp(argv[1], "-V") || !strcmp(argv[1], "--version"))) {
		puts("sntp-nts-keys " SNTP_VERSION);
		return 0;
	}
	bool make = argc >= 3 && argc <= 4 && !strcmp(argv[1], "new");
	bool rotate = argc == 3 && !strcmp(argv[1], "rotate");
	if (!make && !rotate) {
		fprintf(stderr, "%s\n", USAGE);
		return 2;
	}
	const char *file = argv[2];
	time_t now = time(nullptr);
	struct nts_keys k = {};
	if (make) {
		char *end = nullptr;
		unsigned long period = argc == 4 ? strtoul(argv[3], &end, 10) : NTS_PERIOD_DEFAULT;
		if ((end && *end) || period < NTS_PERIOD_MIN || period > NTS_PERIOD_MAX) {
			fprintf(stderr, "sntp-nts-keys: PERIOD is seconds, %u to %u\n", NTS_PERIOD_MIN,
			        NTS_PERIOD_MAX);
			return 2;
		}
		k.period = (uint32_t)period;
		k.index = nts_period_of(k, (uint64_t)now);
		if (getrandom(k.key, sizeof k.key, 0) != (ssize_t)sizeof k.key)
			return fail("no randomness for", file);
	} else {
		if (nts_keys_read(file, k) != NTS_LOADED)
			return fail("cannot read a key file from", file);
		// The previous period's key is kept, so that cookies given just
		// before the turn still open.
		uint32_t keep = nts_period_of(k, (uint64_t)now);
		keep = keep > 0 ? keep - 1 : 0;
		if (keep > k.index) {
			struct nts_master m;
			if (!nts_master_for(k, keep, m))
				return fail("is too stale to move on (make a new one):", file);
			memcpy(k.key, m.key, sizeof k.key);
			k.index = keep;
			memset(&m, 0, sizeof m);
		}
	}
	bool ok = nts_keys_write(file, k);
	memset(&k, 0, sizeof k);
	return ok ? 0 : fail("cannot write", file);
}
