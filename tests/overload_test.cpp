// SPDX-License-Identifier: ISC
// A lingering run under more than it can answer, and -r's limit per source:
// the program started with a loopback socket as descriptor 0, its clients
// on addresses of their own in 127.0.0.0/8.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string responder = RESPONDER_PATH;

// A UDP socket bound to addr (port 0: any), with its receive queue as deep
// as asked, whatever net.core.rmem_max says: the tests run as root.
int udp_socket(const char *addr, int queue_bytes = 0)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (queue_bytes && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes,
	                              sizeof queue_bytes) < 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	inet_pton(AF_INET, addr, &sin.sin_addr);
	if (bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool connect_to(int fd, int service)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof ss;
	return getsockname(service, (struct sockaddr *)&ss, &len) == 0 &&
	       connect(fd, (struct sockaddr *)&ss, len) == 0;
}

// How full the receive queue of fd is, in parts of a hundred.
int queue_percent(int fd)
{
	uint32_t mem[9] = {};
	socklen_t len = sizeof mem;
	if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) < 0 || mem[1] == 0)
		return -1;
	return (int)(100.0 * mem[0] / mem[1]);
}

bool send_request(int fd, uint32_t n)
{
	Bytes req = numbered_request(0x23, n);
	return send(fd, req.data(), req.size(), 0) == (ssize_t)req.size();
}

// The replies waiting on fd; kisses counted apart.
struct tally {
	int replies = 0;
	int kisses = 0;
};

tally collect(int fd, int wait_ms = 0)
{
	tally t;
	unsigned char r[SNTP_HEADER_SIZE];
	while (recv_within(fd, r, sizeof r, wait_ms) == SNTP_HEADER_SIZE) {
		if (r[1] == 0 && memcmp(r + SNTP_OFF_IDENTIFIER, "RATE", 4) == 0)
			t.kisses++;
		else
			t.replies++;
	}
	return t;
}

// The logger's lines read as they come, as a logger does: the program
// waits only so long for one that falls behind, then drops lines.
struct log_reader {
	log_catcher &log;
	std::vector<std::string> lines;
	std::atomic<bool> done{false};
	std::thread reader;
	explicit log_reader(log_catcher &l) : log(l)
	{
		reader = std::thread([this] {
			while (!done) {
				std::vector<std::string> got = log.messages();
				lines.insert(lines.end(), got.begin(), got.end());
				sleep_ms(1);
			}
		});
	}
	// Every line, once the program has ended.
	const std::vector<std::string> &all()
	{
		if (!done) {
			done = true;
			reader.join();
			std::vector<std::string> rest = log.messages();
			lines.insert(lines.end(), rest.begin(), rest.end());
		}
		return lines;
	}
	~log_reader() { all(); }
};

int count_containing(const std::vector<std::string> &messages, const std::string &text)
{
	int n = 0;
	for (const std::string &m : messages)
		n += m.find(text) != std::string::npos;
	return n;
}

// ---- fair service when more comes than the program answers ----

struct flood_result {
	int flood_sent = 0, flood_answered = 0;
	int modest_sent = 0, modest_answered = 0;
	std::vector<std::string> log;
	bool skipped = false;
};

// A backlog far past what the program answers at once, waiting when it
// starts: requests from a flooding source with, if modest_every is set,
// one from a second source every modest_every of them.
flood_result flood(int modest_every)
{
	flood_result f;
	log_catcher log;
	EXPECT_TRUE(log.open_socket()) << strerror(errno);
	// As deep as the program would ask: it keeps what a launcher set.
	int service = udp_socket("127.0.0.1", 4 << 20);
	int flooder = udp_socket("127.0.0.2", 16 << 20), modest = udp_socket("127.0.0.3");
	EXPECT_TRUE(service >= 0 && flooder >= 0 && modest >= 0) << strerror(errno);
	EXPECT_TRUE(connect_to(flooder, service) && connect_to(modest, service));
	// 40 %: a backlog no burst of honest clients makes, short of the one
	// where a source alone has its excess dropped.
	while (queue_percent(service) < 40 && f.flood_sent < 50000) {
		EXPECT_TRUE(send_request(flooder, (uint32_t)f.flood_sent++));
		if (modest_every && f.flood_sent % modest_every == 0) {
			EXPECT_TRUE(send_request(modest, (uint32_t)f.modest_sent++));
		}
	}
	launch_options opt;
	opt.fd0 = service;
	opt.log_socket = log.path.c_str();
	opt.timeout_ms = 20000;
	log_reader reader(log);
	launch_result r = launch({responder, "-d", "-t", "0.5"}, opt);
	f.log = reader.all();
	f.skipped = r.no_namespace;
	EXPECT_EQ(r.status, 0);
	f.flood_answered = collect(flooder).replies;
	f.modest_answered = collect(modest).replies;
	close(service);
	close(flooder);
	close(modest);
	return f;
}

TEST(Fairness, FlooderThrottledWhileOthersAreAnswered)
{
	flood_result f = flood(64);
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
	EXPECT_EQ(f.modest_answered, f.modest_sent);
	// Answered only before the overload showed: the first datagram and
	// the first full batch; and no leak in a run this short.
	EXPECT_LE(f.flood_answered, 1 + 128) << "of " << f.flood_sent;
	// -d: one line when the throttle starts, none per refused datagram.
	EXPECT_EQ(count_containing(f.log, "127.0.0.2 throttled"), 1);
	EXPECT_EQ(count_containing(f.log, "127.0.0.3 throttled"), 0);
}

TEST(Fairness, OneSourceAloneIsNeverThrottled)
{
	flood_result f = flood(0);
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
	EXPECT_EQ(f.flood_answered, f.flood_sent);
	EXPECT_EQ(count_containing(f.log, "throttled"), 0);
}

// ---- -r: replies a second per source ----

TEST(RateLimit, BurstThenSilenceWithTheKissThenTheRate)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	int service = udp_socket("127.0.0.1");
	int fast = udp_socket("127.0.0.2"), other = udp_socket("127.0.0.3");
	ASSERT_TRUE(service >= 0 && fast >= 0 && other >= 0) << strerror(errno);
	ASSERT_TRUE(connect_to(fast, service) && connect_to(other, service));
	ASSERT_TRUE(send_request(fast, 0));
	launch_options opt;
	opt.fd0 = service;
	opt.log_socket = log.path.c_str();
	opt.timeout_ms = 20000;
	log_reader reader(log);
	launch_child child = launch_start({responder, "-d", "-t", "10", "-r", "1"}, opt);
	ASSERT_GT(child.pid, 0);
	// 30 at once: the burst of 8 answered in order, the ninth kissed, the
	// rest unanswered; the kiss is the ninth request's.
	for (uint32_t n = 1; n < 30; n++)
		ASSERT_TRUE(send_request(fast, n));
	unsigned char r[SNTP_HEADER_SIZE];
	for (uint32_t n = 0; n < 9; n++) {
		SCOPED_TRACE(n);
		ASSERT_EQ(recv_within(fast, r, sizeof r, 2000), SNTP_HEADER_SIZE);
		EXPECT_EQ(unpack_ul(r + SNTP_OFF_ORIGINATE + 4), n);
		EXPECT_EQ(r[1] == 0, n == 8);
	}
	Bytes ninth = numbered_request(0x23, 8);
	// The kiss: alarm, version kept, server mode; stratum 0, poll kept,
	// RATE as the identifier, and the originate that lets the client match.
	EXPECT_EQ(r[0], 0xE4);
	EXPECT_EQ(r[2], ninth[2]);
	EXPECT_EQ(Bytes(r + 12, r + 16), (Bytes{'R', 'A', 'T', 'E'}));
	EXPECT_EQ(Bytes(r + 24, r + 32), Bytes(ninth.begin() + 40, ninth.end()));
	// Another source has its own bucket.
	for (uint32_t n = 100; n < 108; n++)
		ASSERT_TRUE(send_request(other, n));
	tally t = collect(fast, 300), o = collect(other, 300);
	EXPECT_EQ(t.replies + t.kisses, 0);
	EXPECT_EQ(o.replies, 8);
	// Two seconds on: two tokens back, one of them owed for the kiss; no
	// second kiss within the bucket's refill.
	sleep_ms(2000);
	for (uint32_t n = 30; n < 40; n++)
		ASSERT_TRUE(send_request(fast, n));
	t = collect(fast, 300);
	EXPECT_GE(t.replies, 1);
	EXPECT_LE(t.replies, 2);
	EXPECT_EQ(t.kisses, 0);
	kill(child.pid, SIGTERM);
	launch_result res = launch_finish(child, opt);
	if (res.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(res.status, 0);
	// -d: one line when the limit starts, not one per refused request.
	// Twice here: the limit starts again after the reply at two seconds.
	std::vector<std::string> messages = reader.all();
	EXPECT_EQ(count_containing(messages, "127.0.0.2 limited"), 2);
	EXPECT_EQ(count_containing(messages, "127.0.0.3 limited"), 0);
	close(service);
	close(fast);
	close(other);
}

// Values the option takes, down to the smallest, whose kiss interval
// (the burst's refill, 8e6 s) the table's ticks hold; and a smaller one,
// refused at the start like any bad value.
TEST(RateLimit, ValuesTheOptionTakesAndTheSmallest)
{
	const struct {
		const char *value;
		int status;
	} cases[] = {{"1", 0},         {"0.5", 0},         {"16", 0},
	             {"0.001", 0},     {"10000", 0},       {"0.000001", 0},
	             {"0.0000018626451", 0}, {"0.00000099", 2}, {"0.0000000000000001", 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		int service = udp_socket("127.0.0.1"), client = udp_socket("127.0.0.2");
		ASSERT_TRUE(service >= 0 && client >= 0 && connect_to(client, service));
		// 200 at once: the burst, one kiss, nothing more.
		for (uint32_t n = 0; n < 200; n++)
			ASSERT_TRUE(send_request(client, n));
		launch_options opt;
		opt.fd0 = service;
		launch_result r = launch({responder, "-t", "0.2", "-r", c.value}, opt);
		EXPECT_EQ(r.status, c.status);
		tally t = collect(client);
		if (c.status == 0) {
			double burst = std::max(8.0, 8 * atof(c.value));
			EXPECT_EQ(t.replies, std::min(200, (int)burst));
			EXPECT_EQ(t.kisses, burst < 200 ? 1 : 0);
		} else {
			EXPECT_EQ(t.replies + t.kisses, 0);
			EXPECT_NE(r.out.find("at least 0.000001"), std::string::npos) << r.out;
		}
		close(service);
		close(client);
	}
}

// ---- memory: the table of sources is fixed ----

// Requests from count source addresses in 127.1.0.0 and up, chosen per
// datagram with IP_PKTINFO: any address of 127.0.0.0/8 is the machine's
// own, so no set-up is needed. Sent a queue's worth at a time, each waited
// for. Returns the run's anonymous resident set in kB at the end, or -1:
// the program frees nothing, so that is its peak. The file's pages are
// left out: the kernel maps them 64 kB at a time around a fault, as many
// as the page cache holds, so they tell of the cache, not of the program.
long anon_after_sources(uint32_t sources, uint32_t requests)
{
	// Deep queues: the first chunk may come before the program has
	// deepened its own.
	int service = udp_socket("127.0.0.1", 4 << 20), client = udp_socket("0.0.0.0", 4 << 20);
	EXPECT_TRUE(service >= 0 && client >= 0) << strerror(errno);
	struct sockaddr_in to = {};
	socklen_t len = sizeof to;
	EXPECT_EQ(getsockname(service, (struct sockaddr *)&to, &len), 0);
	const int chunk = 512;
	std::vector<Bytes> reqs(chunk, request(0x23));
	std::vector<struct iovec> iov(chunk);
	std::vector<struct mmsghdr> msgs(chunk);
	const size_t control_size = CMSG_SPACE(sizeof(struct in_pktinfo));
	std::vector<unsigned char> control(chunk * control_size);
	auto send_chunk = [&](uint32_t first, int n, bool wait) {
		for (int i = 0; i < n; i++) {
			uint32_t k = first + (uint32_t)i;
			pack_ul(reqs[(size_t)i].data() + SNTP_OFF_TRANSMIT + 4, k);
			iov[(size_t)i] = {reqs[(size_t)i].data(), SNTP_HEADER_SIZE};
			struct msghdr &m = msgs[(size_t)i].msg_hdr;
			m = {};
			m.msg_name = &to;
			m.msg_namelen = sizeof to;
			m.msg_iov = &iov[(size_t)i];
			m.msg_iovlen = 1;
			m.msg_control = &control[(size_t)i * control_size];
			m.msg_controllen = control_size;
			struct cmsghdr *c = CMSG_FIRSTHDR(&m);
			c->cmsg_level = IPPROTO_IP;
			c->cmsg_type = IP_PKTINFO;
			c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
			struct in_pktinfo pi = {};
			pi.ipi_spec_dst.s_addr = htonl(0x7F010000u + k % sources);
			memcpy(CMSG_DATA(c), &pi, sizeof pi);
		}
		int sent = sendmmsg(client, msgs.data(), (unsigned)n, 0);
		EXPECT_EQ(sent, n) << strerror(errno);
		// Each reply waited for, so that nothing overflows a queue.
		unsigned char r[SNTP_HEADER_SIZE];
		for (int got = 0; wait && got < n && recv_within(client, r, sizeof r, 2000) > 0;)
			got++;
	};
	send_chunk(0, 1, false);
	launch_options opt;
	opt.fd0 = service;
	opt.timeout_ms = 120000;
	launch_child child = launch_start({responder, "-t", "2"}, opt);
	EXPECT_GT(child.pid, 0);
	for (uint32_t done = 1; done < requests; done += chunk)
		send_chunk(done, (int)std::min<uint32_t>(chunk, requests - done), true);
	long anon = -1;
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", child.pid);
	if (FILE *f = fopen(path, "r")) {
		char line[256];
		while (fgets(line, sizeof line, f))
			if (sscanf(line, "RssAnon: %ld kB", &anon) == 1)
				break;
		fclose(f);
	}
	launch_result r = launch_finish(child, opt);
	EXPECT_EQ(r.status, 0);
	close(service);
	close(client);
	return anon;
}

TEST(Memory, FlatAfterAMillionSources)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's run-time holds memory of its own";
#endif
	// Full batches from one source, then a million sources.
	long one = anon_after_sources(1, 20000);
	long million = anon_after_sources(1000000, 1000000);
	ASSERT_GT(one, 0);
	ASSERT_GT(million, 0);
	EXPECT_LE(million - one, 16) << one << " kB after one source, " << million
	                             << " kB after a million";
}

} // namespace
