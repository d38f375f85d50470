// SPDX-License-Identifier: ISC
// SNTP message library: NTP time values, the 48-byte header codec and its dump.
#ifndef SNTP_H
#define SNTP_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

// Bytes in the fixed NTP header; nothing past it is read or written.
constexpr int SNTP_HEADER_SIZE = 48;
// Seconds from the NTP epoch (1900-01-01) to the POSIX epoch (1970-01-01).
constexpr double SNTP_EPOCH_OFFSET = 2208988800.0;
// One NTP era: the 32-bit seconds field wraps here, on 2036-02-07 06:28:16 UTC.
constexpr double SNTP_ERA = 4294967296.0;
// What sntp_now returns when the clock cannot be read.
constexpr double SNTP_NO_TIME = -1.0;
// Size of the static dump buffer, terminator included.
constexpr int SNTP_DUMP_SIZE = 1024;

// Leap indicator and stratum of a server whose clock is not synchronised.
constexpr int SNTP_LEAP_ALARM = 3;
constexpr int SNTP_STRATUM_UNSYNC = 16;

constexpr int SNTP_MODE_SYMMETRIC_PASSIVE = 2;
constexpr int SNTP_MODE_CLIENT = 3;
constexpr int SNTP_MODE_SERVER = 4;

// Offsets of the fields in the header.
constexpr int SNTP_OFF_DELAY = 4;
constexpr int SNTP_OFF_DISPERSION = 8;
constexpr int SNTP_OFF_IDENTIFIER = 12;
constexpr int SNTP_OFF_REFERENCE = 16;
constexpr int SNTP_OFF_ORIGINATE = 24;
constexpr int SNTP_OFF_RECEIVE = 32;
constexpr int SNTP_OFF_TRANSMIT = 40;

// One SNTP header; every time quantity in seconds, timestamps since 1900.
struct sntp {
	int li;
	int vn;
	int mode;
	int stratum;
	int poll;
	int8_t precision;
	double delay;
	double dispersion;
	unsigned char identifier[4];
	double reference;
	double originate;
	double receive;
	double transmit;
};

// Writes val big-endian into buf[0..3].
void pack_ul(unsigned char *buf, uint32_t val);
// Reads an unsigned big-endian word from buf[0..3].
uint32_t unpack_ul(const unsigned char *buf);
// Writes ts as a 64-bit timestamp into buf[0..7]; see sntp.cpp for odd values.
void pack_ts(unsigned char *buf, double ts);
// Reads a 64-bit timestamp from buf[0..7].
double unpack_ts(const unsigned char *buf);
// The NTP time value of a system time.
double sntp_tvtots(const struct timeval &tv);
// The same for a system time to the nanosecond (a timespec, "ns").
double sntp_nstots(const struct timespec &ns);
// The system time of an NTP time value, truncated to the microsecond.
void sntp_tstotv(double ts, struct timeval &tv);
// The wall clock as an NTP time value, or SNTP_NO_TIME.
double sntp_now();
// Decodes the 48 bytes at buf into sntp; accepts any content.
void sntp_unpack(struct sntp &sntp, const unsigned char *buf);
// Encodes sntp into the 48 bytes at buf.
void sntp_pack(unsigned char *buf, const struct sntp &sntp);
// Renders sntp as 13 lines of text in a static buffer, valid until the next call.
const char *sntp_inspect(const struct sntp &sntp);

#endif
