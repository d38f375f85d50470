// SPDX-License-Identifier: ISC
// Unit tests of the reply rules: the verdict on each kind of datagram and
// every byte of the reply, from fixed times, with no socket in the way (the
// requests and hex() are the end-to-end tests' own, from support.h).
#include "responder.h"
#include "support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// A quarter and a half second past E9 51 8E 00 (2024-01-16 23:21:36 UTC) in NTP seconds.
const double received = (double)0xE9518E00 + 0.25, now = (double)0xE9518E00 + 0.5;

TEST(Verdict, EveryModeAndLength)
{
	struct {
		unsigned char b0;
		size_t len;
		enum verdict want;
	} cases[] = {
	    {0x23, 48, ANSWER},     {0x1B, 48, ANSWER},     {0x21, 48, ANSWER},
	    {0x20, 48, ANSWER},     {0x25, 48, ANSWER},     {0x26, 48, ANSWER},
	    {0x27, 48, ANSWER},     {0x23, 1500, ANSWER},   {0x22, 48, IS_A_REPLY},
	    {0x24, 48, IS_A_REPLY}, {0xE4, 48, IS_A_REPLY}, {0x1A, 1500, IS_A_REPLY},
	    {0x23, 47, TOO_SHORT},  {0x23, 0, TOO_SHORT},   {0x24, 12, TOO_SHORT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.b0) + " " + std::to_string(c.len));
		EXPECT_EQ(reply_verdict(request(c.b0).data(), c.len), c.want);
	}
}

TEST(Reply, EveryByteFromTheTimesAndTheClaim)
{
	struct {
		const char *what;
		unsigned char b0;
		struct claim claim;
		const char *head; // [0,16) of the reply
	} cases[] = {
	    {"v4 client", 0x23, CLAIM_PRIMARY, "240106fa00000000000000004c4f434c"},
	    {"v3 client", 0x1B, CLAIM_PRIMARY, "1c0106fa00000000000000004c4f434c"},
	    {"leap bits cleared", 0xE3, CLAIM_PRIMARY, "240106fa00000000000000004c4f434c"},
	    {"symmetric active", 0x21, CLAIM_PRIMARY, "220106fa00000000000000004c4f434c"},
	    {"mode 0", 0x20, CLAIM_PRIMARY, "220106fa00000000000000004c4f434c"},
	    {"kernel: unsynchronised", 0x23, reply_claim({0, 16000000, 0x40}),
	     "e41006fa00000000000000004c4f434c"},
	    {"kernel: no answer", 0x23, reply_claim({EPERM, 0, 0}),
	     "e41006fa00000000000000004c4f434c"},
	    // 1.5 ms of maximum error is 0x62 units of 2^-16 s, truncated.
	    {"kernel: insertion armed", 0x23, reply_claim({0, 1500, 0x10}),
	     "640106fa00000000000000624c4f434c"},
	    {"kernel: deletion armed", 0x23, reply_claim({0, 1500, 0x20}),
	     "a40106fa00000000000000624c4f434c"},
	    // The kiss: an alarm, stratum 0, RATE; its times are the server's
	    // as any reply's, and the originate is the request's.
	    {"kiss", 0x23, CLAIM_KISS, "e40006fa000000000000000052415445"},
	    {"kiss to a v3 client", 0x1B, CLAIM_KISS, "dc0006fa000000000000000052415445"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes req = request(c.b0);
		Bytes r = req;
		reply_make(r.data(), c.claim, received, now);
		EXPECT_EQ(hex(r.data(), 16), c.head);
		// reference and receive: the arrival; originate: the request's
		// transmit byte for byte; transmit: now.
		EXPECT_EQ(hex(r.data() + 16, 8), "e9518e0040000000");
		EXPECT_EQ(hex(r.data() + 24, 8), "e800000012345678");
		EXPECT_EQ(hex(r.data() + 32, 8), "e9518e0040000000");
		EXPECT_EQ(hex(r.data() + 40, 8), "e9518e0080000000");
	}
}

// The clock that could not be read (SNTP_NO_TIME) is sent as "time unknown".
TEST(Reply, UnreadableClockIsZeroOnTheWire)
{
	Bytes r = request(0x23);
	reply_make(r.data(), CLAIM_PRIMARY, SNTP_NO_TIME, SNTP_NO_TIME);
	for (int off : {SNTP_OFF_REFERENCE, SNTP_OFF_RECEIVE, SNTP_OFF_TRANSMIT})
		EXPECT_EQ(hex(r.data() + off, 8), "0000000000000000") << off;
	EXPECT_EQ(hex(r.data() + SNTP_OFF_ORIGINATE, 8), "e800000012345678");
}

} // namespace
