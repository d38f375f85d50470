// SPDX-License-Identifier: ISC
// The table of sources (clients.cpp) driven directly: batches of senders
// made up here, a clock that moves only when told (clock_ms below stands
// in for clock.cpp's) and the logger's lines kept for the test.
#include "responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <string>
#include <vector>

namespace
{
uint64_t fake_ms;
std::vector<std::string> logged;
} // namespace

uint64_t clock_ms()
{
	return fake_ms;
}

double clock_now()
{
	return SNTP_ERA + (double)fake_ms / 1000.0;
}

void log_message(int, const char *text)
{
	logged.push_back(text);
}

// The hash's key, fixed, in place of the C library's: where a thousand
// addresses land among the table's sets is then the same on every run.
// With a random key about one run in eight put nine of them in one set of
// eight, and the churn there is not what these tests are about (eviction
// has a test of its own). SNTP_TEST_KEY picks another key, to try one.
extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int)
{
	const char *seed = getenv("SNTP_TEST_KEY");
	unsigned char b = (unsigned char)(seed ? atoi(seed) : 1);
	unsigned char *p = (unsigned char *)buf;
	for (size_t i = 0; i < len; i++)
		p[i] = (unsigned char)(b + 37 * i);
	return (ssize_t)len;
}

namespace
{

struct sockaddr_storage v4(uint32_t addr)
{
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(addr);
	return ss;
}

// An IPv6 address: the /64 prefix, then the interface's 64 bits.
struct sockaddr_storage v6(uint64_t prefix, uint64_t iid)
{
	struct sockaddr_storage ss = {};
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	sin6->sin6_family = AF_INET6;
	for (int i = 0; i < 8; i++) {
		sin6->sin6_addr.s6_addr[i] = (unsigned char)(prefix >> (56 - 8 * i));
		sin6->sin6_addr.s6_addr[8 + i] = (unsigned char)(iid >> (56 - 8 * i));
	}
	return ss;
}

// An IPv4 address as a dual-stack socket shows it.
struct sockaddr_storage v4_mapped(uint32_t addr)
{
	return v6(0, 0xffff00000000ull | addr);
}

constexpr uint64_t DOC = 0x20010db800010000ull; // 2001:db8:1::/64
const struct sockaddr_storage A = v4(0x0a000001), B = v4(0x0a000002);

// Counts of what a source was given.
struct tally {
	int admitted = 0, kissed = 0, refused = 0;
	int answered() const
	{
		return admitted + kissed;
	}
};

// A run of the table: started at the fake clock's time, with -r rate.
struct run {
	static struct batch b;

	explicit run(double rate = 0)
	{
		fake_ms = 10000;
		logged.clear();
		// The table keeps a pointer to the run's options.
		static struct options opt;
		opt = {};
		opt.lingering = true;
		opt.linger = 10;
		opt.rate = rate;
		opt.debug = true;
		clients_start(opt);
	}
	// One batch of datagrams from peers (at most BATCH), read with the
	// queue at fill, then each asked about in turn; what each got is
	// added to the tally of its peer's tag.
	void batch(const std::vector<struct sockaddr_storage> &peers, double fill = 0,
	           std::vector<tally> *tallies = nullptr, const std::vector<int> *tags = nullptr)
	{
		EXPECT_LE(peers.size(), (size_t)BATCH);
		int got = (int)peers.size();
		for (int i = 0; i < got; i++) {
			b.slot[i].peer = peers[(size_t)i];
			b.slot[i].peer_len = peers[(size_t)i].ss_family == AF_INET6
			                         ? sizeof(struct sockaddr_in6)
			                         : sizeof(struct sockaddr_in);
		}
		clients_batch(b, got, fill);
		last.assign((size_t)got, THROTTLED);
		for (int i = 0; i < got; i++) {
			enum admission a = clients_admit(b.slot[i], true);
			last[(size_t)i] = a;
			if (!tallies)
				continue;
			tally &t = (*tallies)[(size_t)(*tags)[(size_t)i]];
			(a == ADMIT ? t.admitted : a == KISS ? t.kissed : t.refused)++;
		}
	}
	// What one source's datagrams of a batch got.
	tally alone(const struct sockaddr_storage &peer, int count, double fill = 0)
	{
		std::vector<tally> t(1);
		std::vector<int> tags((size_t)count, 0);
		batch(std::vector<struct sockaddr_storage>((size_t)count, peer), fill, &t, &tags);
		return t[0];
	}
	std::vector<enum admission> last;
};
struct batch run::b;

// The datagrams of a batch, each with the tag of the tally it counts in.
struct mix {
	std::vector<struct sockaddr_storage> peers;
	std::vector<int> tags;
	void add(const struct sockaddr_storage &p, int tag)
	{
		peers.push_back(p);
		tags.push_back(tag);
	}
};

int count_logged(const std::string &text)
{
	int n = 0;
	for (const std::string &m : logged)
		n += m.find(text) != std::string::npos;
	return n;
}

// ---- the share: under overload, a source above the mean load of the
// sources heard lately is refused ----

TEST(Share, TwoSourcesTakingTurnsAreAtTheirShareAndOneTakingTwoIsNot)
{
	for (int a_per_b : {1, 2}) {
		SCOPED_TRACE(a_per_b);
		run r;
		std::vector<tally> t(2);
		// The run's first datagram is A's, alone; then full batches.
		std::vector<int> first = {0};
		r.batch({A}, 0, &t, &first);
		for (int n = 0; n < 20; n++) {
			mix m;
			for (int i = 0; m.peers.size() < (size_t)BATCH; i++)
				i % (a_per_b + 1) == 0 ? m.add(B, 1) : m.add(A, 0);
			r.batch(m.peers, 0.4, &t, &m.tags);
		}
		EXPECT_EQ(t[1].refused, 0);
		if (a_per_b == 1) {
			EXPECT_EQ(t[0].refused, 0);
			EXPECT_EQ(count_logged("throttled"), 0);
		} else {
			// Overload shows with the second full batch: A is refused
			// from there on, and the log says so once.
			EXPECT_EQ(t[0].admitted, 1 + 85);
			EXPECT_EQ(count_logged("10.0.0.1 throttled"), 1);
			EXPECT_EQ(count_logged("10.0.0.2 throttled"), 0);
		}
	}
}

TEST(Share, AFewRequestsASecondAreNeverThrottled)
{
	// 2 000 sources heard now and then; X asks 3 times a second, Y 6
	// times: both far above the mean, but only Y above a few a second.
	run r;
	std::vector<tally> t(3);
	uint32_t next = 0;
	for (int second = 0; second < 20; second++, fake_ms += 1000) {
		for (int k = 0; k < 2; k++) {
			mix m;
			if (k == 1) {
				for (int i = 0; i < 3; i++)
					m.add(v4(0x0a000001), 1);
				for (int i = 0; i < 6; i++)
					m.add(v4(0x0a000002), 2);
			}
			while (m.peers.size() < (size_t)BATCH)
				m.add(v4(0x0b000000 + next++ % 2000), 0);
			r.batch(m.peers, 0.4, &t, &m.tags);
		}
	}
	EXPECT_EQ(t[1].refused, 0);
	EXPECT_GT(t[2].refused, t[2].admitted);
	EXPECT_EQ(t[0].refused, 0);
}

TEST(Share, ManyPollersBesideASpreadFloodAreNeverThrottled)
{
	// 1 000 addresses each asking once a second, beside 128 flooding ones
	// that keep the queue past half full: a batch every 8 ms, 10 s.
	run r;
	std::vector<tally> t(2);
	uint32_t poller = 0, flooder = 0;
	for (int n = 0; n < 1250; n++, fake_ms += 8) {
		mix m;
		for (int i = 0; i < 8; i++)
			m.add(v4(0x0c000000 + poller++ % 1000), 1);
		while (m.peers.size() < (size_t)BATCH)
			m.add(v4(0x0d000000 + flooder++ % 128), 0);
		r.batch(m.peers, 0.6, &t, &m.tags);
	}
	EXPECT_EQ(t[1].refused, 0);
	EXPECT_EQ(t[1].admitted, 10000);
	EXPECT_LT(t[0].admitted, t[0].refused / 100);
}

// A flood spread over many addresses puts each at the mean: past half
// full, the share is halved and they are refused, not the client asking
// a quarter as often as one of them.
TEST(Share, SpreadFloodRefusedOnceTheQueueIsHalfFull)
{
	for (uint32_t flooders : {32u, 128u, 1024u}) {
		SCOPED_TRACE(flooders);
		run r;
		std::vector<tally> t(2), late(2);
		uint32_t next = 0;
		auto batches = [&](int count, double fill, std::vector<tally> &into) {
			for (int n = 0; n < count; n++, fake_ms++) {
				mix m;
				while (m.peers.size() < (size_t)BATCH) {
					if (next % (4 * flooders) == 0)
						m.add(v4(0x0a000001), 1);
					m.add(v4(0x0e000000 + next++ % flooders), 0);
				}
				m.peers.resize(BATCH);
				m.tags.resize(BATCH);
				r.batch(m.peers, fill, &into, &m.tags);
			}
		};
		// Below half full: with a thousand, a flooder is at the mean (the
		// client asking less moves it by a thousandth), and answered.
		batches(100, 0.4, t);
		if (flooders == 1024) {
			EXPECT_EQ(t[0].refused, 0);
		}
		// Past it, refused from when each has more than a few; and the
		// share stays halved while the queue drains.
		batches(100, 0.6, t);
		batches(100, 0.3, late);
		EXPECT_EQ(t[1].refused + late[1].refused, 0);
		EXPECT_GT(late[1].admitted, 0);
		EXPECT_EQ(late[0].admitted, 0);
		// Until a batch comes back short: the queue is drained.
		std::vector<struct sockaddr_storage> ten;
		for (uint32_t i = 0; i < 10; i++)
			ten.push_back(v4(0x0e000000 + (next + i) % flooders));
		r.batch(ten);
		for (enum admission a : r.last)
			if (flooders == 1024) {
				EXPECT_EQ(a, ADMIT);
			}
	}
}

TEST(Share, OneHostsSlash64IsOneSource)
{
	// 1 000 addresses of one /64 beside a client asking 1 in 64.
	run r;
	std::vector<tally> t(2);
	uint64_t iid = 1;
	for (int n = 0; n < 30; n++) {
		mix m;
		for (int i = 0; m.peers.size() < (size_t)BATCH; i++)
			i % 64 == 63 ? m.add(A, 1) : m.add(v6(DOC, iid++ % 1000), 0);
		r.batch(m.peers, 0.4, &t, &m.tags);
	}
	EXPECT_EQ(t[1].refused, 0);
	// The first full batch, before overload showed.
	EXPECT_EQ(t[0].admitted, 126);
	EXPECT_EQ(count_logged("2001:db8:1::/64 throttled"), 1);
}

// ---- overload: two full batches in a row, lately ----

TEST(Overload, OneAndAHalfBatchesIsNotOverloadTwoFullAre)
{
	run r;
	std::vector<tally> t(2);
	auto three_to_one = [&](int size) {
		mix m;
		for (int i = 0; i < size; i++)
			i % 4 == 3 ? m.add(B, 1) : m.add(A, 0);
		r.batch(m.peers, 0.4, &t, &m.tags);
	};
	r.batch({A});
	three_to_one(BATCH);
	three_to_one(BATCH / 2);
	EXPECT_EQ(t[0].refused + t[1].refused, 0);
	// Two full ones in a row are; A is refused for a second after, while
	// the queue drains.
	three_to_one(BATCH);
	three_to_one(BATCH);
	EXPECT_EQ(t[0].refused, 96);
	fake_ms += 999;
	EXPECT_EQ(r.alone(A, 5).refused, 5);
	fake_ms += 1;
	EXPECT_EQ(r.alone(A, 5).admitted, 5);
	EXPECT_EQ(t[1].refused, 0);
}

TEST(Overload, ASourceAloneHasItsExcessDroppedPastHalfFull)
{
	run r;
	r.batch({A});
	for (int n = 0; n < 3; n++)
		EXPECT_EQ(r.alone(A, BATCH, 0.4).admitted, BATCH);
	// Past half full, a quarter of each batch, until one comes back short.
	for (int n = 0; n < 3; n++)
		EXPECT_EQ(r.alone(A, BATCH, n == 0 ? 0.6 : 0.2).admitted, BATCH / 4);
	EXPECT_EQ(r.alone(A, 50).admitted, 50);
	EXPECT_EQ(count_logged("throttled"), 0);
}

// ---- -r: a bucket per source ----

TEST(RateLimit, AtMostTheRateAndTheBurstKissesIncluded)
{
	// A sender asking 20 times for each reply the rate allows, for as long
	// as the rate takes to allow 100; -r's smallest value included.
	for (double rate : {1.0, 0.1, RATE_MIN}) {
		SCOPED_TRACE(rate);
		run r(rate);
		uint64_t step_ms = (uint64_t)(1000.0 / (20 * rate));
		tally t;
		for (int n = 0; n < 2000; n++, fake_ms += step_ms) {
			tally one = r.alone(A, 1);
			t.admitted += one.admitted;
			t.kissed += one.kissed;
		}
		// The burst, 8, and 100 more, give or take the last token.
		EXPECT_GE(t.answered(), 8 + 100 - 1);
		EXPECT_LE(t.answered(), 8 + 100 + 1);
		// A kiss per refill of the burst: 8 s at -r 1, 8 / rate below.
		double burst_s = rate >= 1 ? 8 : 8 / rate,
		       seconds = 2000.0 * (double)step_ms / 1000;
		EXPECT_GE(t.kissed, (int)(seconds / burst_s));
		EXPECT_LE(t.kissed, (int)(seconds / burst_s) + 1);
	}
}

TEST(RateLimit, TheBucketHoldsItsBurstAfterAnyIdleTime)
{
	run r(1);
	tally t = r.alone(A, 30);
	EXPECT_EQ(t.admitted, 8);
	EXPECT_EQ(t.kissed, 1);
	// The kiss was first, of the ninth; no second one within 8 s.
	EXPECT_EQ(r.last[8], KISS);
	fake_ms += 7000;
	t = r.alone(A, 30);
	EXPECT_EQ(t.answered(), 6);
	EXPECT_EQ(t.kissed, 0);
	fake_ms += 10000;
	t = r.alone(A, 30);
	EXPECT_EQ(t.admitted, 8);
	EXPECT_EQ(t.kissed, 1);
	EXPECT_EQ(count_logged("10.0.0.1 limited"), 3);
}

TEST(RateLimit, OneBucketPerSlash64AndPerIPv4AddressInEitherForm)
{
	run r(1);
	// 1 000 addresses of one /64, 100 at a time: one burst and one kiss.
	tally t;
	for (uint64_t n = 0; n < 10; n++) {
		std::vector<struct sockaddr_storage> peers;
		for (uint64_t i = 0; i < 100; i++)
			peers.push_back(v6(DOC, n * 100 + i + 1));
		r.batch(peers);
		for (enum admission a : r.last)
			(a == ADMIT ? t.admitted : a == KISS ? t.kissed : t.refused)++;
	}
	EXPECT_EQ(t.admitted, 8);
	EXPECT_EQ(t.kissed, 1);
	// The next /64 has its own.
	EXPECT_EQ(r.alone(v6(DOC + 1, 1), 10).admitted, 8);
	// An IPv4 address as itself and v4-mapped is one source.
	EXPECT_EQ(r.alone(v4(0x0a000001), 5).admitted, 5);
	EXPECT_EQ(r.alone(v4_mapped(0x0a000001), 5).admitted, 3);
	EXPECT_EQ(r.alone(v4(0x0a000002), 5).admitted, 5);
}

TEST(Table, EvictionTakesTheOldestOfASet)
{
	// A -r 1 sender asking once every 10 ms among 99 newcomers a batch,
	// 50 000 in all: it is heard the latest of its set every time, so it
	// keeps its entry and its limit. Across 2^32 ms of the run.
	run r(1);
	fake_ms += (1ull << 32) - 2500;
	int answered = 0;
	uint32_t newcomer = 0;
	for (int n = 0; n < 500; n++, fake_ms += 10) {
		std::vector<struct sockaddr_storage> peers = {A};
		while (peers.size() < 100)
			peers.push_back(v4(0x0f000000 + newcomer++));
		r.batch(peers);
		answered += r.last[0] == ADMIT || r.last[0] == KISS;
	}
	// The burst, 5 s at 1 a second and the kiss.
	EXPECT_GE(answered, 8 + 5 - 1);
	EXPECT_LE(answered, 8 + 5 + 1);
}

// ---- ticks: 64-bit milliseconds of the run, across the points where
// 32-bit ones would wrap ----

TEST(Ticks, NothingChangesAcrossTheWrapOf32Bits)
{
	run r(1);
	// Throttled early in the run: a flooder beside another source.
	r.batch({A});
	for (int n = 0; n < 3; n++) {
		mix m;
		for (int i = 0; i < BATCH; i++)
			i % 64 == 0 ? m.add(B, 1) : m.add(A, 0);
		r.batch(m.peers);
	}
	ASSERT_EQ(r.last[1], THROTTLED);
	for (uint64_t at : {1ull << 31, 1ull << 32, 3ull << 31}) {
		SCOPED_TRACE(at);
		// Heard again at the point, idle since: neither throttled nor
		// limited any more, its bucket full.
		fake_ms = 10000 + at - 4000;
		tally t = r.alone(A, 30);
		EXPECT_EQ(t.admitted, 8);
		EXPECT_EQ(t.kissed, 1);
		// Four seconds on, across the point: half the burst back, and
		// still no second kiss until 8 s after the first.
		fake_ms += 4000;
		t = r.alone(A, 30);
		EXPECT_EQ(t.answered(), 3);
		EXPECT_EQ(t.kissed, 0);
		fake_ms += 4000;
		t = r.alone(A, 30);
		EXPECT_EQ(t.kissed, 1);
	}
}

} // namespace
