// SPDX-License-Identifier: ISC
// A lingering run (-t): one run answers a whole burst, each datagram with
// its own arrival time, leaves once the window has passed, and at once on
// SIGTERM; its receive queue is deepened, and the drops there counted.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>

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

// Sends requests from fd as fast as it goes for up to seconds, from a
// process of its own; its pid.
pid_t flood_from(int fd, double seconds)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	Bytes req = request(0x23);
	double end = sntp_now() + seconds;
	for (long n = 0; n < 100000000L && sntp_now() < end; n++)
		(void)!send(fd, req.data(), req.size(), MSG_DONTWAIT);
	_exit(0);
}

// SIGTERM, SIGINT and SIGHUP each end a lingering run at once, with the
// line that says what it did: waiting, and under a flood that goes on,
// where the wait finds a datagram every time it looks.
TEST(Linger, AStopSignalEndsTheRunAtOnceFloodedOrNot)
{
	for (int sig : {SIGTERM, SIGINT, SIGHUP})
		for (bool flooded : {false, true}) {
			SCOPED_TRACE(std::string(strsignal(sig)) + (flooded ? ", flooded" : ", waiting"));
			log_catcher log;
			ASSERT_TRUE(log.open_socket()) << strerror(errno);
			if (!can_catch_log(log.path))
				GTEST_SKIP() << "no private mount namespace here";
			udp_pair p;
			launch_options opt;
			opt.log_socket = log.path.c_str();
			launch_child child = start_answered(p, AF_INET6, "3600", opt);
			ASSERT_GT(child.pid, 0);
			pid_t flooder = flooded ? flood_from(p.client, 5) : 0;
			ASSERT_GE(flooder, 0);
			if (flooded)
				sleep_ms(300);
			double before = sntp_now();
			kill(child.pid, sig);
			launch_result r = launch_finish(child, opt);
			double took = sntp_now() - before;
			if (flooder > 0) {
				kill(flooder, SIGKILL);
				waitpid(flooder, nullptr, 0);
			}
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			EXPECT_FALSE(r.timed_out);
			EXPECT_EQ(r.status, 0);
			EXPECT_LT(took, 1.0);
			log.messages();
			ASSERT_EQ(log.notes.size(), 1u);
			EXPECT_NE(log.notes[0].find(" requests answered from 1 client;"), std::string::npos)
			    << log.notes[0];
			udp_pair_close(p);
		}
}

// The kernel's count of datagrams dropped at fd's full queue; false where
// it is not told (an emulator may not pass SO_MEMINFO on).
bool drops_at(int fd, unsigned long &drops)
{
	uint32_t mem[9] = {};
	socklen_t len = sizeof mem;
	if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) < 0 || len < sizeof mem)
		return false;
	drops = mem[8];
	return true;
}

double mono_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The system call the process pid waits in, as /proc shows it; -1 while
// it runs, or where it cannot be told.
long waiting_in(int pid)
{
	char path[64], text[32] = "";
	snprintf(path, sizeof path, "/proc/%d/syscall", pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	long nr = -1;
	if (!fgets(text, sizeof text, f) || sscanf(text, "%ld", &nr) != 1)
		nr = -1;
	fclose(f);
	return nr;
}

// Waits until the process pid waits in the system call nr, asking over
// and over (a wait of the program's may be a short one), for 2 s at most.
bool await_waiting_in(int pid, long nr)
{
	for (double until = mono_s() + 2.0; mono_s() < until;)
		if (waiting_in(pid) == nr)
			return true;
	return false;
}

// Waits until the process pid has its handler for signal sig set, as
// /proc shows it, for 2 s at most.
bool await_catching(int pid, int sig)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", pid);
	for (int i = 0; i < 2000; i++) {
		unsigned long long caught = 0;
		if (FILE *f = fopen(path, "r")) {
			char line[256];
			while (fgets(line, sizeof line, f))
				if (sscanf(line, "SigCgt: %llx", &caught) == 1)
					break;
			fclose(f);
		}
		if (caught >> (sig - 1) & 1)
			return true;
		sleep_ms(1);
	}
	return false;
}

// SIGTERM while a lingering run waits for its first datagram ends it at
// once, and well: stopping the service is no failure.
TEST(Linger, SigtermBeforeTheFirstDatagramEndsTheRunWithStatus0)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "/proc shows the emulator's system calls";
#endif
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	launch_options opt;
	opt.fd0 = p.server;
	launch_child child = launch_start({responder, "-t", "3600"}, opt);
	ASSERT_GT(child.pid, 0);
	bool waiting = await_waiting_in(child.pid, SYS_recvmsg);
	double before = mono_s();
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	ASSERT_TRUE(waiting) << "the run never waited for its first datagram";
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_LT(mono_s() - before, 1.0);
	udp_pair_close(p);
}

// SIGTERM while the first datagram is served, before the batches begin,
// is kept: the run ends once that datagram is answered, not after the
// window. Its reading of the clock's state (-s, from a fake of the
// kernel's answers) takes a second here, for the signal to come in.
TEST(Linger, SigtermWhileTheFirstDatagramIsServedEndsTheRunAfterIt)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "/proc shows the emulator's signal handlers";
#endif
	fake_kernel_clock fake("0x1", "1500", false);
	setenv("FAKE_TIMEX_SPIN_US", "1000000", 1);
	udp_pair p;
	ASSERT_TRUE(open_with_request(p, AF_INET, request(0x23)));
	launch_options opt;
	opt.fd0 = p.server;
	opt.timeout_ms = 10000;
	launch_child child = launch_start({RESPONDER_DYNAMIC_PATH, "-s", "-t", "3600"}, opt);
	ASSERT_GT(child.pid, 0);
	bool catching = await_catching(child.pid, SIGTERM);
	unsigned char reply[64];
	bool unanswered = recv(p.client, reply, sizeof reply, MSG_DONTWAIT) < 0;
	kill(child.pid, SIGTERM);
	EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 5000), SNTP_HEADER_SIZE);
	double answered = mono_s();
	launch_result r = launch_finish(child, opt);
	ASSERT_TRUE(catching) << "the run never set its handler";
	ASSERT_TRUE(unanswered) << "the signal came after the reply";
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_LT(mono_s() - answered, 2.0);
	udp_pair_close(p);
}

// A socket connected to the logger at path, its queue filled until the
// logger would make a sender wait; -1 where it cannot be.
int fill_logger(const std::string &path)
{
	int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	struct sockaddr_un sun = local_address(path);
	if (filler < 0 || connect(filler, (struct sockaddr *)&sun, sizeof sun) < 0)
		return -1;
	int i = 0;
	while (i < 10000 && send(filler, "x", 1, 0) == 1)
		i++;
	if (i == 10000 || errno != EAGAIN) {
		close(filler);
		return -1;
	}
	return filler;
}

// Everything the logger got from the program but the filler's.
void read_lines(log_catcher &log, std::vector<std::string> &lines)
{
	for (const std::string &m : log.messages())
		if (m != "x")
			lines.push_back(m);
}

// SIGTERM while a batch's trace waits for a logger that has fallen behind
// (its queue full; the batch is one request) ends the run after that
// batch, its line and all: the wait is bounded, and the signal does not
// cut it short. Here the logger makes room as the signal comes. The first
// datagram's batch, and a later one.
TEST(Linger, SigtermWhileABatchsTraceWaitsLosesNoLine)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "/proc shows the emulator's system calls";
#endif
	for (bool first : {true, false}) {
		SCOPED_TRACE(first ? "the first datagram's batch" : "a later batch");
		log_catcher log;
		ASSERT_TRUE(log.open_socket()) << strerror(errno);
		if (!can_catch_log(log.path))
			GTEST_SKIP() << "no private mount namespace here";
		udp_pair p;
		ASSERT_TRUE(open_with_request(p, AF_INET, numbered_request(0x23, 0)));
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		opt.timeout_ms = 10000;
		std::vector<std::string> lines;
		int filler = first ? fill_logger(log.path) : -1;
		launch_child child = launch_start({responder, "-d", "-t", "3600"}, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[64];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
		Bytes req = numbered_request(0x23, 0);
		if (!first) {
			// Request 0's line, through; then the logger falls behind.
			for (int i = 0; i < 200 && lines.empty(); i++) {
				sleep_ms(10);
				read_lines(log, lines);
			}
			EXPECT_EQ(lines.size(), 1u);
			filler = fill_logger(log.path);
			req = numbered_request(0x23, 1);
			EXPECT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
			EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
		}
		EXPECT_GE(filler, 0) << strerror(errno);
		// The request's line waits for room.
		bool waiting = await_waiting_in(child.pid, SYS_sendto);
		kill(child.pid, SIGTERM);
		read_lines(log, lines);
		// Read until the run has ended: its output's pipe closes.
		struct pollfd pfd = {child.out, POLLIN, 0};
		for (int i = 0; i < 200 && poll(&pfd, 1, 10) == 0; i++)
			read_lines(log, lines);
		launch_result r = launch_finish(child, opt);
		read_lines(log, lines);
		if (filler >= 0)
			close(filler);
		ASSERT_TRUE(waiting) << "the request's line never waited for the logger";
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		struct sntp s;
		sntp_unpack(s, req.data());
		ASSERT_EQ(lines.size(), first ? 1u : 2u);
		EXPECT_EQ(debug_text(lines.back()), sntp_inspect(s));
		ASSERT_EQ(log.notes.size(), 1u);
		EXPECT_NE(log.notes[0].find(", 0 trace lines lost"), std::string::npos)
		    << log.notes[0];
		udp_pair_close(p);
	}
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
#ifndef LAUNCH_EMULATED
		// (qemu-user does not pass the option on.)
		EXPECT_EQ(socket_option(p.server, SO_RXQ_OVFL), lingering ? 1 : 0);
#else
		(void)lingering;
#endif
		udp_pair_close(p);
	}
}

// The figures of the line that ends a lingering run.
struct summary {
	int priority = -1;
	double seconds = -1;
	bool tenths = false; // the seconds given whole, a point and one digit
	std::string socket;
	bool about = false;
	unsigned long answered, clients, refused, limited, kisses, failed, dropped, lost;
};

// The port a socket of the test is bound to.
unsigned port_of(int fd)
{
	struct sockaddr_storage ss = {};
	socklen_t len = sizeof ss;
	if (getsockname(fd, (struct sockaddr *)&ss, &len) < 0)
		return 0;
	return ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
	                                      : ((struct sockaddr_in *)&ss)->sin_port);
}

summary read_summary(const std::string &m)
{
	summary s;
	int priority, end = 0;
	size_t at = m.find(": ran ");
	if (at == std::string::npos || sscanf(m.c_str(), "<%d>", &priority) != 1)
		return s;
	unsigned long whole;
	char tenth = 0;
	s.tenths = sscanf(m.c_str() + at + 6, "%lu.%c s %n", &whole, &tenth, &end) == 2 &&
	           end > 0 && tenth >= '0' && tenth <= '9';
	end = 0;
	char name[80];
	const char *p = m.c_str() + at + 2;
	if (sscanf(p, "ran %lf s on %79s %lu requests answered from %n", &s.seconds, name,
	           &s.answered, &end) != 3 || !end)
		return s;
	s.socket = name;
	s.socket.pop_back(); // its colon
	p += end;
	s.about = strncmp(p, "about ", 6) == 0;
	p += s.about ? 6 : 0;
	char noun[16];
	if (sscanf(p,
	           "%lu %15[a-z]; %lu refused under overload, %lu limited by -r, %lu kisses sent, "
	           "%lu replies not sent, %lu dropped by the kernel, %lu trace lines lost",
	           &s.clients, noun, &s.refused, &s.limited, &s.kisses, &s.failed, &s.dropped,
	           &s.lost) == 8 &&
	    strcmp(noun, s.clients == 1 ? "client" : "clients") == 0)
		s.priority = priority;
	return s;
}

// A reply that finds the send buffer full: a one-shot run waits for room
// and answers; a lingering run never waits for it, ends by its window,
// and counts the replies it could not send as trouble. The buffer is the
// service socket's, made as small as it goes and filled by the test
// through the same socket, its datagrams held on their way out by a slow
// token bucket on lo, in a network namespace of the test's own.
TEST(Linger, AFullSendBufferCostsRepliesNotTheWindow)
{
	const struct {
		const char *what;
		std::vector<std::string> args;
		uint32_t requests;
	} cases[] = {
	    {"one-shot", {responder}, 1},
	    {"-t, a batch of requests waiting", {responder, "-t", "0.3"}, 100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		private_net net;
		if (!net.made)
			GTEST_SKIP() << "no private network namespace here";
		ASSERT_TRUE(net.ok);
		log_catcher log;
		ASSERT_TRUE(log.open_socket()) << strerror(errno);
		if (!can_catch_log(log.path))
			GTEST_SKIP() << "no private mount namespace here";
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET));
		int sink = bound_udp("127.0.0.1", 0);
		ASSERT_GE(sink, 0);
		for (uint32_t n = 0; n < c.requests; n++) {
			Bytes req = numbered_request(0x23, n);
			ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		}
		// From here on what leaves lo goes at 1 kB/s, and is charged to
		// its sender until it has gone.
		if (!run_all({"tc qdisc add dev lo root tbf rate 8kbit burst 1600 latency 10s"})) {
			close(sink);
			udp_pair_close(p);
			GTEST_SKIP() << "no token bucket filter here";
		}
		int least = 1;
		ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
		struct sockaddr_storage to;
		socklen_t to_len = sizeof to;
		ASSERT_EQ(getsockname(sink, (struct sockaddr *)&to, &to_len), 0);
		int sent = 0;
		while (sent < 1000 &&
		       sendto(p.server, "x", 1, MSG_DONTWAIT, (struct sockaddr *)&to, to_len) == 1)
			sent++;
		ASSERT_EQ(errno, EAGAIN) << strerror(errno);
		ASSERT_LT(sent, 1000);
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		opt.timeout_ms = 30000;
		double started = mono_s();
		launch_result r = launch(c.args, opt);
		double took = mono_s() - started;
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		// The one-shot run's wait for room, or the window.
		EXPECT_LT(took, 3.0);
		std::vector<std::string> lines = log.messages();
		EXPECT_TRUE(lines.empty());
		if (c.requests == 1) {
			// Its reply leaves once those before it have.
			unsigned char reply[64];
			EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 5000),
			          SNTP_HEADER_SIZE);
			EXPECT_TRUE(log.notes.empty());
		} else {
			ASSERT_EQ(log.notes.size(), 1u);
			summary s = read_summary(log.notes[0]);
			EXPECT_EQ(s.priority, 14) << log.notes[0];
			EXPECT_GT(s.failed, 0u) << log.notes[0];
			EXPECT_EQ(s.answered + s.failed, c.requests) << log.notes[0];
		}
		close(sink);
		udp_pair_close(p);
	}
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
		double started = mono_s();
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
		double took = mono_s() - started;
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
		// How long it ran, in whole seconds and tenths, cut (not
		// rounded) to the tenth.
		EXPECT_TRUE(s.tenths) << log.notes[0];
		log.notes.clear();
		EXPECT_GT(s.seconds, 0.0);
		EXPECT_EQ(s.socket, "127.0.0.1:" + std::to_string(port_of(p.server)));
		EXPECT_LE(s.seconds, took);
		EXPECT_GT(s.seconds, took - 0.3);
		EXPECT_EQ(s.clients, 2u);
		EXPECT_FALSE(s.about);
		EXPECT_EQ(s.refused + s.failed + s.dropped + s.lost, 0u);
		// What the clients got, every request counted once.
		EXPECT_EQ(s.answered + s.kisses, (unsigned long)answered);
		EXPECT_EQ(s.answered + s.kisses + s.limited, (unsigned long)count);
		EXPECT_EQ(s.limited > 0, c.priority == 14);
		// Where -r bit, the first client's 15 are a burst of 8, its kiss
		// within it: 7 answered, 1 kiss, then limited; a kiss is no answer.
		EXPECT_EQ(s.kisses, c.priority == 14 ? 1u : 0u);
		udp_pair_close(p);
		close(second);
	}
}

// What a run did beside what the kernel dropped at its queue: those before
// the run are not its own; those while it was held up (stopped, as a box
// under load stops it) are said on its line, and with them every datagram
// sent is accounted for, answered, refused or dropped.
TEST(Linger, TheDropsAtTheQueueAreOnTheLine)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	int small = 2048;
	ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
	Bytes req = request(0x23);
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	unsigned long before = 0, after = 0;
	if (!drops_at(p.server, before))
		GTEST_SKIP() << "no SO_MEMINFO here: " << strerror(errno);
	ASSERT_GT(before, 0u);
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = log.path.c_str();
	launch_child child = launch_start({responder, "-t", "1"}, opt);
	ASSERT_GT(child.pid, 0);
	unsigned char reply[64];
	ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
	sleep_ms(200); // what was queued before is answered
	kill(child.pid, SIGSTOP);
	const unsigned long burst = 40000;
	for (unsigned long i = 0; i < burst; i++)
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	kill(child.pid, SIGCONT);
	launch_result r = launch_finish(child, opt);
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	ASSERT_TRUE(drops_at(p.server, after));
	unsigned long dropped = after - before;
	EXPECT_GT(dropped, 0u);
	log.messages();
	ASSERT_EQ(log.notes.size(), 1u);
	summary s = read_summary(log.notes[0]);
	EXPECT_EQ(s.priority, LOG_USER | LOG_INFO) << log.notes[0];
	EXPECT_EQ(s.dropped, dropped) << log.notes[0];
	EXPECT_EQ(s.answered + s.refused + s.dropped, 200 - before + burst) << log.notes[0];
	udp_pair_close(p);
}

} // namespace
