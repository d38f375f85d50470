// SPDX-License-Identifier: ISC
// The reply rules: which datagrams are answered, what the answer claims of
// the clock, and every byte of it. Pure: the bytes, the times and the claim
// come in, the reply goes out.
#include "responder.h"

#include <string.h>
#include <sys/timex.h>

// The kernel's limit on its maximum error (16 s): at or past it the clock is
// unsynchronised, whatever STA_UNSYNC says.
constexpr long KERNEL_MAX_ERROR_US = 16000000;
// A server whose clock is not synchronised: an alarm, stratum 16.
constexpr struct claim CLAIM_UNSYNC = {
    SNTP_LEAP_ALARM, SNTP_STRATUM_UNSYNC, 0, {'L', 'O', 'C', 'L'}};

enum verdict reply_verdict(const unsigned char *buf, size_t n)
{
	if (n < (size_t)SNTP_HEADER_SIZE)
		return TOO_SHORT;
	int mode = buf[0] & 7;
	// These modes are themselves answers; replying to them would let two
	// servers bounce one forged packet between each other forever.
	if (mode == SNTP_MODE_SYMMETRIC_PASSIVE || mode == SNTP_MODE_SERVER)
		return IS_A_REPLY;
	return ANSWER;
}

struct claim reply_claim(const struct kernel_clock &k)
{
	if (k.error || k.maxerror >= KERNEL_MAX_ERROR_US)
		return CLAIM_UNSYNC;
	struct claim c = CLAIM_PRIMARY;
	c.li = k.status & STA_INS ? 1 : k.status & STA_DEL ? 2 : 0;
	// Microseconds, below 16 s, into 16.16 seconds, truncated.
	c.dispersion = k.maxerror > 0 ? (uint32_t)((double)k.maxerror * 1e-6 * 65536.0) : 0;
	return c;
}

bool reply_unsynchronised(const struct claim &c)
{
	return c.stratum == SNTP_STRATUM_UNSYNC;
}

void reply_make(unsigned char *buf, const struct claim &claim, double received, double now)
{
	// Clients match the reply by these exact bytes: copied, never decoded.
	memcpy(buf + SNTP_OFF_ORIGINATE, buf + SNTP_OFF_TRANSMIT, 8);
	// The version and the poll are the client's own, echoed.
	int vn = buf[0] >> 3 & 7, mode = buf[0] & 7;
	mode = mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	buf[0] = (unsigned char)(claim.li << 6 | vn << 3 | mode);
	buf[1] = (unsigned char)claim.stratum;
	buf[3] = (unsigned char)REPLY_PRECISION;
	pack_ul(buf + SNTP_OFF_DELAY, 0);
	pack_ul(buf + SNTP_OFF_DISPERSION, claim.dispersion);
	memcpy(buf + SNTP_OFF_IDENTIFIER, claim.identifier, sizeof claim.identifier);
	pack_ts(buf + SNTP_OFF_REFERENCE, received);
	pack_ts(buf + SNTP_OFF_RECEIVE, received);
	pack_ts(buf + SNTP_OFF_TRANSMIT, now);
}
