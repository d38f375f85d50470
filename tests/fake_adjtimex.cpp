// SPDX-License-Identifier: ISC
// Preloaded into the dynamic build: answers adjtimex(2) and ntp_adjtime(3)
// from the environment instead of the kernel, so that tests can show the
// program any clock state without touching the machine's.
//   FAKE_TIMEX_FAIL=1        the call fails with EPERM
//   FAKE_TIMEX_STATUS=0x40   the status bits (STA_UNSYNC, STA_INS, ...)
//   FAKE_TIMEX_MAXERROR=N    the maximum error in microseconds
//   FAKE_TIMEX_SPIN_US=N     each call takes N microseconds (spinning on the
//                            clock, which the program's filter allows)
//   FAKE_TIMEX_SYNCED_CALLS=N  the first N calls of the process answer as
//                            above; every one after them says the clock is
//                            unsynchronised (STA_UNSYNC, maximum error 16 s)
// A call that asks to change anything (modes other than 0) aborts the
// program: it must only ever read.
#include <errno.h>
#include <stdlib.h>
#include <sys/timex.h>
#include <time.h>

static long env_number(const char *name, long fallback)
{
	const char *v = getenv(name);
	return v && *v ? strtol(v, nullptr, 0) : fallback;
}

static void spin(long us)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

static int fake(struct timex *tx)
{
	if (tx->modes != 0)
		abort();
	spin(env_number("FAKE_TIMEX_SPIN_US", 0));
	if (env_number("FAKE_TIMEX_FAIL", 0)) {
		errno = EPERM;
		return -1;
	}
	static long calls;
	long synced = env_number("FAKE_TIMEX_SYNCED_CALLS", -1);
	if (synced >= 0 && ++calls > synced) {
		tx->status = STA_UNSYNC;
		tx->maxerror = 16000000;
	} else {
		tx->status = (int)env_number("FAKE_TIMEX_STATUS", 0);
		tx->maxerror = env_number("FAKE_TIMEX_MAXERROR", 0);
	}
	tx->esterror = 0;
	if (tx->status & STA_UNSYNC || tx->maxerror >= 16000000)
		return TIME_ERROR;
	return tx->status & STA_INS ? TIME_INS : tx->status & STA_DEL ? TIME_DEL : TIME_OK;
}

extern "C" int adjtimex(struct timex *tx) noexcept
{
	return fake(tx);
}

// A 32-bit glibc with a 64-bit time_t names both calls by the one symbol.
#if !(defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
extern "C" int ntp_adjtime(struct timex *tx) noexcept
{
	return fake(tx);
}
#endif
