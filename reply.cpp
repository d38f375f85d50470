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
    SNTP_LEAP_ALARM, SNTP_STRATUM_UNSYNC, 0.0, {'L', 'O', 'C', 'L'}};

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
	c.dispersion = (double)k.maxerror * 1e-6;
	return c;
}

bool reply_unsynchronised(const struct claim &c)
{
	return c.stratum == SNTP_STRATUM_UNSYNC;
}

void reply_make(unsigned char *buf, const struct claim &claim, double received, double now)
{
	struct sntp sntp;
	sntp_unpack(sntp, buf);
	// Clients match the reply by these exact bytes; the decoded value has
	// lost the low fraction bits.
	unsigned char origin[8];
	memcpy(origin, buf + SNTP_OFF_TRANSMIT, sizeof origin);

	sntp.li = claim.li;
	sntp.mode = sntp.mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	sntp.stratum = claim.stratum;
	sntp.precision = REPLY_PRECISION;
	sntp.delay = 0.0;
	sntp.dispersion = claim.dispersion;
	memcpy(sntp.identifier, claim.identifier, sizeof sntp.identifier);
	sntp.reference = received;
	sntp.originate = sntp.transmit;
	sntp.receive = received;
	sntp.transmit = now;

	sntp_pack(buf, sntp);
	memcpy(buf + SNTP_OFF_ORIGINATE, origin, sizeof origin);
}
