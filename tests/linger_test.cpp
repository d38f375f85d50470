// SPDX-License-Identifier: ISC
// A lingering run (-t): one run answers a whole burst, each datagram with
// its own arrival time, leaves once the window has passed, and at once on
// SIGTERM; its receive queue is deepened, and the drops there counted.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

TEST(Linger, OneRunAnswersTheWholeBurst)
{
	// Far longer than the pauses below, so that a slow machine cannot end
	// the run early; the exact figure is the benchmark's business.
	const double idle = 2.0;
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family_name(family));
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, family));
		std::vector<Bytes> answered; // in the order they were sent
		int datagrams = 0;
		auto send_request = [&](const Bytes &req, bool answer) {
			ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
			datagrams++;
			if (answer)
				answered.push_back(req);
		};
		// Waiting before the start, as a super-server sees them.
		for (uint32_t i = 0; i < 3; i++)
			send_request(numbered_request(0x23, i), true);
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		double before = sntp_now();
		opt.timeout_ms = 10000;
		launch_child child = launch_start({responder, "-d", "-t", "2"}, opt);
		ASSERT_GT(child.pid, 0);
		// While it runs: a short datagram and a server packet in the middle
		// are not answered and do not end the run; a pause shorter than
		// the window does not either.
		sleep_ms(100);
		send_request(numbered_request(0x1B, 3), true);
		send_request(request(0x23, 12), false);
		send_request(numbered_request(0x24, 4), false);
		send_request(numbered_request(0x23, 5), true);
		sleep_ms(300);
		send_request(numbered_request(0x21, 6), true);
		double last = sntp_now();
		launch_result r = launch_finish(child, opt);
		double end = sntp_now();
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		// It left when the window had passed, and not much later.
		EXPECT_GE(end - last, idle - 0.01);
		EXPECT_LT(end - last, idle + 2.0);

		for (const Bytes &req : answered) {
			SCOPED_TRACE(unpack_ul(req.data() + SNTP_OFF_TRANSMIT + 4));
			unsigned char reply[SNTP_HEADER_SIZE + 1];
			ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
			int mode = (req[0] & 7) == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER
			                                            : SNTP_MODE_SYMMETRIC_PASSIVE;
			expect_reply(reply, req, (req[0] & 0x38) | mode, before, end);
		}
		unsigned char extra[64];
		EXPECT_EQ(recv_within(p.client, extra, sizeof extra, 0), -1);
		// -d: one message for each datagram, the ones not answered included.
		EXPECT_EQ(log.messages().size(), (size_t)datagrams);
		udp_pair_close(p);
	}
}

// Each datagram of a batch carries its own arrival time.
TEST(Linger, EveryRequestGetsItsOwnArrivalTime)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "qemu-user does not stamp sockets";
#endif
	const int gap_ms = 40, pause_ms = 300;
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	ASSERT_TRUE(set_option(p.server, SO_TIMESTAMPNS));
	ASSERT_TRUE(await_kernel_stamps(p));
	std::vector<double> sent;
	std::vector<Bytes> reqs;
	for (uint32_t i = 0; i < 4; i++) {
		reqs.push_back(numbered_request(0x23, i));
		sent.push_back(sntp_now());
		ASSERT_EQ(send(p.client, reqs[i].data(), SNTP_HEADER_SIZE, 0), SNTP_HEADER_SIZE);
		sleep_ms(gap_ms);
	}
	sleep_ms(pause_ms);
	launch_options opt;
	opt.fd0 = p.server;
	launch_result r = launch({responder, "-k", "-t", "0.2"}, opt);
	EXPECT_EQ(r.status, 0);
	for (size_t i = 0; i < reqs.size(); i++) {
		SCOPED_TRACE(i);
		unsigned char reply[SNTP_HEADER_SIZE];
		ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
		EXPECT_EQ(Bytes(reply + 24, reply + 32),
		          Bytes(reqs[i].begin() + 40, reqs[i].end()));
		double rec = unpack_ts(reply + 32), xmt = unpack_ts(reply + 40);
		EXPECT_GE(rec, sent[i] - 0x1p-20);
		EXPECT_LT(rec, sent[i] + gap_ms / 2000.0);
		EXPECT_GE(xmt - rec, pause_ms / 1000.0);
	}
	udp_pair_close(p);
}

// The run lasts the window given, to its last digit: from the last reply,
// the value itself and not much more.
TEST(Linger, WindowIsTheValueGiven)
{
	for (const char *value : {"0.05", "0.25", "0.125"}) {
		SCOPED_TRACE(value);
		double window = atof(value);
		udp_pair p;
		launch_options opt;
		launch_child child = start_answered(p, AF_INET, value, opt);
		ASSERT_GT(child.pid, 0);
		double answered = sntp_now();
		launch_result r = launch_finish(child, opt);
		double end = sntp_now();
		EXPECT_EQ(r.status, 0);
		EXPECT_GE(end - answered, window - 0.01);
		// A digit read at the wrong scale is off by 0.3 s or more.
		EXPECT_LT(end - answered, window + 0.25);
		udp_pair_close(p);
	}
}

TEST(Linger, SigtermEndsTheRunAtOnce)
{
	udp_pair p;
	launch_options opt;
	launch_child child = start_answered(p, AF_INET6, "3600", opt);
	ASSERT_GT(child.pid, 0);
	double before = sntp_now();
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(sntp_now() - before, 1.0);
	udp_pair_close(p);
}

// The value of socket option (SOL_SOCKET) on fd; -1 where it cannot be read.
int socket_option(int fd, int option)
{
	int value = -1;
	socklen_t len = sizeof value;
	return getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

int receive_buffer(int fd)
{
	return socket_option(fd, SO_RCVBUF);
}

// A lingering run asks for a receive queue of 4 MiB, so that a flood is
// ridden out while its sources are sorted out: the kernel grants twice what
// is asked, up to twice net.core.rmem_max. What a launcher made deeper is
// kept, and a one-shot run, which reads one datagram, leaves the queue be.
// A lingering run also asks for the count of datagrams the kernel drops at
// the full queue (SO_RXQ_OVFL), which tells it that it is falling behind;
// a one-shot run does not.
TEST(Linger, ReceiveQueueIsDeepened)
{
	FILE *f = fopen("/proc/sys/net/core/rmem_max", "r");
	ASSERT_NE(f, nullptr);
	long rmem_max = 0;
	ASSERT_EQ(fscanf(f, "%ld", &rmem_max), 1);
	fclose(f);
	const int asked = 4 << 20, granted = 2 * (int)std::min<long>(asked, rmem_max);
	const struct {
		const char *what;
		std::vector<std::string> args;
		int preset; // bytes set by SO_RCVBUFFORCE before the start; 0: the default
		bool deepened;
	} rows[] = {
	    {"one-shot, default queue", {responder}, 0, false},
	    {"-t, default queue", {responder, "-t", "0.1"}, 0, true},
	    {"-t -k, default queue", {responder, "-k", "-t", "0.1"}, 0, true},
	    {"-t, a queue of 1 MiB", {responder, "-t", "0.1"}, 1 << 20, true},
	    // Reported as 4 MiB: half of what the run makes it.
	    {"-t, a queue of 2 MiB", {responder, "-t", "0.1"}, 2 << 20, true},
	    {"-t, a queue of 16 MiB", {responder, "-t", "0.1"}, 16 << 20, false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		udp_pair p;
		ASSERT_TRUE(open_with_request(p, AF_INET, request(0x23)));
		if (row.preset && setsockopt(p.server, SOL_SOCKET, SO_RCVBUFFORCE, &row.preset,
		                             sizeof row.preset) < 0) {
			ASSERT_EQ(errno, EPERM) << strerror(errno);
			GTEST_SKIP()
			    << "presetting a queue past net.core.rmem_max takes CAP_NET_ADMIN";
		}
		int before = receive_buffer(p.server);
		ASSERT_GT(before, 0);
		launch_options opt;
		opt.fd0 = p.server;
		launch_result r = launch(row.args, opt);
		EXPECT_EQ(r.status, 0);
		unsigned char reply[SNTP_HEADER_SIZE];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
		// The socket is the test's as much as the program's: what the run
		// set, the test reads.
		EXPECT_EQ(receive_buffer(p.server),
		          row.deepened ? std::max(before, granted) : before);
		if (row.deepened && rmem_max > before / 2) {
			EXPECT_GT(receive_buffer(p.server), before);
		}
		bool lingering =
		    std::find(row.args.begin(), row.args.end(), "-t") != row.args.end();
		EXPECT_EQ(socket_option(p.server, SO_RXQ_OVFL), lingering ? 1 : 0);
		udp_pair_close(p);
	}
}

// The figures of the line that ends a lingering run.
struct summary {
	int priority = -1;
	double seconds = -1;
	unsigned long answered, clients, refused, limited, kisses, failed, lost;
};

summary read_summary(const std::string &m)
{
	summary s;
	int priority;
	size_t at = m.find(": ran ");
	if (at == std::string::npos || sscanf(m.c_str(), "<%d>", &priority) != 1)
		return s;
	if (sscanf(m.c_str() + at + 2,
	           "ran %lf s: %lu requests answered from %lu clients; %lu refused under overload, "
	           "%lu limited by -r, %lu kisses sent, %lu replies not sent, %lu trace lines lost",
	           &s.seconds, &s.answered, &s.clients, &s.refused, &s.limited, &s.kisses,
	           &s.failed, &s.lost) == 8)
		s.priority = priority;
	return s;
}

// Without -d a lingering run says one thing: what it did, when it ends, at
// LOG_DEBUG when its limits did not bite and at LOG_INFO when they did;
// whether it ends by its window or by SIGTERM. Where a limit bit, the
// first client it bit is said as it begins.
TEST(Linger, TheRunEndsWithOneLineOfWhatItDid)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		const char *what;
		std::vector<std::string> args;
		bool stop;
		int priority; // LOG_USER | LOG_DEBUG, or LOG_INFO
	} cases[] = {
	    {"window", {"-t", "0.3"}, false, 15},
	    {"SIGTERM", {"-t", "3600"}, true, 15},
	    {"-r bit", {"-t", "0.3", "-r", "1"}, false, 14},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET));
		// A second client, from 127.0.0.2.
		int second = bound_udp("127.0.0.2", 0);
		ASSERT_TRUE(second >= 0 && connect_to(second, p.server));
		const int count = 20;
		for (uint32_t n = 0; n < count; n++) {
			Bytes req = numbered_request(0x23, n);
			int fd = n % 4 == 3 ? second : p.client;
			ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
		}
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		std::vector<std::string> argv = {responder};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		launch_child child = launch_start(argv, opt);
		ASSERT_GT(child.pid, 0);
		int answered = 0;
		unsigned char reply[SNTP_HEADER_SIZE];
		for (int fd : {p.client, second})
			while (recv_within(fd, reply, sizeof reply, 200) == SNTP_HEADER_SIZE)
				answered++;
		if (c.stop)
			kill(child.pid, SIGTERM);
		launch_result r = launch_finish(child, opt);
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		// And where -r bit, the first client it limited, once, at
		// LOG_NOTICE: 15 of the 20 are the first client's.
		std::vector<std::string> lines = log.messages();
		if (c.priority == 14) {
			ASSERT_EQ(lines.size(), 1u);
			EXPECT_EQ(lines[0].rfind("<13>", 0), 0u) << lines[0];
			EXPECT_NE(lines[0].find(" 127.0.0.1 limited: "), std::string::npos)
			    << lines[0];
		} else {
			EXPECT_TRUE(lines.empty());
		}
		ASSERT_EQ(log.notes.size(), 1u);
		summary s = read_summary(log.notes[0]);
		EXPECT_EQ(s.priority, c.priority) << log.notes[0];
		log.notes.clear();
		EXPECT_GT(s.seconds, 0.0);
		EXPECT_EQ(s.clients, 2u);
		EXPECT_EQ(s.refused + s.failed + s.lost, 0u);
		// What the clients got, every request counted once.
		EXPECT_EQ(s.answered + s.kisses, (unsigned long)answered);
		EXPECT_EQ(s.answered + s.kisses + s.limited, (unsigned long)count);
		EXPECT_EQ(s.limited > 0, c.priority == 14);
		udp_pair_close(p);
		close(second);
	}
}

} // namespace
