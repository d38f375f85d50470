// SPDX-License-Identifier: ISC
// A lingering run under more than it can answer, and -r's limit per client:
// the program started with a loopback socket as descriptor 0, its clients
// on addresses of their own in 127.0.0.0/8.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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

// A UDP socket bound to addr (port 0: any), with its receive queue as deep
// as asked, whatever net.core.rmem_max says: the tests run as root.
int udp_socket(const char *addr, int queue_bytes = 0)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (queue_bytes &&
	    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes) < 0)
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
	~log_reader()
	{
		all();
	}
};

int count_containing(const std::vector<std::string> &messages, const std::string &text)
{
	int n = 0;
	for (const std::string &m : messages)
		n += m.find(text) != std::string::npos;
	return n;
}

// Whether the logger lost lines of the run, as the run says: the trace of
// a flood outruns a loaded machine's logger, and a line of the batch that
// began the throttling may then be among those lost.
bool lines_were_lost(const std::vector<std::string> &messages)
{
	return count_containing(messages, "lines lost: the logger") > 0 ||
	       count_containing(messages, ", 0 trace lines lost") == 0;
}

// Requests from many source addresses through one socket bound to the
// wildcard address, each datagram's source given with IP_PKTINFO or
// IPV6_PKTINFO: any address of 127.0.0.0/8 is the machine's own, and so,
// in a namespace set up with routed_slash64, is any of 2001:db8:1::/64.
// The replies to all of them come back to the socket.
struct sprayer {
	int fd = -1;
	int family = AF_INET;
	uint32_t first_v4 = 0x7F010000u; // 127.1.0.0, or the /64's addresses from ::1
	uint32_t count = 1;              // the clients, taken in turn
	struct sockaddr_storage to = {};
	socklen_t to_len = sizeof to;

	sprayer(int service, uint32_t clients, int queue_bytes) : count(clients)
	{
		if (getsockname(service, (struct sockaddr *)&to, &to_len) < 0)
			return;
		family = to.ss_family;
		fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes);
		setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
		struct sockaddr_storage any = {};
		any.ss_family = (sa_family_t)family;
		if (bind(fd, (struct sockaddr *)&any, to_len) < 0) {
			close(fd);
			fd = -1;
		}
	}
	~sprayer()
	{
		if (fd >= 0)
			close(fd);
	}
	// Sends n requests, the k-th numbered k and from client k of the
	// count, taking them in turn from first.
	bool send(uint32_t first, uint32_t n)
	{
		const size_t control_size = CMSG_SPACE(sizeof(struct in6_pktinfo));
		const uint32_t chunk = 1024; // what one sendmmsg takes
		std::vector<Bytes> reqs(chunk, request(0x23));
		std::vector<struct iovec> iov(chunk);
		std::vector<struct mmsghdr> msgs(chunk);
		std::vector<unsigned char> control(chunk * control_size);
		for (uint32_t done = 0; done < n;) {
			uint32_t m = std::min(chunk, n - done);
			for (uint32_t i = 0; i < m; i++) {
				uint32_t k = first + done + i;
				pack_ul(reqs[i].data() + SNTP_OFF_TRANSMIT + 4, k);
				iov[i] = {reqs[i].data(), SNTP_HEADER_SIZE};
				struct msghdr &h = msgs[i].msg_hdr;
				h = {};
				h.msg_name = &to;
				h.msg_namelen = to_len;
				h.msg_iov = &iov[i];
				h.msg_iovlen = 1;
				h.msg_control = &control[i * control_size];
				h.msg_controllen = family == AF_INET
				                       ? CMSG_SPACE(sizeof(struct in_pktinfo))
				                       : CMSG_SPACE(sizeof(struct in6_pktinfo));
				struct cmsghdr *c = CMSG_FIRSTHDR(&h);
				if (family == AF_INET) {
					c->cmsg_level = IPPROTO_IP;
					c->cmsg_type = IP_PKTINFO;
					c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
					struct in_pktinfo pi = {};
					pi.ipi_spec_dst.s_addr = htonl(first_v4 + k % count);
					memcpy(CMSG_DATA(c), &pi, sizeof pi);
				} else {
					c->cmsg_level = IPPROTO_IPV6;
					c->cmsg_type = IPV6_PKTINFO;
					c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
					struct in6_pktinfo pi = {};
					inet_pton(AF_INET6, "2001:db8:1::", &pi.ipi6_addr);
					uint32_t low = htonl(k % count + 1);
					memcpy(pi.ipi6_addr.s6_addr + 12, &low, 4);
					memcpy(CMSG_DATA(c), &pi, sizeof pi);
				}
			}
			int sent = sendmmsg(fd, msgs.data(), m, 0);
			if (sent <= 0)
				return false;
			done += (uint32_t)sent;
		}
		return true;
	}
};

// The test's own network namespace, with 2001:db8:1::/64 routed to lo.
const std::vector<std::string> routed_slash64 = {"ip -6 route add local 2001:db8:1::/64 dev lo"};

// ---- fair service when more comes than the program answers ----

struct flood_result {
	int flood_sent = 0, flood_answered = 0;
	int modest_sent = 0, modest_answered = 0;
	std::vector<std::string> log;
	bool skipped = false;
};

// A backlog waiting when the program starts, filling its queue to
// fill_percent (or of at most max_flood requests from the flood): requests
// from the flooding clients (127.0.0.2 alone, or 127.1.0.0 and on, or the
// addresses of 2001:db8:1::/64) with, if modest_every is set, one from 127.0.0.3 or ::1
// after every modest_every of them. queue_mb: the program's queue, as a
// launcher would have set it.
struct flood_plan {
	uint32_t flooders = 1;
	bool slash64 = false;
	uint32_t modest_every = 0;
	int fill_percent = 40;
	int max_flood = 50000;
	int queue_mb = 4;
	bool debug = true;
};

// A backlog past half of a deep queue: what falling behind looks like.
flood_plan past_half_full()
{
	flood_plan p;
	p.fill_percent = 60;
	p.max_flood = 200000;
	p.queue_mb = 32;
	return p;
}

flood_result flood(const flood_plan &p)
{
	flood_result f;
	log_catcher log;
	EXPECT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path)) {
		f.skipped = true;
		return f;
	}
	int family = p.slash64 ? AF_INET6 : AF_INET;
	int service = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), modest = -1;
	int bytes = p.queue_mb << 20;
	setsockopt(service, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
	if (p.slash64) {
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_addr = in6addr_loopback;
		EXPECT_EQ(bind(service, (struct sockaddr *)&sin6, sizeof sin6), 0)
		    << strerror(errno);
		modest = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		bind(modest, (struct sockaddr *)&sin6, sizeof sin6);
	} else {
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(0x7F000001);
		EXPECT_EQ(bind(service, (struct sockaddr *)&sin, sizeof sin), 0) << strerror(errno);
		modest = udp_socket("127.0.0.3");
	}
	setsockopt(modest, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
	EXPECT_TRUE(connect_to(modest, service));
	sprayer flooder(service, p.flooders, 64 << 20);
	if (p.flooders == 1)
		flooder.first_v4 = 0x7F000002u;
	EXPECT_GE(flooder.fd, 0) << strerror(errno);
	uint32_t step = p.modest_every ? p.modest_every : 512;
	while (queue_percent(service) < p.fill_percent && f.flood_sent < p.max_flood) {
		uint32_t n = std::min<uint32_t>(step, (uint32_t)(p.max_flood - f.flood_sent));
		EXPECT_TRUE(flooder.send((uint32_t)f.flood_sent, n)) << strerror(errno);
		f.flood_sent += (int)n;
		if (p.modest_every) {
			EXPECT_TRUE(send_request(modest, (uint32_t)f.modest_sent++));
		}
	}
	launch_options opt;
	opt.fd0 = service;
	opt.log_socket = log.path.c_str();
	opt.timeout_ms = 30000;
	log_reader reader(log);
	std::vector<std::string> argv = {responder, "-t", "0.5"};
	if (p.debug)
		argv.push_back("-d");
	launch_result r = launch(argv, opt);
	f.log = reader.all();
	f.skipped = r.no_namespace;
	EXPECT_EQ(r.status, 0);
	f.flood_answered = collect(flooder.fd).replies;
	f.modest_answered = collect(modest).replies;
	close(service);
	close(modest);
	return f;
}

// Runs the flood p into f and checks that everyone was answered and
// nobody throttled; false where it cannot run here.
bool answered_in_full(const flood_plan &p, flood_result &f)
{
	f = flood(p);
	if (f.skipped)
		return false;
	EXPECT_EQ(f.flood_answered, f.flood_sent);
	EXPECT_EQ(f.modest_answered, f.modest_sent);
	EXPECT_EQ(count_containing(f.log, "throttled"), 0);
	return true;
}

TEST(Share, AFlooderIsThrottledWhileOthersAreAnswered)
{
	flood_plan p = past_half_full();
	p.modest_every = 64;
	flood_result f = flood(p);
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
	EXPECT_EQ(f.modest_answered, f.modest_sent);
	// The lighter answered in full, the flood what is left of what the
	// run sends while it falls behind.
	EXPECT_LT(f.flood_answered, f.flood_sent);
	// -d: one line when the throttle starts, none per refused datagram.
	EXPECT_LE(count_containing(f.log, "127.0.0.2 throttled"), 1);
	if (!lines_were_lost(f.log)) {
		EXPECT_EQ(count_containing(f.log, "127.0.0.2 throttled"), 1);
	}
	EXPECT_EQ(count_containing(f.log, "127.0.0.3 throttled"), 0);
}

// The flood spread: over 32, 128 and 1 024 addresses, or over 1 000 of
// one /64, with a client asking a quarter as often as one flooding
// address; a queue past half full, as a flood the program cannot keep up
// with leaves it (64 MiB, so that each address has dozens waiting).
TEST(Share, ASpreadFloodIsRefusedWhileOthersAreAnswered)
{
	private_net net(routed_slash64);
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	for (uint32_t flooders : {32u, 128u, 1024u, 1000u}) {
		bool slash64 = flooders == 1000;
		SCOPED_TRACE(slash64 ? "1000 addresses of one /64" : std::to_string(flooders));
		flood_plan p = past_half_full();
		p.flooders = flooders;
		p.slash64 = slash64;
		p.modest_every = slash64 ? 64 : 4 * flooders;
		p.debug = slash64;
		flood_result f = flood(p);
		if (f.skipped)
			GTEST_SKIP() << "no private mount namespace here";
		ASSERT_GT(f.flood_sent, 20 * (int)flooders);
		EXPECT_EQ(f.modest_answered, f.modest_sent);
		// The lighter client in full; the flood what is left.
		EXPECT_LT(f.flood_answered, f.flood_sent);
		if (slash64) {
			EXPECT_LE(count_containing(f.log, "2001:db8:1::/64 throttled"), 1);
			if (!lines_were_lost(f.log)) {
				EXPECT_EQ(count_containing(f.log, "2001:db8:1::/64 throttled"), 1);
			}
		}
	}
}

// Two clients taking turns hold their shares exactly: neither is above.
TEST(Share, TwoClientsTakingTurnsAreBothAnswered)
{
	flood_plan p;
	p.modest_every = 1;
	flood_result f;
	if (!answered_in_full(p, f))
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
}

// Bursts the run drains are not overload, however the queue looks while
// it drains them: a batch and a half waiting (it takes 16 full batches
// that find the queue past half full), or a pulse of 1 000 requests from
// 1 000 addresses with a client asking after every 10 of them.
TEST(Overload, BurstsTheRunDrainsAreNotOverload)
{
	private_net net(routed_slash64);
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	const struct {
		uint32_t flooders, modest_every;
		int max_flood;
	} cases[] = {{1, 4, 150}, {1000, 10, 1000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flooders);
		flood_plan p;
		p.flooders = c.flooders;
		p.modest_every = c.modest_every;
		p.max_flood = c.max_flood;
		flood_result f;
		if (!answered_in_full(p, f))
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(f.flood_sent, c.max_flood);
	}
}

TEST(Overload, OneClientAloneIsNeverThrottled)
{
	flood_result f = flood(flood_plan());
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
	EXPECT_EQ(f.flood_answered, f.flood_sent);
	EXPECT_EQ(count_containing(f.log, "throttled"), 0);
}

// Falling behind, a client alone has what the run can send answered and
// the rest dropped, as the kernel would drop them once the queue is full,
// and with them the first request of anyone else. A backlog that only
// drains: what the run can send grows back to all of it.
TEST(Share, AClientAloneHasWhatTheRunCanSendPastHalfFull)
{
	flood_plan p = past_half_full();
	p.debug = false;
	flood_result f = flood(p);
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 1000);
	EXPECT_GT(f.flood_answered, f.flood_sent / 2) << "of " << f.flood_sent;
	EXPECT_LT(f.flood_answered, f.flood_sent) << "of " << f.flood_sent;
	EXPECT_EQ(count_containing(f.log, "127.0.0.2 throttled: about "), 1);
}

// ---- falling behind, and floods from more addresses than the table
// holds ----

// A flood from 65 536 addresses, each once, beside a client asking after
// every 64 of them: the newcomers are weighed as one, more than the slice
// answered in full, and share what is left; the client, heard lately and
// lighter, is answered. Without -d, the first client throttled is said
// once, at LOG_NOTICE, as the newcomers.
TEST(Share, AChurningFloodIsOneClient)
{
	private_net net(routed_slash64);
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	flood_plan p = past_half_full();
	p.flooders = 65536;
	p.modest_every = 64;
	p.debug = false;
	flood_result f = flood(p);
	if (f.skipped)
		GTEST_SKIP() << "no private mount namespace here";
	ASSERT_GT(f.flood_sent, 20000);
	EXPECT_EQ(f.modest_answered, f.modest_sent);
	EXPECT_LT(f.flood_answered, f.flood_sent) << "of " << f.flood_sent;
	int throttled = 0;
	for (const std::string &m : f.log)
		if (m.find(" throttled") != std::string::npos) {
			throttled++;
			EXPECT_EQ(m.rfind("<13>", 0), 0u) << m;
			EXPECT_NE(m.find(": newcomers throttled (127.1."), std::string::npos) << m;
		}
	EXPECT_EQ(throttled, 1);
}

// ---- -r: replies a second per client ----

TEST(RateLimit, BurstThenSilenceWithTheKissThenTheRate)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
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
	// 30 at once: the burst of 8, the kiss its last: 7 answered in order,
	// the eighth kissed, the rest unanswered.
	for (uint32_t n = 1; n < 30; n++)
		ASSERT_TRUE(send_request(fast, n));
	unsigned char r[SNTP_HEADER_SIZE];
	for (uint32_t n = 0; n < 8; n++) {
		SCOPED_TRACE(n);
		ASSERT_EQ(recv_within(fast, r, sizeof r, 2000), SNTP_HEADER_SIZE);
		EXPECT_EQ(unpack_ul(r + SNTP_OFF_ORIGINATE + 4), n);
		EXPECT_EQ(r[1] == 0, n == 7);
	}
	Bytes eighth = numbered_request(0x23, 7);
	// The kiss: alarm, version kept, server mode; stratum 0, poll kept,
	// RATE as the identifier, and the originate that lets the client match.
	EXPECT_EQ(r[0], 0xE4);
	EXPECT_EQ(r[2], eighth[2]);
	EXPECT_EQ(Bytes(r + 12, r + 16), (Bytes{'R', 'A', 'T', 'E'}));
	EXPECT_EQ(Bytes(r + 24, r + 32), Bytes(eighth.begin() + 40, eighth.end()));
	// Another client has its own bucket: 7 of it, short of the kiss.
	for (uint32_t n = 100; n < 107; n++)
		ASSERT_TRUE(send_request(other, n));
	tally t = collect(fast, 300), o = collect(other, 300);
	EXPECT_EQ(t.replies + t.kisses, 0);
	EXPECT_EQ(o.replies, 7);
	EXPECT_EQ(o.kisses, 0);
	// Two seconds on: two tokens back; no second kiss within the bucket's
	// refill.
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

// 1 000 requests from 1 000 addresses of one /64: one host's, one bucket.
TEST(RateLimit, OneHostsSlash64HasOneBucket)
{
	private_net net(routed_slash64);
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	int service = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = in6addr_loopback;
	ASSERT_EQ(bind(service, (struct sockaddr *)&sin6, sizeof sin6), 0) << strerror(errno);
	sprayer rotating(service, 1000, 4 << 20);
	ASSERT_GE(rotating.fd, 0) << strerror(errno);
	ASSERT_TRUE(rotating.send(0, 1000)) << strerror(errno);
	launch_options opt;
	opt.fd0 = service;
	launch_result r = launch({responder, "-t", "0.2", "-r", "1"}, opt);
	EXPECT_EQ(r.status, 0);
	tally t = collect(rotating.fd);
	EXPECT_EQ(t.replies, 7);
	EXPECT_EQ(t.kisses, 1);
	close(service);
}

// A kiss answers a request only: never a reply (it could loop between two
// servers) nor a short datagram (it would amplify), even over the limit.
TEST(RateLimit, NoKissToAReplyOrAShortDatagram)
{
	// What 20 requests get at -r 1, with 40 replies and short datagrams
	// among them or not: those take nothing from the bucket, and get no
	// kiss, nor anything else.
	tally got[2];
	for (int with_others = 0; with_others < 2; with_others++) {
		SCOPED_TRACE(with_others);
		int service = udp_socket("127.0.0.1"), client = udp_socket("127.0.0.2");
		ASSERT_TRUE(service >= 0 && client >= 0 && connect_to(client, service));
		Bytes reply = request(0x24), short_one = request(0x23, SNTP_HEADER_SIZE - 1);
		for (uint32_t n = 0; n < 20; n++) {
			for (int k = 0; k < 2 * with_others; k++) {
				const Bytes &b = k ? short_one : reply;
				ASSERT_EQ(send(client, b.data(), b.size(), 0), (ssize_t)b.size());
			}
			ASSERT_TRUE(send_request(client, n));
		}
		launch_options opt;
		opt.fd0 = service;
		launch_result r = launch({responder, "-t", "0.2", "-r", "1"}, opt);
		EXPECT_EQ(r.status, 0);
		got[with_others] = collect(client);
		close(service);
		close(client);
	}
	EXPECT_EQ(got[1].replies, got[0].replies);
	EXPECT_EQ(got[1].kisses, 1);
	EXPECT_EQ(got[0].kisses, 1);
	EXPECT_GT(got[1].replies, 0);
}

// Under -k a reply's receive time is when its request arrived; a kiss
// gives no time to take, and has the one reading throughout, -k or not.
// The socket stamps its datagrams before they come (as systemd's
// Timestamping= sets it up), and the run starts a while after they came.
TEST(RateLimit, AKissCarriesNoArrivalTime)
{
	const int pause_ms = 100;
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	ASSERT_TRUE(set_option(p.server, SO_TIMESTAMPNS));
	ASSERT_TRUE(await_kernel_stamps(p));
	for (uint32_t n = 0; n < 20; n++)
		ASSERT_TRUE(send_request(p.client, n));
	sleep_ms(pause_ms);
	launch_options opt;
	opt.fd0 = p.server;
	launch_result r = launch({responder, "-k", "-t", "0.2", "-r", "1"}, opt);
	EXPECT_EQ(r.status, 0);
	int replies = 0, kisses = 0;
	unsigned char reply[SNTP_HEADER_SIZE];
	while (recv_within(p.client, reply, sizeof reply, 0) == SNTP_HEADER_SIZE) {
		SCOPED_TRACE(unpack_ul(reply + SNTP_OFF_ORIGINATE + 4));
		Bytes receive(reply + SNTP_OFF_RECEIVE, reply + SNTP_OFF_TRANSMIT),
		    transmit(reply + SNTP_OFF_TRANSMIT, reply + SNTP_HEADER_SIZE);
		if (memcmp(reply + SNTP_OFF_IDENTIFIER, "RATE", 4) == 0) {
			kisses++;
			EXPECT_EQ(hex(receive), hex(transmit));
		} else {
			replies++;
			EXPECT_GE(unpack_ts(reply + SNTP_OFF_TRANSMIT) -
			              unpack_ts(reply + SNTP_OFF_RECEIVE),
			          pause_ms / 1000.0 - 0x1p-19);
		}
	}
	EXPECT_EQ(replies, 7);
	EXPECT_EQ(kisses, 1);
	udp_pair_close(p);
}

// Values the option takes, down to the smallest, whose kiss interval
// (the burst's refill, 8e6 s) the table's ticks hold; and a smaller one,
// refused at the start like any bad value. Read digit by digit, "0.000001"
// comes out a little above the smallest value itself; the digits of the
// row after it come out exactly on it (with a fused multiply-add or
// without), and it is taken too.
TEST(RateLimit, ValuesTheOptionTakesAndTheSmallest)
{
	const struct {
		const char *value;
		int status;
	} cases[] = {{"1", 0},
	             {"0.5", 0},
	             {"16", 0},
	             {"0.001", 0},
	             {"10000", 0},
	             {"0.000001", 0},
	             {"0.0000009999999999999994", 0},
	             {"0.0000018626451", 0},
	             {"0.00000099", 2},
	             {"0.0000000000000001", 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		int service = udp_socket("127.0.0.1"), client = udp_socket("127.0.0.2");
		ASSERT_TRUE(service >= 0 && client >= 0 && connect_to(client, service));
		// 200 at once: the burst, its last a kiss, nothing more.
		for (uint32_t n = 0; n < 200; n++)
			ASSERT_TRUE(send_request(client, n));
		launch_options opt;
		opt.fd0 = service;
		launch_result r = launch({responder, "-t", "0.2", "-r", c.value}, opt);
		EXPECT_EQ(r.status, c.status);
		tally t = collect(client);
		if (c.status == 0) {
			double burst = std::max(8.0, 8 * atof(c.value));
			EXPECT_EQ(t.replies, burst < 200 ? (int)burst - 1 : 200);
			EXPECT_EQ(t.kisses, burst < 200 ? 1 : 0);
		} else {
			EXPECT_EQ(t.replies + t.kisses, 0);
			EXPECT_NE(r.out.find("at least 0.000001"), std::string::npos) << r.out;
		}
		close(service);
		close(client);
	}
}

// ---- memory: the table of clients is fixed ----

// Requests from count source addresses in 127.1.0.0 and up (a sprayer's).
// Sent a queue's worth at a time, each waited
// for. Returns the run's anonymous resident set in kB at the end, or -1:
// the program frees nothing, so that is its peak. The file's pages are
// left out: the kernel maps them 64 kB at a time around a fault, as many
// as the page cache holds, so they tell of the cache, not of the program.
long anon_after_clients(uint32_t clients, uint32_t requests)
{
	// Deep queues: the first chunk may come before the program has
	// deepened its own.
	int service = udp_socket("127.0.0.1", 4 << 20);
	sprayer client(service, clients, 4 << 20);
	EXPECT_TRUE(service >= 0 && client.fd >= 0) << strerror(errno);
	const uint32_t chunk = 512;
	// Each reply waited for, so that nothing overflows a queue.
	// Returns how many came back: none once the run has gone.
	auto send_chunk = [&](uint32_t first, uint32_t n) {
		EXPECT_TRUE(client.send(first, n)) << strerror(errno);
		unsigned char r[SNTP_HEADER_SIZE];
		uint32_t got = 0;
		while (got < n && recv_within(client.fd, r, sizeof r, 2000) > 0)
			got++;
		return got;
	};
	EXPECT_TRUE(client.send(0, 1));
	launch_options opt;
	opt.fd0 = service;
	opt.timeout_ms = 120000;
	launch_child child = launch_start({responder, "-t", "2"}, opt);
	EXPECT_GT(child.pid, 0);
	for (uint32_t done = 1; done < requests; done += chunk)
		if (send_chunk(done, std::min<uint32_t>(chunk, requests - done)) == 0) {
			ADD_FAILURE() << "no reply to the requests from " << done << " on";
			break;
		}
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
	return anon;
}

TEST(Table, MemoryIsFlatAfterAMillionClients)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's run-time holds memory of its own";
#endif
	// The chunks below need queues deeper than net.core.rmem_max lets a
	// process ask for.
	int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), bytes = 4 << 20;
	bool deep = setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
	close(probe);
	if (!deep)
		GTEST_SKIP() << "queues past net.core.rmem_max take CAP_NET_ADMIN";
	// Full batches from one client, then a million clients.
	long one = anon_after_clients(1, 20000);
	long million = anon_after_clients(1000000, 1000000);
	ASSERT_GT(one, 0);
	ASSERT_GT(million, 0);
	EXPECT_LE(million - one, 16)
	    << one << " kB after one client, " << million << " kB after a million";
}

} // namespace
