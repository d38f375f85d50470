// SPDX-License-Identifier: ISC
// Clock readings: the wall clock to the nanosecond, the arrival time of a
// datagram the socket did not stamp, and the kernel's clock state (-s).
#include "responder.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
// musl's <sys/ioctl.h> names the socket's arrival-time request; glibc leaves
// it to the kernel's header.
#ifndef SIOCGSTAMPNS
#include <linux/sockios.h>
#endif

// ioctl's request is an unsigned long in glibc and an int in musl. On a
// 32-bit target with a 64-bit time_t the arrival-time request is above
// INT_MAX, and the kernel reads the request as 32 bits: it is passed in the
// C library's own type.
template <typename R, typename A, typename B> static B request_type(R (*)(A, B, ...));
typedef decltype(request_type(&ioctl)) ioctl_request;

// The kernel's limit on its maximum error (16 s): at or past it the clock is
// unsynchronised, whatever STA_UNSYNC says.
constexpr long KERNEL_MAX_ERROR_US = 16000000;

double clock_now_precise()
{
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

// The kernel may still know when the datagram came (when something on the
// machine already has stamping on), but only while the socket carries no
// stamps: after that its last-datagram time is stale. Stamping, once on,
// stays on for the super-server's later starts.
double clock_arrival_fallback(int s)
{
	double when = SNTP_NO_TIME;
	struct timespec ts;
	if (ioctl(s, (ioctl_request)SIOCGSTAMPNS, &ts) == 0)
		when = sntp_nstots(ts);
	int on = 1;
	setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
	return when;
}
