// SPDX-License-Identifier: ISC
// Tests of the SNTP message library: time values, the header codec, the dump.
#include "sntp.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

Bytes packed_ts(double ts)
{
	Bytes b(8);
	pack_ts(b.data(), ts);
	return b;
}

std::string hex(const Bytes &b)
{
	std::string s;
	char two[4];
	for (unsigned char c : b) {
		snprintf(two, sizeof two, "%s%02X", s.empty() ? "" : " ", c);
		s += two;
	}
	return s;
}

// ---- 32-bit words ----

TEST(Word, PackAndUnpackAreBigEndianAndUnsigned)
{
	struct {
		uint32_t val;
		Bytes wire;
	} cases[] = {
	    {0x00000000u, {0x00, 0x00, 0x00, 0x00}},
	    {0x01020304u, {0x01, 0x02, 0x03, 0x04}},
	    {0x80000000u, {0x80, 0x00, 0x00, 0x00}},
	    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex(c.wire));
		Bytes b(6, 0xAA); // guard bytes either side of the word
		pack_ul(b.data() + 1, c.val);
		EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 5), c.wire);
		EXPECT_EQ(b[0], 0xAA);
		EXPECT_EQ(b[5], 0xAA);
		EXPECT_EQ(unpack_ul(c.wire.data()), c.val);
	}
	EXPECT_EQ(unpack_ul(Bytes{0xFF, 0xFF, 0xFF, 0xFF}.data()), 4294967295u);
}

// ---- timestamps ----

// Unpacking then packing again: exact below 2^21 s, rounded to 2^-21 s
// (ties to even, carrying into the seconds) in the present era half.
TEST(Timestamp, RoundTripRoundsAsTheDoubleDoes)
{
	struct {
		Bytes in, out;
	} cases[] = {
	    {{0xE8, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, {0xE8, 0, 0, 0, 0x12, 0x34, 0x58, 0x00}},
	    {{0xE8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0xE8, 0, 0, 1, 0x00, 0x00, 0x00, 0x00}},
	    {{0xE8, 0, 0, 0, 0x00, 0x00, 0x04, 0x00}, {0xE8, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
	    {{0xE8, 0, 0, 0, 0x00, 0x00, 0x0C, 0x00}, {0xE8, 0, 0, 0, 0x00, 0x00, 0x10, 0x00}},
	    {{0x00, 0x1F, 0xFF, 0xFF, 0xAB, 0xCD, 0xEF, 0x01},
	     {0x00, 0x1F, 0xFF, 0xFF, 0xAB, 0xCD, 0xEF, 0x01}},
	    {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
	     {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
	    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
	     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex(c.in));
		EXPECT_EQ(hex(packed_ts(unpack_ts(c.in.data()))), hex(c.out));
	}
}

TEST(Timestamp, UnpackAtTheTopOfTheEra)
{
	Bytes all_ff(8, 0xFF);
	EXPECT_EQ(unpack_ts(all_ff.data()), 4294967296.0);
	Bytes below = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF};
	EXPECT_LT(unpack_ts(below.data()), 4294967296.0);
	EXPECT_GT(unpack_ts(below.data()), 4294967295.0);
}

TEST(Timestamp, PackValues)
{
	struct {
		const char *what;
		double ts;
		Bytes wire;
	} cases[] = {
	    {"halving rule, odd word", 0.7500000001, {0, 0, 0, 0, 0xC0, 0x00, 0x00, 0x01}},
	    {"exact fraction", 0.75, {0, 0, 0, 0, 0xC0, 0x00, 0x00, 0x00}},
	    {"zero", 0.0, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"odd whole seconds in the upper half",
	     4294967295.0,
	     {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
	    {"2^31 - 1", 2147483647.0, {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
	    // era 1: seconds modulo 2^32
	    {"start of era 1", 4294967296.0, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"inside era 1", 4294967296.0 + 5.5, {0, 0, 0, 5, 0x80, 0, 0, 0}},
	    {"era 2", 2 * 4294967296.0 + 7.0, {0, 0, 0, 7, 0, 0, 0, 0}},
	    // no time to give: all zero, "unknown" on the wire
	    {"clock failure", -1.0, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"small negative", -0.25, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"NaN", NAN, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"+inf", INFINITY, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {"-inf", -INFINITY, {0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(hex(packed_ts(c.ts)), hex(c.wire));
	}
}

// ---- system time ----

constexpr time_t E8FE6F80_UNIX = 0xE8FE6F80LL - 2208988800LL;

TEST(SystemTime, ClockReadingsPack)
{
	struct {
		struct timeval tv;
		Bytes wire;
	} cases[] = {
	    {{0, 0}, {0x83, 0xAA, 0x7E, 0x80, 0, 0, 0, 0}},
	    {{E8FE6F80_UNIX, 500000}, {0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00}},
	    {{E8FE6F80_UNIX, 1}, {0xE8, 0xFE, 0x6F, 0x80, 0x00, 0x00, 0x10, 0x00}},
	    {{E8FE6F80_UNIX, 999999}, {0xE8, 0xFE, 0x6F, 0x80, 0xFF, 0xFF, 0xF0, 0x00}},
	    // 100.25 s after the era rolls over on 2036-02-07
	    {{4294967296LL - 2208988800LL + 100, 250000}, {0, 0, 0, 100, 0x40, 0, 0, 0}},
	    // A 32-bit time_t's last second, 2038-01-19 03:14:07, and 0.75 s past it
	    {{2147483647, 0}, {0x03, 0xAA, 0x7E, 0x7F, 0, 0, 0, 0}},
	    {{2147483648LL, 750000}, {0x03, 0xAA, 0x7E, 0x80, 0xC0, 0, 0, 0}},
	    // 2106-02-07 06:28:16, where an unsigned 32-bit time_t would end
	    {{4294967296LL, 0}, {0x83, 0xAA, 0x7E, 0x80, 0, 0, 0, 0}},
	};
	EXPECT_EQ(sntp_tvtots(cases[0].tv), 2208988800.0);
	for (const auto &c : cases) {
		SCOPED_TRACE((long long)c.tv.tv_sec);
		EXPECT_EQ(hex(packed_ts(sntp_tvtots(c.tv))), hex(c.wire));
	}
}

// A timespec reading is the same instant as the timeval of its microseconds,
// and carries what the double holds beyond them (2^-21 s in this era).
TEST(SystemTime, NanosecondReadingsPack)
{
	const struct timeval tvs[] = {{0, 0},
	                              {E8FE6F80_UNIX, 500000},
	                              {E8FE6F80_UNIX, 1},
	                              {E8FE6F80_UNIX, 999999},
	                              {2147483648LL, 750000},
	                              {4294967296LL - 2208988800LL + 100, 250000}};
	for (const auto &tv : tvs) {
		SCOPED_TRACE(tv.tv_usec);
		struct timespec ns = {tv.tv_sec, (long)tv.tv_usec * 1000};
		EXPECT_EQ(hex(packed_ts(sntp_nstots(ns))), hex(packed_ts(sntp_tvtots(tv))));
	}
	// 0.2500005 s: the half microsecond is one unit of 2^-21 s.
	struct timespec ns = {E8FE6F80_UNIX, 250000500};
	EXPECT_EQ(hex(packed_ts(sntp_nstots(ns))),
	          hex({0xE8, 0xFE, 0x6F, 0x80, 0x40, 0x00, 0x08, 0x00}));
}

TEST(SystemTime, BackToTimevalTruncates)
{
	// From 1970 on: seconds exact, microseconds exact or one less.
	const time_t secs[] = {0,          1,          1000000000,   E8FE6F80_UNIX, 2085978495,
	                       2085978497, 2147483647, 2147483648LL, 4102444800LL /* 2100-01-01 */};
	for (time_t s : secs) {
		for (suseconds_t us = 0; us < 1000000; us += 7919) {
			struct timeval in = {s, us}, out = {-1, -1};
			sntp_tstotv(sntp_tvtots(in), out);
			ASSERT_EQ(out.tv_sec, s);
			ASSERT_TRUE(out.tv_usec == us || out.tv_usec == us - 1)
			    << s << "." << us << " came back as " << out.tv_usec;
		}
	}
	struct {
		double ts;
		time_t sec;
		suseconds_t usec;
	} before_1970[] = {
	    {2208988800.0 - 100 + 0.5, -99, -500000},
	    {2208988800.0 - 0.25, 0, -250000},
	};
	for (const auto &c : before_1970) {
		struct timeval tv;
		sntp_tstotv(c.ts, tv);
		EXPECT_EQ(tv.tv_sec, c.sec);
		EXPECT_EQ(tv.tv_usec, c.usec);
	}
	struct timeval tv = {5, 5};
	sntp_tstotv(NAN, tv);
	EXPECT_EQ(tv.tv_sec, 0);
	EXPECT_EQ(tv.tv_usec, 0);
}

// Against a reference that shares no code with the library: whole seconds
// from time(), with the 70 years from 1900 to 1970 written out.
TEST(SystemTime, NowIsTheWallClock)
{
	const long long unix_to_ntp = 2208988800LL; // 70 * 365 + 17 leap days, in seconds
	long long before = (long long)time(nullptr) + unix_to_ntp;
	double now = sntp_now();
	long long after = (long long)time(nullptr) + unix_to_ntp;
	// time() reads the kernel's coarse clock, which may trail the precise
	// one by a tick (a few ms): the second may turn over for one only.
	EXPECT_GE(now, (double)before);
	EXPECT_LT(now, (double)(after + 1) + 0.05);
	// The same instant on the wire: its seconds field, modulo the era.
	unsigned char wire[8];
	pack_ts(wire, now);
	long long secs = unpack_ul(wire);
	EXPECT_EQ(secs, (long long)now % 4294967296LL);
}

// ---- header codec ----

// The example header: li 3, vn 4, client; poll 250, precision -20,
// delay 1.5 s, dispersion 0.25 s, "LOCL", transmit 2.25 s.
Bytes example_header()
{
	Bytes b(SNTP_HEADER_SIZE, 0);
	const unsigned char head[16] = {
	    0xE3, 0x00, 0xFA, 0xEC,  // [0,4) li/vn/mode, stratum, poll, precision
	    0x00, 0x01, 0x80, 0x00,  // [4,8) delay
	    0x00, 0x00, 0x40, 0x00,  // [8,12) dispersion
	    0x4C, 0x4F, 0x43, 0x4C}; // [12,16) identifier
	memcpy(b.data(), head, sizeof head);
	const unsigned char xmt[8] = {0, 0, 0, 2, 0x40, 0, 0, 0}; // [40,48) transmit
	memcpy(b.data() + 40, xmt, sizeof xmt);
	return b;
}

TEST(Header, UnpackFields)
{
	Bytes b = example_header();
	struct sntp s;
	sntp_unpack(s, b.data());
	EXPECT_EQ(s.li, 3);
	EXPECT_EQ(s.vn, 4);
	EXPECT_EQ(s.mode, 3);
	EXPECT_EQ(s.stratum, 0);
	EXPECT_EQ(s.poll, 250);
	EXPECT_EQ(s.precision, -20);
	EXPECT_EQ(s.delay, 1.5);
	EXPECT_EQ(s.dispersion, 0.25);
	EXPECT_EQ(memcmp(s.identifier, "LOCL", 4), 0);
	EXPECT_EQ(s.reference, 0.0);
	EXPECT_EQ(s.originate, 0.0);
	EXPECT_EQ(s.receive, 0.0);
	EXPECT_EQ(s.transmit, 2.25);

	Bytes out(SNTP_HEADER_SIZE, 0xAA);
	sntp_pack(out.data(), s);
	EXPECT_EQ(hex(out), hex(b));
}

TEST(Header, FirstBytePrecisionAndPoll)
{
	struct {
		unsigned char b0;
		int li, vn, mode;
	} cases[] = {{0x23, 0, 4, 3}, {0x1B, 0, 3, 3}, {0xE3, 3, 4, 3},
	             {0x24, 0, 4, 4}, {0xFF, 3, 7, 7}, {0x00, 0, 0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.b0);
		Bytes b(SNTP_HEADER_SIZE, 0);
		b[0] = c.b0;
		b[2] = 0xFA;
		b[3] = 0xFA;
		struct sntp s;
		sntp_unpack(s, b.data());
		EXPECT_EQ(s.li, c.li);
		EXPECT_EQ(s.vn, c.vn);
		EXPECT_EQ(s.mode, c.mode);
		EXPECT_EQ(s.poll, 250);
		EXPECT_EQ(s.precision, -6);
		Bytes out(SNTP_HEADER_SIZE);
		sntp_pack(out.data(), s);
		EXPECT_EQ(out[0], c.b0);
		EXPECT_EQ(out[2], 0xFA);
		EXPECT_EQ(out[3], 0xFA);
	}
}

TEST(Header, ShortFixedPoint)
{
	Bytes b(SNTP_HEADER_SIZE, 0);
	const unsigned char big[4] = {0xFF, 0xFF, 0xFF, 0xFF};
	memcpy(b.data() + 4, big, 4); // [4,8) delay: unsigned, never negative
	struct sntp s;
	sntp_unpack(s, b.data());
	EXPECT_EQ(s.delay, 65536.0 - 0x1p-16);
	EXPECT_EQ(s.dispersion, 0.0);

	struct {
		double seconds;
		Bytes wire;
	} cases[] = {
	    {1.5, {0x00, 0x01, 0x80, 0x00}},
	    {0.0, {0x00, 0x00, 0x00, 0x00}},
	    {0x1p-17, {0x00, 0x00, 0x00, 0x00}}, // truncated, not rounded
	    {65536.0 - 0x1p-16, {0xFF, 0xFF, 0xFF, 0xFF}},
	    // out of range: clamped rather than undefined
	    {-1.0, {0x00, 0x00, 0x00, 0x00}},
	    {NAN, {0x00, 0x00, 0x00, 0x00}},
	    {65536.0, {0xFF, 0xFF, 0xFF, 0xFF}},
	    {1e300, {0xFF, 0xFF, 0xFF, 0xFF}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.seconds);
		s.delay = c.seconds;
		s.dispersion = c.seconds;
		Bytes out(SNTP_HEADER_SIZE);
		sntp_pack(out.data(), s);
		EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), c.wire);
		EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), c.wire);
	}
}

TEST(Header, AnyBytesKeepTheFirstSixteen)
{
	uint32_t x = 12345;
	for (int round = 0; round < 2000; round++) {
		Bytes b(SNTP_HEADER_SIZE);
		for (auto &c : b) {
			x = x * 1103515245u + 12345u;
			c = (unsigned char)(x >> 23);
		}
		if (round == 0)
			std::fill(b.begin(), b.end(), 0xFF);
		struct sntp s;
		sntp_unpack(s, b.data());
		Bytes out(SNTP_HEADER_SIZE);
		sntp_pack(out.data(), s);
		ASSERT_EQ(hex(Bytes(out.begin(), out.begin() + 16)),
		          hex(Bytes(b.begin(), b.begin() + 16)));
	}
}

// ---- dump ----

int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

TEST(Dump, ExampleText)
{
	Bytes b = example_header();
	struct sntp s;
	sntp_unpack(s, b.data());
	EXPECT_STREQ(sntp_inspect(s), "li: 3\n"
	                              "vn: 4\n"
	                              "mode:3\n"
	                              "stratum: 0\n"
	                              "poll: 250\n"
	                              "precision: -20\n"
	                              "delay: 1.500000\n"
	                              "dispersion: 0.250000\n"
	                              "identifier: 4c 4f 43 4c\n"
	                              "reference: 0.000000\n"
	                              "originate: 0.000000\n"
	                              "receive: 0.000000\n"
	                              "transmit: 2.250000\n");
}

TEST(Dump, ZeroIdentifierAndTheSharedBuffer)
{
	Bytes b(SNTP_HEADER_SIZE, 0);
	struct sntp zero;
	sntp_unpack(zero, b.data());
	const char *first = sntp_inspect(zero);
	EXPECT_NE(strstr(first, "\nidentifier: 00 00 00 00\n"), nullptr);

	Bytes e = example_header();
	struct sntp other;
	sntp_unpack(other, e.data());
	const char *second = sntp_inspect(other);
	EXPECT_EQ(first, second);
	EXPECT_EQ(strstr(first, "identifier: 00 00 00 00"), nullptr);
}

TEST(Dump, SizeBounds)
{
	// The widest decoded record still fits in 240 characters and 13 lines.
	Bytes b(SNTP_HEADER_SIZE, 0xFF);
	b[3] = 0x80; // precision -128
	struct sntp s;
	sntp_unpack(s, b.data());
	const char *text = sntp_inspect(s);
	EXPECT_LE(strlen(text), 240u);
	EXPECT_EQ(count_lines(text), 13);
	EXPECT_NE(strstr(text, "precision: -128\n"), nullptr);

	// A caller's huge values are cut at the buffer, terminated.
	s.delay = s.dispersion = s.reference = s.originate = s.receive = s.transmit = 1e300;
	text = sntp_inspect(s);
	EXPECT_EQ(strlen(text), (size_t)SNTP_DUMP_SIZE - 1);
}

} // namespace
