// SPDX-License-Identifier: ISC
// The table of clients (clients.cpp) driven directly: batches of senders
// made up here, a clock that moves only when told (clock_ms below stands
// in for clock.cpp's) and the logger's lines kept for the test.
#include "responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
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

// ---- a model of the run's capacity: reading a datagram costs 1,
// answering it ANSWER_COST more, BUDGET a millisecond (500 000 datagrams a
// second read in full leave 35 000 answers a second); the queue holds
// QUEUE datagrams, and the kernel drops what comes past it ----

constexpr int ANSWER_COST = 14, BUDGET = 1000, QUEUE = 16384;

// Datagrams sent in a millisecond, each with its tag (-1: not counted).
using arrivals = std::vector<std::pair<struct sockaddr_storage, int>>;

struct model {
	run &r;
	std::vector<tally> t;
	std::vector<int> sent;
	std::vector<std::pair<struct sockaddr_storage, int>> q;
	size_t head = 0;
	uint64_t drops = 0;
	int budget = BUDGET, debt = 0;
	explicit model(run &with, int tags, int per_ms = BUDGET)
	    : r(with), t((size_t)tags), sent((size_t)tags), budget(per_ms)
	{
	}
	// One millisecond: what came, then what the run reads and answers.
	void ms(const arrivals &came)
	{
		for (const auto &a : came) {
			if (a.second >= 0)
				sent[(size_t)a.second]++;
			if (q.size() - head >= (size_t)QUEUE)
				drops++;
			else
				q.push_back(a);
		}
		int spent = debt;
		while (spent < budget && head < q.size()) {
			int got = (int)std::min<size_t>(BATCH, q.size() - head);
			for (int i = 0; i < got; i++) {
				const struct sockaddr_storage &p = q[head + (size_t)i].first;
				run::b.slot[i].peer = p;
				run::b.slot[i].peer_len = p.ss_family == AF_INET6
				                              ? sizeof(struct sockaddr_in6)
				                              : sizeof(struct sockaddr_in);
			}
			run::b.drops = (uint32_t)drops;
			fake_fill = (double)(q.size() - head - (size_t)got) / QUEUE;
			clients_batch(-1, run::b, got);
			int answered = 0;
			for (int i = 0; i < got; i++) {
				int tag = q[head + (size_t)i].second;
				bool yes = clients_admit(run::b.slot[i], true) == ADMIT;
				answered += yes;
				if (tag >= 0)
					(yes ? t[(size_t)tag].admitted : t[(size_t)tag].refused)++;
			}
			head += (size_t)got;
			spent += got + ANSWER_COST * answered;
		}
		// What a batch took past the millisecond's budget is the next one's.
		debt = spent > budget ? spent - budget : 0;
		if (head > 1 << 20) {
			q.erase(q.begin(), q.begin() + (long)head);
			head = 0;
		}
		fake_ms++;
	}
	// Of what tag sent, the part answered.
	double share(int tag) const
	{
		return sent[(size_t)tag] ? (double)t[(size_t)tag].admitted / sent[(size_t)tag] : 0;
	}
	void reset()
	{
		std::fill(t.begin(), t.end(), tally());
		std::fill(sent.begin(), sent.end(), 0);
	}
};

// Clients asking every every_ms, count of them from first, each at a
// phase of its own, tagged tag.
void clients(arrivals &a, int ms, uint32_t first, int count, int every_ms, int tag)
{
	for (int c = 0; c < count; c++)
		if ((ms + c * 7919) % every_ms == 0)
			a.push_back({v4(first + (uint32_t)c), tag});
}

// ---- the share, lightest first: flood shapes beside four groups of
// clients, each its own address, heard from 2 s before the flood; the
// flood 500 datagrams a millisecond for 8 s, or 1 200 (as fast as four
// processes send here) read by a run that answers about as many ----

struct shape {
	const char *what;
	uint32_t addresses; // 0: one-off addresses
	bool cycled;        // taken in turn, else at random
	// At least, answered of asked: each group (every 10 ms, 100 ms, 1 s,
	// 8 s), where a target is set (else -1: no group below 0.9 of the
	// flood's own share).
	double least[4];
	int per_ms = 500; // the flood's datagrams a millisecond
};
// The run's budget a millisecond beside a flood of 1 200: it reads all
// and answers about 6 % of it, as the program does here.
constexpr int FAST_BUDGET = 2300;

// 4 clients every 10 ms, 16 every 100 ms, 640 every second, 960 every 8 s
// (ten times the benchmark's for the rarer two, so that a share is read from
// thousands of requests).
const struct {
	int count, every_ms;
} groups[] = {{4, 10}, {16, 100}, {640, 1000}, {960, 8000}};

std::vector<double> serve(const shape &sh)
{
	run r;
	model m(r, 5, sh.per_ms > 500 ? FAST_BUDGET : BUDGET);
	uint32_t dice = 12345, next = 0;
	for (int ms = 0; ms < 10000; ms++) {
		if (ms == 2000)
			m.reset();
		arrivals a;
		for (int g = 0; g < 4; g++)
			clients(a, ms, 0x0a000000u + (uint32_t)g * 0x10000, groups[g].count,
			        groups[g].every_ms, g);
		for (int k = 0; ms >= 2000 && k < sh.per_ms; k++) {
			uint32_t n;
			dice = dice * 1103515245u + 12345u;
			if (sh.addresses == 0)
				n = next++;
			else if (sh.cycled)
				n = next++ % sh.addresses;
			else
				n = (uint32_t)(((uint64_t)dice << 16 ^ dice) % sh.addresses);
			a.push_back({v4(0x40000000u + n), 4});
		}
		m.ms(a);
	}
	std::vector<double> s;
	for (int g = 0; g < 5; g++)
		s.push_back(m.share(g));
	return s;
}

TEST(Share, LightestFirstBesideEveryFlood)
{
	const shape shapes[] = {
	    {"65 536 random (7.6 a second each)", 65536, false, {-1, -1, 0.95, 0.95}},
	    {"524 288 random (1 a second each)", 524288, false, {-1, -1, -1, 0.5}},
	    {"one-off addresses", 0, false, {-1, -1, -1, -1}},
	    {"40 960 cycled (12 a second each)", 40960, true, {-1, -1, 0.95, 0.95}},
	    {"4 096 cycled (120 a second each)", 4096, true, {0.9, -1, 0.95, 0.95}},
	    {"2 048 cycled (240 a second each)", 2048, true, {0.9, -1, 0.95, 0.95}},
	    {"1 address", 1, true, {0.95, 0.95, 0.95, 0.95}},
	    // Faster: the flood's addresses fill every fast count with a few
	    // datagrams of several of them.
	    {"65 536 random, faster (18 a second each)", 65536, false, {-1, -1, 0.95, 0.95}, 1200},
	    {"524 288 random, faster (2.3 a second each)", 524288, false, {-1, -1, -1, 0.5}, 1200},
	    {"one-off addresses, faster", 0, false, {-1, -1, -1, -1}, 1200},
	    {"40 960 cycled, faster (29 a second each)", 40960, true, {-1, -1, 0.95, 0.95}, 1200},
	};
	for (const shape &sh : shapes) {
		SCOPED_TRACE(sh.what);
		std::vector<double> s = serve(sh);
		printf("%-36s every 10 ms %.3f, 100 ms %.3f, 1 s %.3f, 8 s %.3f; the flood %.3f\n",
		       sh.what, s[0], s[1], s[2], s[3], s[4]);
		// What the run can send: 35 000 of 500 000 a second, less what the
		// clients take.
		EXPECT_GT(s[4], 0.05);
		EXPECT_LT(s[4], 0.15);
		for (int g = 0; g < 4; g++) {
			// Nine tenths of the flood's own share, less what a group of
			// so few requests can tell (two standard deviations of a
			// share read from them): a thousand requests answered at a
			// fifteenth read a share to within a seventh.
			double asked = groups[g].count * 8000.0 / groups[g].every_ms;
			double least = 0.9 * s[4];
			EXPECT_GE(s[(size_t)g], least - 2 * sqrt(least * (1 - least) / asked))
			    << "group " << g;
			if (sh.least[g] >= 0) {
				EXPECT_GE(s[(size_t)g], sh.least[g]) << "group " << g;
			}
		}
	}
}

// Lighter than each flooding address: answered in full; heavier, or
// alike: the flood's own share, no less. A client asking every every_ms
// beside flooders addresses taking turns at per_ms datagrams a
// millisecond in all, heard from 2 s before; then 3 s of it.
TEST(Share, LighterInFullHeavierTheFloodsShare)
{
	const struct {
		uint32_t flooders;
		int per_ms;
		int every_ms;
		bool in_full;
	} cases[] = {
	    {1, 200, 10, true},    // one address at 200 000 a second; the client at 100
	    {32, 256, 1, true},    // 32 at 8 000 each; the client at 1 000
	    {1000, 300, 10, true}, // 1 000 at 300 each; the client at 100
	    {4000, 300, 2, false}, // 4 000 at 75 each; the client at 500: heavier
	    {300, 300, 1, false},  // 300 at 1 000 each, the client alike
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.flooders << " flooders, " << c.per_ms
		             << " a millisecond, the client every " << c.every_ms << " ms");
		run r;
		model m(r, 2);
		uint32_t next = 0;
		for (int ms = 0; ms < 6000; ms++) {
			if (ms == 3000)
				m.reset();
			arrivals a;
			clients(a, ms, 0x0a000001, 1, c.every_ms, 1);
			for (int k = 0; ms >= 2000 && k < c.per_ms; k++)
				a.push_back({v4(0x0e000000u + next++ % c.flooders), 0});
			m.ms(a);
		}
		ASSERT_GT(m.sent[0], 0);
		EXPECT_LT(m.share(0), 0.5);
		if (c.in_full) {
			EXPECT_EQ(m.t[1].refused, 0);
		} else {
			// Nine tenths of the flood's own share at least, which holds
			// the part of it that reads lighter than the rest, answered in
			// full: its addresses' readings spread over a few steps, or,
			// all at one step, read a step lighter now and then.
			EXPECT_GE(m.share(1), 0.9 * m.share(0));
			EXPECT_LE(m.share(1), 1.5 * m.share(0));
		}
	}
}

// A client heard for two seconds at one request a millisecond, then 32
// addresses that start flooding at four each a millisecond: they weigh
// what they ask within a fraction of a second (the fast reading), not the
// little they have gathered yet, so A, lighter than each, is answered.
TEST(Share, ANewFloodWeighsWhatItAsks)
{
	run r;
	model m(r, 2);
	for (int ms = 0; ms < 2500; ms++) {
		if (ms == 2200)
			m.reset();
		arrivals a;
		a.push_back({A, 1});
		for (int k = 0; ms >= 2000 && k < 400; k++)
			a.push_back({v4(0x0e000000u + (uint32_t)k % 32), 0});
		m.ms(a);
	}
	EXPECT_EQ(m.t[1].refused, 0);
	EXPECT_LT(m.share(0), 0.5);
}

// Clients heard within the last 4 s are weighed by their rates; those
// heard less often are newcomers, answered in full only while all the
// newcomers together fit the slice: beside a flood from a new address for
// every datagram, they share its chance. (25 000 a second on a run that
// reads and answers a third of what the model's does: the filters hold
// what 4 s of it bring, and say "heard" of few of them.)
TEST(Share, NewcomersAreOneAndHeardLatelyIsFourSeconds)
{
	for (int every_ms : {3000, 9000}) {
		SCOPED_TRACE(every_ms);
		run r;
		model m(r, 2);
		m.budget = 300;
		uint32_t next = 0;
		for (int ms = 0; ms < 30000; ms++) {
			if (ms == 12000)
				m.reset();
			arrivals a;
			clients(a, ms, 0x0a000000, 500, every_ms, 1);
			for (int k = 0; ms >= 10000 && k < 25; k++)
				a.push_back({v4(0x40000000u + next++), 0});
			m.ms(a);
		}
		if (every_ms < 4000) {
			EXPECT_GE(m.share(1), 0.95);
		} else {
			EXPECT_LE(m.share(1), 3 * m.share(0));
			EXPECT_GE(m.share(1), 0.8 * m.share(0));
		}
	}
}

// One client alone, however fast, has what the run can send answered
// (here a third of what it asks), the rest refused as the kernel would
// drop it; it gets the run's first refused notice.
TEST(Share, AClientAloneHasWhatTheRunCanSend)
{
	run r(0, false);
	model m(r, 1);
	for (int ms = 0; ms < 3000; ms++) {
		if (ms == 1000)
			m.reset();
		m.ms(arrivals(200, {A, 0}));
	}
	// 200 a millisecond read leave 800 / 14, 57 of them.
	EXPECT_GT(m.share(0), 0.2);
	EXPECT_LT(m.share(0), 0.3);
	EXPECT_EQ(count_logged("10.0.0.1 throttled: about "), 1);
	EXPECT_EQ(logged.size(), 1u);
	EXPECT_EQ(priorities[0], LOG_NOTICE);
}

// A client's rate as read, in requests a second, is what it asks: a
// client alone asking 128 000 times a second (a full batch every
// millisecond), the queue below half full for 2.084 s, then past it: the
// notice gives its rate within a quarter, at any point of the counts'
// halvings (here 116 ms past a fast one).
TEST(Share, ARateIsReadAsAsked)
{
	run r(0, false);
	for (int n = 0; n < 2084 + BEHIND + 16; n++, fake_ms++)
		r.alone(A, BATCH, n < 2084 ? 0.4 : PAST_HALF);
	ASSERT_EQ(logged.size(), 1u);
	size_t at = logged[0].find("throttled: about ");
	ASSERT_NE(at, std::string::npos) << logged[0];
	double rate = atof(logged[0].c_str() + at + strlen("throttled: about "));
	EXPECT_GE(rate, 0.8 * 128000) << logged[0];
	EXPECT_LE(rate, 1.25 * 128000) << logged[0];
}

// Those answered in full take a slice of what the run can send, a tenth
// of the most it could send lately: 1 000 clients asking 5 times a second
// and 1 000 asking 20 times (5 and 20 a millisecond in all) beside 300
// flooding addresses at 1 000 a second each, on a run that can send about
// 45 a millisecond: the lighter fit the slice, the heavier do not, and
// share the common chance with the flood.
TEST(Share, TheLighterFitTheSliceTheHeavierShareTheChance)
{
	run r;
	model m(r, 3);
	uint32_t next = 0;
	for (int ms = 0; ms < 6000; ms++) {
		if (ms == 3000)
			m.reset();
		arrivals a;
		clients(a, ms, 0x0a000000, 1000, 200, 1);
		clients(a, ms, 0x0b000000, 1000, 50, 2);
		for (int k = 0; ms >= 2000 && k < 300; k++)
			a.push_back({v4(0x0e000000u + next++ % 300), 0});
		m.ms(a);
	}
	EXPECT_GE(m.share(1), 0.95);
	EXPECT_LT(m.share(2), 0.5);
	EXPECT_GE(m.share(2), 0.9 * m.share(0));
}

// A backlog read faster than the counts gather (five batches a
// millisecond from 32 addresses, a client asking a quarter as often as
// each): every reading rises as the counts fill, the client's with the
// others', and each weighing (every 8 batches) reads them as they are, so
// the client, lighter all along, is answered in full.
TEST(Share, ABacklogReadFasterThanItsCountsGather)
{
	run r;
	std::vector<tally> t(2);
	uint32_t next = 0;
	int slot = 0, total = 380;
	for (int n = 0; n < total; n++) {
		mix m;
		while (m.peers.size() < (size_t)BATCH)
			if (slot++ % 129 == 128)
				m.add(B, 1);
			else
				m.add(v4(0x0e000000 + next++ % 32), 0);
		r.batch(m.peers, 0.6 * (total - n) / total, &t, &m.tags);
		fake_ms += n % 5 == 4;
	}
	EXPECT_EQ(t[1].refused, 0);
	EXPECT_GT(t[0].refused, 0);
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
		EXPECT_EQ(t[0].refused + t[1].refused > 0, c.overload);
	}
}

// Overload lasts while the run answers less than it reads, and a second
// after the latest sign of falling behind.
TEST(Overload, ItLastsASecondAfterTheLatestSign)
{
	run r;
	r.batch({A});
	for (int n = 0; n < BEHIND; n++, fake_ms++) {
		mix m;
		for (int i = 0; i < BATCH; i++)
			i % 4 == 3 ? m.add(B, 1) : m.add(A, 0);
		r.batch(m.peers, PAST_HALF);
	}
	// The queue drained: what the run can send grows back to all it
	// reads within a second, and overload ends a second after the sign.
	int refused = 0;
	for (int n = 0; n < 999; n++, fake_ms++)
		refused += r.alone(A, 20).refused;
	EXPECT_GT(refused, 0);
	EXPECT_EQ(r.alone(A, 20).refused, 0);
	fake_ms += 1;
	EXPECT_EQ(r.alone(A, BATCH).admitted, BATCH);
	EXPECT_EQ(count_logged("10.0.0.1 throttled"), 1);
	EXPECT_EQ(count_logged("10.0.0.2 throttled"), 0);
}

// Within the second after the latest sign, a few full batches past half
// full are overload again (what the run can send is cut at the next
// weighing, 8 batches on), not sixteen as after it.
TEST(Overload, WithinTheSecondAfterItResumesAtOnce)
{
	for (int drained_ms : {500, 1100}) {
		SCOPED_TRACE(drained_ms);
		run r;
		r.batch({A});
		for (int n = 0; n < BEHIND; n++, fake_ms++)
			r.alone(A, BATCH, PAST_HALF);
		// Drained: what the run can send grows back to all it reads.
		for (int n = 0; n < drained_ms; n++, fake_ms++)
			r.alone(A, 20);
		ASSERT_EQ(r.alone(A, 20).refused, 0);
		int first_refused = -1;
		for (int n = 0; n < 2 * BEHIND && first_refused < 0; n++, fake_ms++)
			if (r.alone(A, BATCH, PAST_HALF).refused > 0)
				first_refused = n;
		if (drained_ms < 1000) {
			EXPECT_GE(first_refused, 0);
			EXPECT_LT(first_refused, BEHIND - 1);
		} else {
			EXPECT_GE(first_refused, BEHIND - 1);
		}
	}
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

// The burst is the burst whatever the time a token takes, exact in
// binary or not: seven replies and the kiss, of 41 at once.
TEST(RateLimit, TheBurstAtAnyRate)
{
	for (double rate : {0.001, 0.3, 0.7, 0.9, 0.13, 0.31}) {
		SCOPED_TRACE(rate);
		run r(rate);
		tally a = r.alone(A, 1), b = r.alone(A, 40);
		EXPECT_EQ(a.admitted + b.admitted, 7);
		EXPECT_EQ(b.kissed, 1);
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
	    {v4(0xc0000201), v6_text("64:ff9b:1:c000:2:100::"), false,
	     "the local-use NAT64 /48 is ordinary IPv6"},
	    {v6_text("64:ff9b:1:c000:2:100::"), v6_text("64:ff9b:1:c000:2:200::"), true,
	     "one /64 of the local-use NAT64 /48"},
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

// Where a new client's two sets hold no free bucket, the one nearest to
// full is given up: 40 000 clients a second asking once each (their
// buckets full again a second on) beside 2 048 asking ten times a second
// at -r 1, more of them at once than there are buckets: the 2 048 keep
// theirs, and get the burst and the rate, no more.
TEST(RateLimit, TheBucketGivenUpIsTheOneNearestToFull)
{
	run r(1);
	int answered = 0;
	uint32_t once = 0, next = 0;
	for (int ms = 0; ms < 4000; ms++, fake_ms++) {
		std::vector<struct sockaddr_storage> peers;
		std::vector<int> tags;
		for (int k = 0; k < 40; k++)
			peers.push_back(v4(0x20000000u + once++)), tags.push_back(0);
		for (int k = 0; k < (ms % 10 < 5 ? 21 : 20); k++)
			peers.push_back(v4(0x0e000000u + next++ % 2048)), tags.push_back(1);
		std::vector<tally> t(2);
		r.batch(peers, 0, &t, &tags);
		answered += t[1].answered();
	}
	double bound = 2048 * (8 + 4);
	EXPECT_LE(answered, 1.05 * bound) << "the bound is " << bound;
	EXPECT_GE(answered, 0.85 * bound) << "the bound is " << bound;
}

// ---- the count of clients: each once, exact up to 8 192, then an
// estimate said as one ----

TEST(Count, EachClientOnceExactThenAbout)
{
	run r;
	bool about = true;
	EXPECT_EQ(clients_heard(about), 0u);
	EXPECT_FALSE(about);
	r.batch({A, B, A, v4_mapped(0x0a000001), v6(DOC, 1), v6(DOC, 2)});
	EXPECT_EQ(heard(), 3u);
	// Each of the clients heard again and again counts once.
	const struct {
		uint32_t clients;
		bool about;
	} cases[] = {{8000, false}, {8189, false}, {20000, true}, {300000, true}};
	uint32_t done = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.clients);
		for (int round = 0; round < 2; round++)
			for (uint32_t n = round ? 0 : done; n < c.clients; fake_ms++) {
				std::vector<struct sockaddr_storage> peers;
				while (peers.size() < (size_t)BATCH && n < c.clients)
					peers.push_back(v4(0x0f000000 + n++));
				r.batch(peers);
			}
		done = c.clients;
		unsigned long n = clients_heard(about);
		EXPECT_EQ(about, c.about);
		if (!c.about) {
			EXPECT_EQ(n, 3 + c.clients);
		} else {
			EXPECT_GE(n, 0.95 * (3 + c.clients));
			EXPECT_LE(n, 1.05 * (3 + c.clients));
		}
	}
}

// ---- what is logged: the run's first refused client, whatever refused
// it, at LOG_NOTICE (one for the share, one for -r); with -d every other
// client's at LOG_DEBUG, once an overload; rates in requests a second ----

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
		for (int n = 0; n < BEHIND + 20; n++, fake_ms++) {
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
		                         std::string("10.0.0.3 limited: over -r's 1 replies a "
		                                     "second, after a burst of 8")));
		int noticed_throttled = 0, noticed = 0;
		for (const auto &l : lines) {
			noticed += l.first == LOG_NOTICE;
			if (l.first == LOG_NOTICE &&
			    l.second.find("throttled") != std::string::npos) {
				noticed_throttled++;
				EXPECT_NE(l.second.find(" throttled: about "), std::string::npos)
				    << l.second;
				EXPECT_NE(l.second.find(" requests a second"), std::string::npos)
				    << l.second;
			}
		}
		EXPECT_EQ(noticed, 2);
		EXPECT_EQ(noticed_throttled, 1);
		// With -d: each of the four limited, A and B throttled, once each.
		EXPECT_EQ(lines.size(), debug ? 6u : 2u);
		if (debug) {
			EXPECT_EQ(count_logged("10.0.0.1 throttled"), 1);
			EXPECT_EQ(count_logged("10.0.0.2 throttled"), 1);
			EXPECT_EQ(count_logged("10.0.0.4 limited"), 1);
		}
	}
}

// With -d, a client is said throttled once an overload: again in the next.
TEST(Log, WithDebugOnceAnOverload)
{
	run r(0, true);
	r.batch({A});
	for (int overload = 0; overload < 2; overload++) {
		int refused = 0;
		for (int n = 0; n < BEHIND + 20; n++, fake_ms++) {
			mix m;
			for (int i = 0; i < BATCH; i++)
				i % 2 ? m.add(A, 0) : m.add(B, 0);
			r.batch(m.peers, PAST_HALF);
			for (enum admission a : r.last)
				refused += a == THROTTLED;
		}
		EXPECT_GT(refused, 0);
		// Drained, and a second and more with nothing to refuse.
		for (int n = 0; n < 1500; n++, fake_ms++)
			r.alone(A, 1);
		EXPECT_EQ(count_logged("10.0.0.1 throttled"), overload + 1);
		EXPECT_EQ(count_logged("10.0.0.2 throttled"), overload + 1);
	}
}

// Newcomers refused are said as such, with one of their addresses.
TEST(Log, NewcomersAreSaidAsNewcomers)
{
	run r(0, false);
	model m(r, 1);
	uint32_t next = 0;
	for (int ms = 0; ms < 500; ms++) {
		arrivals a;
		for (int k = 0; k < 500; k++)
			a.push_back({v4(0x40000000u + next++), 0});
		m.ms(a);
	}
	ASSERT_EQ(logged.size(), 1u);
	EXPECT_EQ(logged[0].find("newcomers throttled (64."), 0u) << logged[0];
	EXPECT_NE(logged[0].find("requests a second from clients not heard"), std::string::npos);
	// The newcomers' rate as read when the run fell behind: while it
	// answered them all, 1 000 / 15 a millisecond.
	EXPECT_NE(logged[0].find("): 6"), std::string::npos) << logged[0];
}

// ---- ticks: 64-bit milliseconds of the run, across the points where
// 32-bit ones would wrap ----

TEST(Ticks, NothingChangesAcrossTheWrapOf32Bits)
{
	run r(1);
	r.batch({A});
	for (uint64_t at : {1ull << 31, 1ull << 32, 3ull << 31}) {
		SCOPED_TRACE(at);
		// Heard again at the point, idle since: its bucket full.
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
		// Falling behind there: B, heavier, throttled; A not.
		for (int n = 0; n < BEHIND + 10; n++, fake_ms++) {
			mix m;
			for (int i = 0; i < BATCH; i++)
				i % 64 == 0 ? m.add(A, 1) : m.add(B, 0);
			r.batch(m.peers, PAST_HALF);
		}
		int refused = 0;
		for (enum admission a : r.last)
			refused += a == THROTTLED;
		EXPECT_GT(refused, 0);
		EXPECT_NE(r.last[0], THROTTLED);
		EXPECT_NE(r.last[64], THROTTLED);
		fake_ms += 3000;
	}
}

} // namespace
