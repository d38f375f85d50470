// SPDX-License-Identifier: ISC
// The reply rules: which datagrams are answered and what the answer says.
// Every byte of a reply is written here. Pure: the bytes, the times and the
// claim come in, the reply goes out.
#include "responder.h"

#include <string.h>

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
	memcpy(sntp.identifier, REPLY_IDENTIFIER, sizeof sntp.identifier);
	sntp.reference = received;
	sntp.originate = sntp.transmit;
	sntp.receive = received;
	sntp.transmit = now;

	sntp_pack(buf, sntp);
	memcpy(buf + SNTP_OFF_ORIGINATE, origin, sizeof origin);
}

void reply_set_transmit(unsigned char *buf, double now)
{
	pack_ts(buf + SNTP_OFF_TRANSMIT, now);
}

void reply_kiss(unsigned char *buf, double now)
{
	static const struct claim kiss = {SNTP_LEAP_ALARM, 0, 0.0};
	reply_make(buf, kiss, now, now);
	memcpy(buf + SNTP_OFF_IDENTIFIER, "RATE", 4);
}
