// SPDX-License-Identifier: ISC
// Preloaded into the dynamic build: the monotonic clock that the table of
// clients counts its ticks by (CLOCK_MONOTONIC_COARSE) stands still from
// its first reading, so that every datagram of a run comes at the run's
// first tick. The other clocks are the kernel's.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
	static struct timespec first;
	static bool read;
	if (clock == CLOCK_MONOTONIC_COARSE && read) {
		*ts = first;
		return 0;
	}
	int r = (int)syscall(SYS_clock_gettime, clock, ts);
	if (clock == CLOCK_MONOTONIC_COARSE && r == 0) {
		first = *ts;
		read = true;
	}
	return r;
}
