// SPDX-License-Identifier: ISC
// Clock readings: the wall clock as a reply's times take it, and the
// kernel's view of the clock's state (-s). Arrival times come with the
// datagrams, from the socket side.
#include "responder.h"

#include <errno.h>
#include <stdio.h>
#include <sys/timex.h>

// The kernel's limit on its maximum error (16 s): at or past it the clock is
// unsynchronised, whatever STA_UNSYNC says.
constexpr long KERNEL_MAX_ERROR_US = 16000000;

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

// Read without changing anything (modes 0), which needs no privilege.
struct claim clock_kernel_claim(char *why, size_t size)
{
	struct timex tx = {};
	int r = adjtimex(&tx);
	if (r < 0 || tx.maxerror >= KERNEL_MAX_ERROR_US) {
		if (r < 0)
			snprintf(why, size, "clock: unsynchronised (adjtimex failed, errno %d)\n",
			         errno);
		else
			snprintf(why, size,
			         "clock: unsynchronised (maximum error %ld us, status 0x%x)\n",
			         (long)tx.maxerror, (unsigned)tx.status);
		return {SNTP_LEAP_ALARM, SNTP_STRATUM_UNSYNC, 0.0};
	}
	struct claim c = CLAIM_PRIMARY;
	c.li = tx.status & STA_INS ? 1 : tx.status & STA_DEL ? 2 : 0;
	c.dispersion = (double)tx.maxerror * 1e-6;
	snprintf(why, size, "clock: synchronised (maximum error %ld us, status 0x%x, leap %d)\n",
	         (long)tx.maxerror, (unsigned)tx.status, c.li);
	return c;
}

uint64_t clock_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}
