// SPDX-License-Identifier: ISC
// SNTP message library.
#include "sntp.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>

void pack_ul(unsigned char *buf, uint32_t val)
{
	buf[0] = (unsigned char)(val >> 24);
	buf[1] = (unsigned char)(val >> 16);
	buf[2] = (unsigned char)(val >> 8);
	buf[3] = (unsigned char)val;
}

uint32_t unpack_ul(const unsigned char *buf)
{
	return (uint32_t)buf[0] << 24 | (uint32_t)buf[1] << 16 | (uint32_t)buf[2] << 8 |
	       (uint32_t)buf[3];
}

// Converts 0 <= v < 2^32 to a word. From 2^31 - 1 up, the value is halved
// first so that the conversion never leaves the range of a signed 32-bit
// integer; the low bit lost on the way is put back when the halves differ.
static uint32_t double_to_word(double v)
{
	if (v >= 2147483647.0) {
		uint32_t word = (uint32_t)(v * 0.5) * 2u;
		if ((double)word != v)
			word += 1;
		return word;
	}
	return (uint32_t)v;
}

// A negative value (the clock-failure -1.0) or NaN is written as all zero
// bits, which the protocol reads as "time unknown". From 2^32 on, the seconds
// are taken modulo 2^32: the era rolls over on 2036-02-07 and the wire
// format carries no era number, so peers resolve it themselves.
void pack_ts(unsigned char *buf, double ts)
{
	if (ts >= SNTP_ERA)
		ts = fmod(ts, SNTP_ERA);
	if (!(ts >= 0.0)) {
		pack_ul(buf, 0);
		pack_ul(buf + 4, 0);
		return;
	}
	double i;
	double f = modf(ts, &i);
	pack_ul(buf, double_to_word(i));
	pack_ul(buf + 4, double_to_word(f * 4294967296.0));
}

double unpack_ts(const unsigned char *buf)
{
	double s = (double)unpack_ul(buf);
	double f = (double)unpack_ul(buf + 4);
	return s + f * 0x1p-32;
}

double sntp_tvtots(const struct timeval &tv)
{
	return ((double)tv.tv_sec + SNTP_EPOCH_OFFSET) + (double)tv.tv_usec * 0.000001;
}

double sntp_nstots(const struct timespec &ns)
{
	return ((double)ns.tv_sec + SNTP_EPOCH_OFFSET) + (double)ns.tv_nsec * 1e-9;
}

// time_t is a signed integer of 32 or 64 bits, depending on the C library
// and the target; 2^(bits-1) bounds it.
constexpr uint64_t TIME_T_BOUND = (uint64_t)1 << (sizeof(time_t) * CHAR_BIT - 1);
constexpr time_t TIME_T_MAX = (time_t)(TIME_T_BOUND - 1);
constexpr time_t TIME_T_MIN = -TIME_T_MAX - 1;

// Seconds that do not fit time_t saturate; NaN gives the POSIX epoch.
void sntp_tstotv(double ts, struct timeval &tv)
{
	double i;
	double f = modf(ts - SNTP_EPOCH_OFFSET, &i);
	if (isnan(i)) {
		tv.tv_sec = 0;
		tv.tv_usec = 0;
	} else if (i >= (double)TIME_T_BOUND) {
		tv.tv_sec = TIME_T_MAX;
		tv.tv_usec = 0;
	} else if (i < -(double)TIME_T_BOUND) {
		tv.tv_sec = TIME_T_MIN;
		tv.tv_usec = 0;
	} else {
		tv.tv_sec = (time_t)i;
		tv.tv_usec = (suseconds_t)(f * 1000000.0);
	}
}

double sntp_now()
{
	struct timeval tv;
	if (gettimeofday(&tv, nullptr) < 0)
		return SNTP_NO_TIME;
	return sntp_tvtots(tv);
}

void sntp_unpack(struct sntp &sntp, const unsigned char *buf)
{
	sntp.li = buf[0] >> 6;
	sntp.vn = (buf[0] >> 3) & 7;
	sntp.mode = buf[0] & 7;
	sntp.stratum = buf[1];
	sntp.poll = buf[2];
	sntp.precision = (int8_t)buf[3];
	sntp.delay = (double)unpack_ul(buf + SNTP_OFF_DELAY) * 0x1p-16;
	sntp.dispersion = (double)unpack_ul(buf + SNTP_OFF_DISPERSION) * 0x1p-16;
	for (int i = 0; i < 4; i++)
		sntp.identifier[i] = buf[SNTP_OFF_IDENTIFIER + i];
	sntp.reference = unpack_ts(buf + SNTP_OFF_REFERENCE);
	sntp.originate = unpack_ts(buf + SNTP_OFF_ORIGINATE);
	sntp.receive = unpack_ts(buf + SNTP_OFF_RECEIVE);
	sntp.transmit = unpack_ts(buf + SNTP_OFF_TRANSMIT);
}

// 16.16 fixed point, truncated. Out of range: negative or NaN gives 0, and
// 65536 s or more the largest value.
static uint32_t pack_short(double seconds)
{
	double v = seconds * 65536.0;
	if (!(v >= 0.0))
		return 0;
	if (v >= 4294967296.0)
		return UINT32_MAX;
	return (uint32_t)v;
}

void sntp_pack(unsigned char *buf, const struct sntp &sntp)
{
	buf[0] = (unsigned char)(sntp.li << 6 | sntp.vn << 3 | sntp.mode);
	buf[1] = (unsigned char)sntp.stratum;
	buf[2] = (unsigned char)sntp.poll;
	buf[3] = (unsigned char)sntp.precision;
	pack_ul(buf + SNTP_OFF_DELAY, pack_short(sntp.delay));
	pack_ul(buf + SNTP_OFF_DISPERSION, pack_short(sntp.dispersion));
	for (int i = 0; i < 4; i++)
		buf[SNTP_OFF_IDENTIFIER + i] = sntp.identifier[i];
	pack_ts(buf + SNTP_OFF_REFERENCE, sntp.reference);
	pack_ts(buf + SNTP_OFF_ORIGINATE, sntp.originate);
	pack_ts(buf + SNTP_OFF_RECEIVE, sntp.receive);
	pack_ts(buf + SNTP_OFF_TRANSMIT, sntp.transmit);
}

const char *sntp_inspect(const struct sntp &sntp)
{
	static char text[SNTP_DUMP_SIZE];
	snprintf(text, sizeof text,
	         "li: %d\nvn: %d\nmode:%d\nstratum: %d\npoll: %d\nprecision: %d\n"
	         "delay: %f\ndispersion: %f\nidentifier: %02x %02x %02x %02x\n"
	         "reference: %f\noriginate: %f\nreceive: %f\ntransmit: %f\n",
	         sntp.li, sntp.vn, sntp.mode, sntp.stratum, sntp.poll, (int)sntp.precision,
	         sntp.delay, sntp.dispersion, (unsigned)sntp.identifier[0],
	         (unsigned)sntp.identifier[1], (unsigned)sntp.identifier[2],
	         (unsigned)sntp.identifier[3], sntp.reference, sntp.originate, sntp.receive,
	         sntp.transmit);
	return text;
}
