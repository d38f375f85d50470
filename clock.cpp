// SPDX-License-Identifier: ISC
// Clock readings: the wall clock as a reply's times take it, the monotonic
// clock the client table's ticks count, and the kernel's view of the
// clock's state (-s). Arrival times come with the datagrams, from the
// socket side.
#include "responder.h"

#include <errno.h>
#include <sys/timex.h>

double clock_now()
{
	// The nanoseconds are more than the time value keeps (about half a
	// microsecond at today's dates), and rounded into it, not truncated to
	// the microsecond first.
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts) < 0)
		return SNTP_NO_TIME;
	return sntp_nstots(ts);
}

uint64_t clock_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

// Read without changing anything (modes 0), which needs no privilege.
struct kernel_clock clock_kernel()
{
	struct timex tx = {};
	struct kernel_clock k = {};
	if (adjtimex(&tx) < 0) {
		k.error = errno ? errno : EINVAL;
		return k;
	}
	k.maxerror = (long)tx.maxerror;
	k.status = (unsigned)tx.status;
	return k;
}
