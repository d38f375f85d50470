// SPDX-License-Identifier: ISC
// The table of clients (clients.cpp) driven directly: batches of senders
// made up here, a clock that moves only when told (clock_ms below stands
// in for clock.cpp's) and the logger's lines kept for the test.
#include "responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{
uint64_t fake_ms;
double fake_fill;
std::vector<std::string> logged;
std::vector<int> priorities;
} // namespace

uint64_t clock_ms()
{
	return fake_ms;
}

double clock_now()
{
	return SNTP_ERA + (double)fake_ms / 1000.0;
}

void log_message(int priority, const char *format, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	logged.push_back(text);
	priorities.push_back(priority);
}

// How full the queue is after a batch, as the test's batch has it.
double net_queue_fill(int)
{
	return fake_fill;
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

unsigned long heard()
{
	bool about;
	return clients_heard(about);
}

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
// A batch's fill as a flood leaves it: see run::batch.
constexpr double FLOODED = -1;
// What the table holds.
constexpr int SETS_TIMES_WAYS = 4096;
const struct sockaddr_storage A = v4(0x0a000001), B = v4(0x0a000002);

// Counts of what a client was given.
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

	explicit run(double rate = 0, bool debug = true)
	{
		fake_ms = 10000;
		logged.clear();
		priorities.clear();
		b.drops = 0;
		// The table keeps a pointer to the run's options.
		static struct options opt;
		opt = {};
		opt.lingering = true;
		opt.linger = 10;
		opt.rate = rate;
		opt.debug = debug;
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
		// A flood: past half full while most of a batch is answered, and
		// draining once most is refused, which costs less.
		if (fill == FLOODED)
			fill = answered_last * 2 >= last.size() ? 0.6 : 0.3;
		fake_fill = fill;
		clients_batch(-1, b, got);
		last.assign((size_t)got, THROTTLED);
		answered_last = 0;
		for (int i = 0; i < got; i++) {
			enum admission a = clients_admit(b.slot[i], true);
			last[(size_t)i] = a;
			answered_last += a == ADMIT || a == KISS;
			if (!tallies)
				continue;
			tally &t = (*tallies)[(size_t)(*tags)[(size_t)i]];
			(a == ADMIT ? t.admitted : a == KISS ? t.kissed : t.refused)++;
		}
	}
	// What one client's datagrams of a batch got.
	tally alone(const struct sockaddr_storage &peer, int count, double fill = 0)
	{
		std::vector<tally> t(1);
		std::vector<int> tags((size_t)count, 0);
		batch(std::vector<struct sockaddr_storage>((size_t)count, peer), fill, &t, &tags);
		return t[0];
	}
	// What the latest batch's last datagram got.
	enum admission last_one() const
	{
		return last.back();
	}
	std::vector<enum admission> last;
	size_t answered_last = 0;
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

// An IPv6 address from its text, on the interface scope.
struct sockaddr_storage v6_text(const char *text, uint32_t scope = 0)
{
	struct sockaddr_storage ss = {};
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	sin6->sin6_family = AF_INET6;
	sin6->sin6_scope_id = scope;
	EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
	return ss;
}

// Full batches, the queue past half full after each, read one a
// millisecond: a program falling behind shows so from the 16th.
constexpr int BEHIND = 16;
constexpr double PAST_HALF = 0.6;

// ---- the share: while the program falls behind, the clients whose loads
// make up the heavier half of what comes are refused ----

TEST(Share, KeepingUpNobodyIsRefusedFallingBehindTheHeavierIs)
{
	// A and B taking turns, or A asking twice for each of B's; the queue
	// below half full (a backlog the run drains) or past it.
	const struct {
		int a_per_b;
		double fill;
	} cases[] = {{1, 0.4}, {2, 0.4}, {1, FLOODED}, {2, FLOODED}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.a_per_b << " for 1, fill " << c.fill);
		run r;
		std::vector<tally> t(2);
		// The run's first datagram is A's, alone; then full batches.
		std::vector<int> first = {0};
		r.batch({A}, 0, &t, &first);
		for (int n = 0; n < 30; n++, fake_ms++) {
			mix m;
			for (int i = 0; m.peers.size() < (size_t)BATCH; i++)
				i % (c.a_per_b + 1) == 0 ? m.add(B, 1) : m.add(A, 0);
			r.batch(m.peers, c.fill, &t, &m.tags);
		}
		if (c.fill != FLOODED) {
			EXPECT_EQ(t[0].refused + t[1].refused, 0);
			EXPECT_EQ(count_logged("throttled"), 0);
		} else if (c.a_per_b == 1) {
			// Alike: neither is throttled; each has a quarter of a
			// batch answered while the queue is not drained.
			EXPECT_EQ(t[0].admitted, 1 + (BEHIND - 1) * 64 + (30 - BEHIND + 1) * 32);
			EXPECT_EQ(t[1].admitted, t[0].admitted - 1);
			EXPECT_EQ(count_logged("throttled"), 0);
		} else {
			// A is refused from the 16th full batch on, and the log says
			// so once.
			EXPECT_EQ(t[1].refused, 0);
			EXPECT_EQ(t[0].admitted, 1 + (BEHIND - 1) * 85);
			EXPECT_EQ(count_logged("10.0.0.1 throttled"), 1);
			EXPECT_EQ(count_logged("10.0.0.2 throttled"), 0);
		}
	}
}

TEST(Share, AFewRequestsASecondAreNeverThrottled)
{
	// 2 000 clients heard now and then; X asks 5 times a second, W 120
	// times: both far above the others, but only W above a few a second.
	// Y instead of W, 6 times a second, is not worth throttling: what the
	// others bring is most.
	for (bool with_w : {true, false}) {
		SCOPED_TRACE(with_w);
		run r;
		std::vector<tally> t(4);
		uint32_t next = 0;
		for (int second = 0; second < 20; second++, fake_ms += 980) {
			for (int k = 0; k < 2; k++, fake_ms += 10) {
				mix m;
				if (k == 1) {
					for (int i = 0; i < 5; i++)
						m.add(v4(0x0a000001), 1);
					for (int i = 0; !with_w && i < 6; i++)
						m.add(v4(0x0a000002), 2);
					for (int i = 0; with_w && i < 120; i++)
						m.add(v4(0x0a000003), 3);
				}
				while (m.peers.size() < (size_t)BATCH)
					m.add(v4(0x0b000000 + next++ % 2000), 0);
				r.batch(m.peers, FLOODED, &t, &m.tags);
			}
		}
		EXPECT_EQ(t[0].refused + t[1].refused + t[2].refused, 0);
		if (with_w) {
			EXPECT_GT(t[3].refused, t[3].admitted);
		}
	}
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
		r.batch(m.peers, FLOODED, &t, &m.tags);
	}
	EXPECT_EQ(t[1].refused, 0);
	EXPECT_EQ(t[1].admitted, 10000);
	EXPECT_LE(t[0].admitted, (BEHIND - 1) * 120);
}

// A flood from many addresses, each of them asking four times as often as
// a client A, or a churning one from more addresses than the table holds
// beside A asking far more than any one of them: A is answered in full,
// the flood is refused once the program falls behind, and nobody before.
// The share is taken over the clients in the table: the log's count of
// clients never exceeds what the table holds, the newcomers it cannot
// hold counted as one. 4 096 addresses fill the table: those it cannot
// hold churn among entries like their own, not A's; beside 8 192 it
// holds half of them, each far lighter than A: A is then among the
// heaviest, and may be refused.
TEST(Share, AFloodOfAnySizeIsHeldWhileOthersAreAnswered)
{
	const struct {
		uint32_t flooders;
		bool slash64;
		uint32_t a_every; // A's one datagram after this many of the flood's
		double most;      // of the flood, at most this part answered past half full
		bool a_answered;  // A answered in full past half full
	} cases[] = {{32, false, 4 * 32, 0.01, true},     {128, false, 4 * 128, 0.01, true},
	             {1024, false, 4 * 1024, 0.01, true}, {2048, false, 4 * 2048, 0.05, true},
	             {4096, false, 2 * 4096, 0.05, true}, {8192, false, 64, 0.5, false},
	             {65536, false, 64, 0.1, true},       {65536, true, 64, 0.1, true},
	             {1u << 20, false, 64, 0.05, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.flooders << (c.slash64 ? " /64s" : " addresses"));
		run r;
		std::vector<tally> t(2);
		uint32_t next = 0, slot = 0;
		auto address = [&](uint32_t k) {
			return c.slash64 ? v6(DOC + k, 1) : v4(0x0e000000 + k);
		};
		auto batches = [&](int count, double fill, std::vector<tally> &into) {
			for (int n = 0; n < count; n++, fake_ms++) {
				mix m;
				while (m.peers.size() < (size_t)BATCH)
					if (slot++ % (c.a_every + 1) == 0)
						m.add(A, 1);
					else
						m.add(address(next++ % c.flooders), 0);
				r.batch(m.peers, fill, &into, &m.tags);
			}
		};
		// Below half full, two seconds: the program keeps up.
		batches(2000, 0.4, t);
		EXPECT_EQ(t[0].refused + t[1].refused, 0);
		EXPECT_EQ(count_logged("throttled"), 0);
		// Past it, two seconds.
		std::vector<tally> past(2);
		batches(2000, FLOODED, past);
		if (c.a_answered) {
			EXPECT_EQ(past[1].refused, 0);
			EXPECT_GT(past[1].admitted, 0);
		}
		EXPECT_LE(past[0].admitted, c.most * (past[0].admitted + past[0].refused))
		    << past[0].admitted << " of " << past[0].admitted + past[0].refused;
		for (const std::string &m : logged) {
			size_t of = m.find(" clients");
			if (of == std::string::npos)
				continue;
			size_t from = m.rfind(' ', of - 1) + 1;
			EXPECT_LE(atoi(m.c_str() + from), SETS_TIMES_WAYS + 1) << m;
		}
		if (c.flooders > 8192) {
			EXPECT_EQ(count_logged("newcomers the table cannot hold"), 1);
		}
	}
}

TEST(Share, OneHostsSlash64IsOneClient)
{
	// 1 000 addresses of one /64 beside a client asking 1 in 64.
	run r;
	std::vector<tally> t(2);
	uint64_t iid = 1;
	for (int n = 0; n < 30; n++, fake_ms++) {
		mix m;
		for (int i = 0; m.peers.size() < (size_t)BATCH; i++)
			i % 64 == 63 ? m.add(A, 1) : m.add(v6(DOC, iid++ % 1000), 0);
		r.batch(m.peers, FLOODED, &t, &m.tags);
	}
	EXPECT_EQ(t[1].refused, 0);
	EXPECT_EQ(t[0].admitted, (BEHIND - 1) * 126);
	EXPECT_EQ(count_logged("2001:db8:1::/64 throttled"), 1);
}

// A client heard for two seconds at one request a millisecond, then 32
// addresses that start flooding at four each a millisecond: they are
// weighed by what they ask from their first weighing, not by the little
// load they have gathered yet, so A, far lighter than each of them, is
// answered while they are refused.
TEST(Share, ANewFloodWeighsWhatItAsks)
{
	run r;
	for (int n = 0; n < 2000; n++, fake_ms++)
		r.batch({A});
	// The first BEHIND batches, while the program is not yet behind, then
	// 100 more.
	std::vector<tally> before(2), behind(2);
	for (int n = 0; n < BEHIND + 100; n++, fake_ms++) {
		mix m;
		m.add(A, 1);
		for (uint32_t i = 0; m.peers.size() < (size_t)BATCH; i++)
			m.add(v4(0x0e000000 + i % 32), 0);
		r.batch(m.peers, FLOODED, n < BEHIND - 1 ? &before : &behind, &m.tags);
	}
	EXPECT_EQ(before[1].refused + behind[1].refused, 0);
	EXPECT_EQ(before[0].refused, 0);
	EXPECT_LE(behind[0].admitted, 0.05 * (behind[0].admitted + behind[0].refused))
	    << behind[0].admitted << " of " << behind[0].admitted + behind[0].refused;
}

// 5 000 addresses flooding in turn, 200 times a second each, half of
// whose datagrams the kernel drops at random before the program reads
// them (four batches a millisecond): the table cannot hold them all, and
// those that come back to take an entry are taken for slower than they
// are at first, the datagrams dropped between their two times. What they
// send next shows their rate within a fraction of a second, and they are
// refused: read as if those two times had been their last 1.44 s, a fifth
// of the flood was answered. (A, heard a third as often as each of them,
// can lose its entry to them while they seem as slow as it.)
TEST(Share, AChurningFloodIsWeighedByWhatItSendsOnceBack)
{
	run r;
	std::vector<tally> t(2);
	uint32_t next = 0, dice = 1;
	for (int n = 0; n < 4 * 4000; n++) {
		mix m;
		while (m.peers.size() < (size_t)BATCH) {
			uint32_t k = next++ % 5000;
			dice = dice * 1103515245u + 12345u;
			if (next % 30000 == 0)
				m.add(A, 1);
			else if (dice >> 31)
				m.add(v4(0x0e000000 + k), 0);
		}
		// Two seconds, then two more.
		if (n == 4 * 2000)
			t = std::vector<tally>(2);
		r.batch(m.peers, FLOODED, &t, &m.tags);
		fake_ms += n % 4 == 3;
	}
	EXPECT_GT(t[1].admitted, 0);
	EXPECT_LE(t[0].admitted, 0.15 * (t[0].admitted + t[0].refused))
	    << t[0].admitted << " of " << t[0].admitted + t[0].refused;
}

// ---- falling behind: the queue not drained ----

TEST(Overload, FallingBehindNotABurstTheRunDrains)
{
	// A asking three times for each of B's, in full batches; what shows
	// after each, and whether the queue is drained between.
	const struct {
		const char *what;
		double fill;
		bool dropping; // the kernel's count of drops rises each batch
		int full;      // full batches before each short one
		bool overload;
	} cases[] = {
	    {"a backlog below half full", 0.4, false, 100, false},
	    {"bursts of 15 batches past half full", PAST_HALF, false, BEHIND - 1, false},
	    {"bursts of 15 batches that overflow", 0.1, true, BEHIND - 1, false},
	    {"16 batches past half full", PAST_HALF, false, BEHIND, true},
	    {"16 batches with drops", 0.1, true, BEHIND, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		run r;
		std::vector<tally> t(2);
		auto three_to_one = [&](int size, double fill) {
			mix m;
			for (int i = 0; i < size; i++)
				i % 4 == 3 ? m.add(B, 1) : m.add(A, 0);
			if (c.dropping)
				run::b.drops += 5;
			r.batch(m.peers, fill, &t, &m.tags);
			fake_ms++;
		};
		r.batch({A});
		for (int burst = 0; burst < 5; burst++) {
			for (int n = 0; n < c.full; n++)
				three_to_one(BATCH, c.fill);
			three_to_one(BATCH / 2, 0);
		}
		EXPECT_EQ(t[1].refused, 0);
		EXPECT_EQ(t[0].refused > 0, c.overload);
	}
	// Overload lasts a second after the latest sign, the queue drained.
	run r;
	r.batch({A});
	for (int n = 0; n < BEHIND; n++, fake_ms++) {
		mix m;
		for (int i = 0; i < BATCH; i++)
			i % 4 == 3 ? m.add(B, 1) : m.add(A, 0);
		r.batch(m.peers, PAST_HALF);
	}
	fake_ms += 998;
	EXPECT_EQ(r.alone(A, 5).refused, 5);
	fake_ms += 1;
	EXPECT_EQ(r.alone(A, 5).admitted, 5);
}

// Once overloaded, full batches mostly refused keep it so, the queue
// drained or not: the flood goes on. Once they stop, a second more.
TEST(Overload, AFloodMostlyRefusedKeepsTheOverloadOn)
{
	run r;
	std::vector<tally> t(2);
	auto batches = [&](int count, int a_per_b) {
		for (int n = 0; n < count; n++, fake_ms += 10) {
			mix m;
			for (int i = 0; i < BATCH; i++)
				i % (a_per_b + 1) == a_per_b ? m.add(B, 1) : m.add(A, 0);
			r.batch(m.peers, n < BEHIND ? PAST_HALF : 0.1, &t, &m.tags);
		}
	};
	r.batch({A});
	// Three seconds, A three in four of each batch, the queue below half
	// full after the first 16.
	batches(300, 3);
	EXPECT_EQ(t[0].admitted, (BEHIND - 1) * 96);
	EXPECT_EQ(t[1].refused, 0);
	// The flood stops: a second after its last batch, A is answered.
	fake_ms += 989;
	EXPECT_EQ(r.alone(A, 5).refused, 5);
	fake_ms += 1;
	EXPECT_EQ(r.alone(A, 5).admitted, 5);
}

TEST(Overload, AClientAloneHasItsExcessDroppedWhileBehind)
{
	run r;
	r.batch({A});
	for (int n = 0; n < BEHIND - 1; n++)
		EXPECT_EQ(r.alone(A, BATCH, PAST_HALF).admitted, BATCH);
	// Behind: a quarter of each batch, until one comes back short.
	for (int n = 0; n < 3; n++)
		EXPECT_EQ(r.alone(A, BATCH, n == 0 ? PAST_HALF : 0.2).admitted, BATCH / 4);
	EXPECT_EQ(r.alone(A, 50).admitted, 50);
	EXPECT_EQ(count_logged("throttled"), 0);
}

// A burst of 1 000 requests from 1 000 addresses once a second, well
// within what the program answers, beside a client asking every 10 ms:
// never overload, whatever the queue shows meanwhile.
TEST(Overload, APulseFromManyAddressesIsNotOverload)
{
	run r;
	std::vector<tally> t(2);
	for (int second = 0; second < 10; second++) {
		for (int k = 0; k < 100; k++, fake_ms += 10) {
			mix m;
			m.add(A, 1);
			for (int i = 0; k == 0 && i < 1000; i++)
				m.add(v4(0x0b000000 + (uint32_t)i), 0);
			for (size_t from = 0; from < m.peers.size(); from += BATCH) {
				size_t to = std::min(m.peers.size(), from + BATCH);
				std::vector<struct sockaddr_storage> p(m.peers.begin() + (long)from,
				                                       m.peers.begin() + (long)to);
				std::vector<int> tags(m.tags.begin() + (long)from,
				                      m.tags.begin() + (long)to);
				run::b.drops += 3;
				r.batch(p, 0.9, &t, &tags);
			}
		}
	}
	EXPECT_EQ(t[0].refused + t[1].refused, 0);
	EXPECT_EQ(t[1].admitted, 1000);
}

// ---- -r: a bucket per client ----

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
		EXPECT_LE(t.answered(), 8 + 100);
		// A kiss per refill of the burst: 8 s at -r 1, 8 / rate below.
		double burst_s = rate >= 1 ? 8 : 8 / rate,
		       seconds = 2000.0 * (double)step_ms / 1000;
		EXPECT_GE(t.kissed, (int)(seconds / burst_s));
		EXPECT_LE(t.kissed, (int)(seconds / burst_s) + 1);
	}
}

TEST(RateLimit, TheBurstHoldsTheKissAfterAnyIdleTime)
{
	run r(1);
	tally t = r.alone(A, 30);
	EXPECT_EQ(t.admitted, 7);
	EXPECT_EQ(t.kissed, 1);
	// The kiss is the eighth, the last of the burst; no second one within
	// 8 s.
	EXPECT_EQ(r.last[7], KISS);
	fake_ms += 7000;
	t = r.alone(A, 30);
	EXPECT_EQ(t.answered(), 7);
	EXPECT_EQ(t.kissed, 0);
	fake_ms += 10000;
	t = r.alone(A, 30);
	EXPECT_EQ(t.admitted, 7);
	EXPECT_EQ(t.kissed, 1);
	EXPECT_EQ(count_logged("10.0.0.1 limited"), 3);
}

// Which addresses are one client: each pair shares a bucket, or not.
// Seven requests from the first leave one token, kept for a kiss: the
// second's request is kissed if it is the same client, else answered.
TEST(RateLimit, WhichAddressesAreOneClient)
{
	const struct {
		struct sockaddr_storage a, b;
		bool same;
		const char *what;
	} cases[] = {
	    {v4(0x0a000001), v4_mapped(0x0a000001), true, "IPv4, and v4-mapped"},
	    {v4(0x0a000001), v4(0x0a000002), false, "two IPv4 addresses"},
	    {v6(DOC, 1), v6(DOC, 2), true, "one /64"},
	    {v6(DOC, 1), v6(DOC + 1, 1), false, "two /64s"},
	    {v4(0xc0000201), v6_text("64:ff9b::c000:201"), true, "NAT64's well-known prefix"},
	    {v6_text("64:ff9b::c000:201"), v6_text("64:ff9b::c000:202"), false,
	     "two hosts behind NAT64"},
	    {v4(0xc0000201), v6_text("64:ff9b:1:c000:2:100::"), true, "NAT64's local-use /48"},
	    {v6_text("64:ff9b:1:c000:2:100::"), v6_text("64:ff9b:1:c000:2:200::"), false,
	     "two hosts behind a local-use NAT64"},
	    {v4(0xc0000201), v6_text("::ffff:0:c000:201"), true, "SIIT"},
	    {v4(0xc0000201), v6_text("2002:c000:201:1::5"), true, "6to4"},
	    {v6_text("2002:c000:201:1::5"), v6_text("2002:c000:202:1::5"), false, "two 6to4 sites"},
	    {v6_text("2001:0:4136:e378:8000:63bf:3fff:fdd2"),
	     v6_text("2001:0:4136:e378:8000:63bf:3fff:fdd3"), false,
	     "two Teredo clients of one server"},
	    {v6_text("2001:0:4136:e378:8000:63bf:3fff:fdd2"),
	     v6_text("2001:0:4136:e378:8000:63bf:3fff:fdd2"), true, "one Teredo client"},
	    {v6_text("fe80::1", 2), v6_text("fe80::2", 2), false, "two link-local hosts"},
	    {v6_text("fe80::1", 2), v6_text("fe80::1", 3), false, "fe80::1 on two links"},
	    {v6_text("fe80::1", 2), v6_text("fe80::1", 2), true, "one link-local host"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		run r(1);
		EXPECT_EQ(r.alone(c.a, 7).admitted, 7);
		r.alone(c.b, 1);
		EXPECT_EQ(r.last_one(), c.same ? KISS : ADMIT);
	}
}

// -r 1 against 1, 2 048 and 8 192 addresses or /64s each asking ten times
// a second for 20 s, taken in turn: what each gets is the burst and the
// rate, whether the table holds it all along or gives up its entry and
// takes it again; and a client polling once a second beside them is
// answered.
TEST(RateLimit, TheBoundHoldsThroughTheTablesChurn)
{
	for (uint32_t clients : {1u, 2048u, 8192u, 8193u}) {
		bool slash64 = clients == 8193;
		uint32_t count = slash64 ? 8192 : clients;
		SCOPED_TRACE(testing::Message() << count << (slash64 ? " /64s" : " addresses"));
		run r(1);
		const double per_second = 10, seconds = 20;
		uint64_t start = fake_ms, total = (uint64_t)(count * per_second * seconds);
		int answered = 0, polled = 0;
		uint32_t next = 0;
		uint64_t poll_at = start;
		for (uint64_t done = 0; done < total;) {
			std::vector<struct sockaddr_storage> peers;
			while (peers.size() < (size_t)BATCH && done < total &&
			       (peers.empty() || count > 1)) {
				peers.push_back(slash64 ? v6(DOC + next % count, 7)
				                        : v4(0x0e000000 + next % count));
				next++;
				done++;
			}
			r.batch(peers);
			for (enum admission a : r.last)
				answered += a == ADMIT || a == KISS;
			fake_ms = start + (uint64_t)((double)done / (count * per_second) * 1000.0);
			// And a client polling once a second from an address of its own.
			if (fake_ms >= poll_at) {
				r.batch({A});
				polled += r.last_one() == ADMIT;
				poll_at += 1000;
			}
		}
		double bound = count * (8 + seconds);
		EXPECT_LE(answered, 1.1 * bound) << "the bound is " << bound;
		// Less where clients share both slots of the buckets remembered;
		// the poller is held back only there.
		EXPECT_GE(answered, 0.8 * bound) << "the bound is " << bound;
		EXPECT_GE(polled, (int)seconds - 3);
	}
}

// ---- the table ----

TEST(Table, EvictionSparesAClientHeardOften)
{
	// A -r 1 sender asking once every 10 ms among 99 newcomers a batch,
	// 50 000 in all: it keeps its entry and its limit. Across 2^32 ms of
	// the run.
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
	// The burst, the kiss within it, and 5 s at 1 a second.
	EXPECT_GE(answered, 8 + 5 - 1);
	EXPECT_LE(answered, 8 + 5);
}

TEST(Table, ClientsHeardCountsEachEntryGiven)
{
	run r;
	EXPECT_EQ(heard(), 0u);
	r.batch({A, B, A, v4_mapped(0x0a000001), v6(DOC, 1), v6(DOC, 2)});
	EXPECT_EQ(heard(), 3u);
	// 10 000 more, each once: the table gives up entries for them, and a
	// client heard again after its entry went counts again.
	uint32_t n = 0;
	for (int k = 0; k < 100; k++, fake_ms += 20) {
		std::vector<struct sockaddr_storage> peers;
		while (peers.size() < 100)
			peers.push_back(v4(0x0f000000 + n++));
		r.batch(peers);
	}
	EXPECT_EQ(heard(), 3u + 10000u);
	r.batch({A});
	EXPECT_EQ(heard(), 3u + 10000u + 1u);
}

// ---- what is logged: the run's first throttled client and its first
// limited one at LOG_NOTICE; with -d every other's start at LOG_DEBUG ----

TEST(Log, TheFirstOfARunIsNoticedTheOthersWithDebugOnly)
{
	for (bool debug : {false, true}) {
		SCOPED_TRACE(debug);
		run r(1, debug);
		const struct sockaddr_storage C = v4(0x0a000003), D = v4(0x0a000004);
		// A and B flood, C and D ask 30 each: all four limited; A and B
		// throttled once the run falls behind.
		r.batch({A});
		r.alone(C, 30);
		r.alone(D, 30);
		for (int n = 0; n < BEHIND + 2; n++, fake_ms++) {
			mix m;
			for (int i = 0; i < BATCH; i++)
				i % 2 ? m.add(A, 0) : m.add(B, 0);
			m.peers[0] = C;
			r.batch(m.peers, PAST_HALF);
		}
		std::vector<std::pair<int, std::string>> lines;
		for (size_t i = 0; i < logged.size(); i++)
			lines.push_back({priorities[i], logged[i]});
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines[0],
		          std::make_pair((int)LOG_NOTICE,
		                         std::string("10.0.0.3 limited: over the replies a "
		                                     "second -r allows")));
		int noticed_throttled = 0, noticed = 0;
		for (const auto &l : lines) {
			noticed += l.first == LOG_NOTICE;
			if (l.first == LOG_NOTICE &&
			    l.second.find("throttled") != std::string::npos) {
				noticed_throttled++;
				EXPECT_EQ(l.second.find("10.0.0.1 throttled: a load of "), 0u)
				    << l.second;
			}
		}
		EXPECT_EQ(noticed, 2);
		EXPECT_EQ(noticed_throttled, 1);
		// With -d: each of the four limited, A and B throttled, once each.
		EXPECT_EQ(lines.size(), debug ? 6u : 2u);
		if (debug) {
			EXPECT_EQ(count_logged("10.0.0.2 throttled"), 1);
			EXPECT_EQ(count_logged("10.0.0.4 limited"), 1);
		}
	}
}

// ---- ticks: 64-bit milliseconds of the run, across the points where
// 32-bit ones would wrap ----

TEST(Ticks, NothingChangesAcrossTheWrapOf32Bits)
{
	run r(1);
	// Throttled early in the run: a flooder beside another client.
	r.batch({A});
	for (int n = 0; n < BEHIND; n++, fake_ms++) {
		mix m;
		for (int i = 0; i < BATCH; i++)
			i % 64 == 0 ? m.add(B, 1) : m.add(A, 0);
		r.batch(m.peers, PAST_HALF);
	}
	ASSERT_EQ(r.last[1], THROTTLED);
	for (uint64_t at : {1ull << 31, 1ull << 32, 3ull << 31}) {
		SCOPED_TRACE(at);
		// Heard again at the point, idle since: neither throttled nor
		// limited any more, its bucket full.
		fake_ms = 10000 + at - 4000;
		tally t = r.alone(A, 30);
		EXPECT_EQ(t.admitted, 7);
		EXPECT_EQ(t.kissed, 1);
		// Four seconds on, across the point: half the burst back, and
		// still no second kiss until 8 s after the first.
		fake_ms += 4000;
		t = r.alone(A, 30);
		EXPECT_EQ(t.answered(), 4);
		EXPECT_EQ(t.kissed, 0);
		fake_ms += 4000;
		t = r.alone(A, 30);
		EXPECT_EQ(t.kissed, 1);
	}
}

} // namespace
