// SPDX-License-Identifier: ISC
// The debug trace (-d), caught at the logger's socket in a private mount
// namespace: one message per datagram, and none without the switch; and
// loggers that do not keep up (one that accepts no connection, one that
// reads slowly, one that stops reading for a while): whatever the logger
// does, the replies go out on time and the trace says what it lost.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

double mono_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// Sends requests numbered first to first + count - 1 from p.client.
bool send_numbered(udp_pair &p, uint32_t first, uint32_t count)
{
	for (uint32_t i = first; i < first + count; i++) {
		Bytes req = numbered_request(0x23, i);
		if (send(p.client, req.data(), req.size(), 0) != (ssize_t)req.size())
			return false;
	}
	return true;
}

// Receives up to count replies, each within wait_ms; how many came.
int collect_replies(udp_pair &p, int count, int wait_ms)
{
	unsigned char reply[64];
	int got = 0;
	while (got < count &&
	       recv_within(p.client, reply, sizeof reply, wait_ms) == SNTP_HEADER_SIZE)
		got++;
	return got;
}

// The lines a logger got: traces (LOG_DEBUG), and the lines lost as the
// program's notes count them.
struct trace_count {
	int traced = 0, lost = 0;
};

trace_count count_lines(const std::vector<std::string> &lines)
{
	trace_count c;
	for (const std::string &m : lines) {
		unsigned n;
		size_t at = m.find(": ");
		if (m.compare(0, 4, "<15>") == 0)
			c.traced++;
		else if (at != std::string::npos &&
		         sscanf(m.c_str() + at + 2, "%u lines lost", &n) == 1)
			c.lost += (int)n;
	}
	return c;
}

// A stream logger whose backlog is full and that never accepts: a connect
// to it waits for as long as the kernel lets it.
struct stuck_stream_logger {
	char dir[32] = "/tmp/sntp-stuck-XXXXXX";
	std::string path;
	int listener = -1, filler = -1;

	bool open()
	{
		if (!mkdtemp(dir))
			return false;
		path = std::string(dir) + "/log";
		struct sockaddr_un sun = local_address(path);
		listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (listener < 0 || bind(listener, (struct sockaddr *)&sun, sizeof sun) < 0 ||
		    listen(listener, 0) < 0)
			return false;
		// A backlog of 0 holds one connection: this one.
		filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (filler < 0 || connect(filler, (struct sockaddr *)&sun, sizeof sun) < 0)
			return false;
		// A second one would now wait.
		int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		bool full =
		    connect(probe, (struct sockaddr *)&sun, sizeof sun) < 0 && errno == EAGAIN;
		close(probe);
		return full;
	}
	~stuck_stream_logger()
	{
		if (filler >= 0)
			close(filler);
		if (listener >= 0)
			close(listener);
		unlink(path.c_str());
		rmdir(dir);
	}
};

// Without it, each of these blocked in connect() for good, before the
// request was read: under a wait-mode launcher, the service gone.
TEST(StuckLogger, NoPathWaitsForALoggerThatAcceptsNothing)
{
	stuck_stream_logger log;
	ASSERT_TRUE(log.open()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	struct {
		const char *what;
		std::vector<std::string> args;
		const char *preload;
		int status;
		bool answered;
	} cases[] = {
	    {"-d", {responder, "-d"}, nullptr, 0, true},
	    {"-d -t", {responder, "-d", "-t", "0.2"}, nullptr, 0, true},
	    {"-d -k -t -r", {responder, "-d", "-k", "-t", "0.2", "-r", "5"}, nullptr, 0, true},
	    // The warning that the run has no system-call filter.
	    {"no filter", {RESPONDER_DYNAMIC_PATH}, NO_FILTER_PATH, 0, true},
	    {"bad -t", {responder, "-t", "abc"}, nullptr, 2, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET));
		Bytes req = request(0x23);
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		if (c.preload) {
			setenv("LD_PRELOAD", c.preload, 1);
			setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
		}
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		opt.timeout_ms = 1000;
		launch_result r = launch(c.args, opt);
		unsetenv("LD_PRELOAD");
		unsetenv("ASAN_OPTIONS");
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, c.status);
		unsigned char reply[64];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 0),
		          c.answered ? SNTP_HEADER_SIZE : -1);
		udp_pair_close(p);
	}
}

// The wait for such a logger is brief: the quickest of five one-shot runs
// with -d replies within a few times the connect's 10 ms of the quickest
// without.
TEST(StuckLogger, TheConnectWaitsBriefly)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "no timing under an emulator";
#endif
	stuck_stream_logger log;
	ASSERT_TRUE(log.open()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	double best[2] = {1e9, 1e9}; // without -d, with it
	for (int run = 0; run < 10; run++) {
		bool traced = run % 2;
		udp_pair p;
		ASSERT_TRUE(open_with_request(p, AF_INET, request(0x23)));
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		double start = mono_ms();
		launch_child child = launch_start({responder, traced ? "-d" : "-k"}, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[64];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
		best[traced] = std::min(best[traced], mono_ms() - start);
		EXPECT_EQ(launch_finish(child, opt).status, 0);
		udp_pair_close(p);
	}
	EXPECT_LT(best[1] - best[0], 40)
	    << "quickest reply " << best[1] << " ms with -d, " << best[0] << " ms without";
}

// A datagram logger that the test reads at its own pace.
struct paced_logger {
	log_catcher log;
	std::atomic<bool> reading{true}, done{false};
	std::atomic<int> lines{0};
	int every_ms = 0;
	std::vector<std::string> got;
	std::thread reader;

	bool open(int pace_ms)
	{
		every_ms = pace_ms;
		if (!log.open_socket())
			return false;
		reader = std::thread([this] {
			char buf[4096];
			while (!done) {
				if (!reading) {
					sleep_ms(1);
					continue;
				}
				struct pollfd pfd = {log.fd, POLLIN, 0};
				if (poll(&pfd, 1, 5) <= 0)
					continue;
				ssize_t n = recv(log.fd, buf, sizeof buf, MSG_DONTWAIT);
				if (n > 0) {
					got.emplace_back(buf, (size_t)n);
					lines++;
				}
				if (every_ms)
					sleep_ms(every_ms);
			}
		});
		return true;
	}
	void stop()
	{
		done = true;
		if (reader.joinable())
			reader.join();
	}
	~paced_logger()
	{
		stop();
	}
};

// A lingering run with -d on a fresh pair, logging to logger, request 0
// waiting; pid -1 where it cannot start.
launch_child start_traced(paced_logger &logger, udp_pair &p, launch_options &opt)
{
	Bytes first = numbered_request(0x23, 0);
	if (!udp_pair_open(p, AF_INET) ||
	    send(p.client, first.data(), first.size(), 0) != (ssize_t)first.size())
		return launch_child{};
	opt.fd0 = p.server;
	opt.log_socket = logger.log.path.c_str();
	opt.timeout_ms = 10000;
	return launch_start({responder, "-d", "-t", "1"}, opt);
}

// One line read every 30 ms, 200 requests at 200 a second: the replies do
// not wait for the trace. Before, each batch's lines were written first,
// each waiting for the logger, and replies left seconds late.
TEST(SlowLogger, RepliesDoNotWaitForTheTrace)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "no timing under an emulator";
#endif
	paced_logger logger;
	ASSERT_TRUE(logger.open(30)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	udp_pair p;
	launch_options opt;
	const int count = 200;
	std::vector<double> sent(count + 1, 0), took(count + 1, -1); // by request number
	sent[0] = mono_ms();
	launch_child child = start_traced(logger, p, opt);
	ASSERT_GT(child.pid, 0);
	std::thread sender([&] {
		double start = mono_ms();
		for (size_t i = 1; i <= count; i++) {
			while (mono_ms() < start + 5.0 * (double)i)
				sleep_ms(1);
			Bytes req = numbered_request(0x23, (uint32_t)i);
			sent[i] = mono_ms();
			send(p.client, req.data(), req.size(), 0);
		}
	});
	unsigned char reply[64];
	for (int got = 0; got <= count;) {
		if (recv_within(p.client, reply, sizeof reply, 1000) != SNTP_HEADER_SIZE)
			break;
		uint32_t i = unpack_ul(reply + SNTP_OFF_ORIGINATE + 4);
		if (i <= (uint32_t)count && took[i] < 0) {
			took[i] = mono_ms() - sent[i];
			got++;
		}
	}
	sender.join();
	launch_result r = launch_finish(child, opt);
	logger.stop();
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	int missing = 0, late = 0;
	double worst = 0;
	for (double t : took) {
		missing += t < 0;
		late += t > 50;
		worst = t > worst ? t : worst;
	}
	EXPECT_EQ(missing, 0);
	EXPECT_EQ(late, 0) << "the slowest reply took " << worst << " ms";
	udp_pair_close(p);
}

// Waits, bounded, until the logger has read nothing new for 100 ms.
void await_quiet(paced_logger &logger)
{
	for (int i = 0, last = -1; i < 100 && logger.lines != last; i++) {
		last = logger.lines;
		sleep_ms(100);
	}
}

// A logger that stops reading loses lines, never replies; once it reads
// again, the next line says how many it lost, and the count is exact.
TEST(SlowLogger, LostLinesAreCounted)
{
	paced_logger logger;
	ASSERT_TRUE(logger.open(0)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	logger.reading = false;
	udp_pair p;
	launch_options opt;
	launch_child child = start_traced(logger, p, opt);
	ASSERT_GT(child.pid, 0);
	const int count = 100;
	int answered = 0;
	unsigned char reply[64];
	for (int i = 0; i < count; i++) {
		if (i) {
			Bytes req = numbered_request(0x23, (uint32_t)i);
			ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		}
		if (recv_within(p.client, reply, sizeof reply, 500) == SNTP_HEADER_SIZE)
			answered++;
	}
	EXPECT_EQ(answered, count);
	// The logger catches up; one more request, and its line comes after
	// the count of those lost.
	logger.reading = true;
	await_quiet(logger);
	Bytes last = numbered_request(0x23, count);
	ASSERT_EQ(send(p.client, last.data(), last.size(), 0), (ssize_t)last.size());
	EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 500), SNTP_HEADER_SIZE);
	launch_result r = launch_finish(child, opt);
	logger.stop();
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	// Every datagram had one trace line: those read, those counted lost.
	int traced = 0, lost = -1;
	for (const std::string &m : logger.got) {
		unsigned n;
		size_t at = m.find(": ");
		if (at != std::string::npos &&
		    sscanf(m.c_str() + at + 2, "%u lines lost: the logger did not keep up", &n) ==
		        1 &&
		    m.compare(0, 4, "<12>") == 0) {
			EXPECT_EQ(lost, -1) << "one count, once the logger reads again";
			lost = (int)n;
		} else if (m.find("mode:3\n") != std::string::npos) {
			traced++;
		}
	}
	ASSERT_GT(lost, 0);
	EXPECT_EQ(traced + lost, count + 1);
	// The last request's trace is the last line but the run's own, which
	// counts the same losses, and at LOG_INFO: lines lost are trouble,
	// though nothing else went wrong.
	ASSERT_GE(logger.got.size(), 2u);
	const std::string &end = logger.got.back();
	EXPECT_TRUE(is_note(end)) << end;
	EXPECT_NE(end.find(", " + std::to_string(lost) + " trace lines lost"), std::string::npos)
	    << end;
	EXPECT_EQ(end.compare(0, 4, "<14>"), 0) << end;
	EXPECT_NE(end.find(" 0 refused under overload, 0 limited by -r, 0 kisses sent, 0 replies "
	                   "not sent, "),
	          std::string::npos)
	    << end;
	EXPECT_NE(logger.got[logger.got.size() - 2].find("mode:3\n"), std::string::npos);
	udp_pair_close(p);
}

// A logger that has fallen behind (its queue full, nothing read) costs
// the first line that finds it so one wait, and no line after it until one
// goes through: requests sent one after another's reply are answered as
// fast as without it, not each after the last one's wait of 10 ms.
TEST(SlowLogger, OneWaitInVainThenNoneUntilALineGoesThrough)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "no timing under an emulator";
#endif
	paced_logger logger;
	ASSERT_TRUE(logger.open(0)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	logger.reading = false;
	udp_pair p;
	launch_options opt;
	launch_child child = start_traced(logger, p, opt);
	ASSERT_GT(child.pid, 0);
	// The first few lines fill the logger's queue; the rest find it full.
	const int count = 40, filling = 12;
	int answered = 0, late = 0;
	for (int i = 0; i < count; i++) {
		double sent = mono_ms();
		if (i) {
			ASSERT_TRUE(send_numbered(p, (uint32_t)i, 1));
		}
		answered += collect_replies(p, 1, 1000);
		late += i >= filling && mono_ms() - sent > 5;
	}
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(answered, count);
	EXPECT_LT(late, (count - filling) / 3) << "replies after more than 5 ms";
	udp_pair_close(p);
}

// Request 0 waiting, 1 to 128 behind it: the run answers 0 alone, then
// 1 to 128 as one full batch.
launch_child start_with_batch(const std::string &program, const std::string &log_path, udp_pair &p,
                              launch_options &opt, const std::vector<std::string> &more_args)
{
	if (!udp_pair_open(p, AF_INET) || !send_numbered(p, 0, 1 + BATCH_SIZE))
		return launch_child{};
	opt.fd0 = p.server;
	opt.log_socket = log_path.c_str();
	opt.timeout_ms = 20000;
	std::vector<std::string> args = {program, "-d"};
	args.insert(args.end(), more_args.begin(), more_args.end());
	return launch_start(args, opt);
}

// A full batch's trace waits for a slow logger (one line read every 5 ms)
// 20 ms at most, then drops what is left: a request that comes 10 ms
// after the batch's replies is answered within a few times that, not once
// all 128 lines have gone out at the logger's pace.
TEST(SlowLogger, ABatchsTraceWaitsBriefly)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "no timing under an emulator";
#endif
	paced_logger logger;
	ASSERT_TRUE(logger.open(5)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	udp_pair p;
	launch_options opt;
	launch_child child = start_with_batch(responder, logger.log.path, p, opt, {"-t", "1"});
	ASSERT_GT(child.pid, 0);
	EXPECT_EQ(collect_replies(p, 1 + BATCH_SIZE, 2000), 1 + (int)BATCH_SIZE);
	sleep_ms(10);
	double sent = mono_ms();
	ASSERT_TRUE(send_numbered(p, 1 + BATCH_SIZE, 1));
	EXPECT_EQ(collect_replies(p, 1, 2000), 1);
	double took = mono_ms() - sent;
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	logger.stop();
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(took, 200) << "the request after the batch waited " << took << " ms";
	udp_pair_close(p);
}

// SIGTERM while a batch is served (its trace going out to a slow logger)
// ends the run once that batch is done, not after the requests queued
// behind it and the quiet window.
TEST(SlowLogger, SigtermDuringABatchEndsTheRunAfterIt)
{
	paced_logger logger;
	ASSERT_TRUE(logger.open(5)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	udp_pair p;
	launch_options opt;
	launch_child child = start_with_batch(responder, logger.log.path, p, opt, {"-t", "3"});
	ASSERT_GT(child.pid, 0);
	// Three more batches queued behind the first.
	int deep = 4 << 20;
	ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep), 0);
	const int queued = 1 + 4 * (int)BATCH_SIZE;
	ASSERT_TRUE(send_numbered(p, 1 + BATCH_SIZE, 3 * BATCH_SIZE));
	// Request 0's reply, then the first of the batch's: its trace is going out.
	int answered = collect_replies(p, 2, 2000);
	ASSERT_EQ(answered, 2);
	double stopped = mono_ms();
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	double took = mono_ms() - stopped;
	logger.stop();
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(took, 1000) << "the run ended " << took << " ms after SIGTERM";
	answered += collect_replies(p, queued, 0);
	EXPECT_LT(answered, queued);
	udp_pair_close(p);
}

// A stream logger (a socket of type SOCK_STREAM at /dev/log) gets each
// message ended by a NUL, as syslog(3) sends them.
TEST(StreamLogger, EachMessageEndsInANul)
{
	char dir[32] = "/tmp/sntp-stream-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/log";
	struct sockaddr_un sun = local_address(path);
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(listener, (struct sockaddr *)&sun, sizeof sun), 0);
	ASSERT_EQ(listen(listener, 4), 0);
	if (!can_catch_log(path)) {
		close(listener);
		unlink(path.c_str());
		rmdir(dir);
		GTEST_SKIP() << "no private mount namespace here";
	}
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	const int count = 3;
	for (int i = 0; i < count; i++) {
		Bytes req = numbered_request(0x23, (uint32_t)i);
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	}
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = path.c_str();
	launch_child child = launch_start({responder, "-d", "-t", "0.2"}, opt);
	ASSERT_GT(child.pid, 0);
	std::string bytes;
	struct pollfd lp = {listener, POLLIN, 0};
	if (poll(&lp, 1, 2000) == 1) {
		int conn = accept(listener, nullptr, nullptr);
		char buf[4096];
		for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;)
			bytes.append(buf, (size_t)n);
		close(conn);
	}
	launch_result r = launch_finish(child, opt);
	close(listener);
	unlink(path.c_str());
	rmdir(dir);
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> messages;
	for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
	     start = end + 1) {
		std::string m = bytes.substr(start, end - start);
#ifdef LAUNCH_EMULATED
		// An emulator has no filters: every run begins by saying so.
		if (m.find("no system-call filter") != std::string::npos)
			continue;
#endif
		if (!is_note(m))
			messages.push_back(m);
	}
	ASSERT_EQ(messages.size(), (size_t)count);
	EXPECT_EQ(bytes.back(), '\0');
	for (const std::string &m : messages)
		EXPECT_EQ(debug_text(m).compare(0, 6, "li: 0\n"), 0) << m;
}

// A logger that goes away and comes back (restarted, or rotated), or comes
// up only after the run began, is connected again; the first line it then
// gets says how many were lost meanwhile. One restarted at once, between
// two requests, loses none. The program's /dev is a directory of the
// test's, so that the socket in it can be replaced as a logger replaces its
// own.
TEST(ReturningLogger, GetsWhatFollowsAndHearsWhatWasLost)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "the mount namespace is set up by the build machine's tools";
#endif
	{
		log_catcher probe;
		ASSERT_TRUE(probe.open_socket()) << strerror(errno);
		if (!can_catch_log(probe.path))
			GTEST_SKIP() << "no private mount namespace here";
	}
	enum kind { DATAGRAM, STREAM };
	const struct {
		const char *what;
		bool at_start; // a logger is there when the run begins
		int missed;    // requests while there is none
		enum kind comes_back;
	} cases[] = {
	    {"a datagram logger restarted", true, 4, DATAGRAM},
	    {"a datagram logger restarted at once", true, 0, DATAGRAM},
	    {"a datagram logger up late", false, 4, DATAGRAM},
	    {"a stream logger up late", false, 4, STREAM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		char dir[32] = "/tmp/sntp-dev-XXXXXX";
		ASSERT_TRUE(mkdtemp(dir));
		std::string path = std::string(dir) + "/log";
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
		auto listen_at = [&](int type) {
			int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
			EXPECT_EQ(bind(fd, (struct sockaddr *)&sun, sizeof sun), 0)
			    << strerror(errno);
			if (type == SOCK_STREAM) {
				EXPECT_EQ(listen(fd, 4), 0);
			}
			return fd;
		};
		int first = c.at_start ? listen_at(SOCK_DGRAM) : -1;
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET));
		launch_options opt;
		opt.fd0 = p.server;
		launch_child child =
		    launch_start({"unshare", "-m", "--propagation", "private", "sh", "-c",
		                  "mount --bind \"$1\" /dev && shift && exec \"$0\" \"$@\"",
		                  responder, dir, "-d", "-t", "1"},
		                 opt);
		ASSERT_GT(child.pid, 0);
		uint32_t n = 0;
		auto ask = [&](int count) {
			unsigned char reply[64];
			for (int i = 0; i < count; i++) {
				Bytes req = numbered_request(0x23, n++);
				ASSERT_EQ(send(p.client, req.data(), req.size(), 0),
				          (ssize_t)req.size());
				EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 900),
				          SNTP_HEADER_SIZE);
			}
		};
		// Each reply goes out before its trace: the last trace of each
		// step is given time to reach the logger it belongs to.
		ask(3);
		sleep_ms(100);
		if (first >= 0) {
			// The logger goes, and its socket with it.
			close(first);
			unlink(path.c_str());
		}
		ask(c.missed);
		if (c.missed)
			sleep_ms(100);
		int second = listen_at(c.comes_back == STREAM ? SOCK_STREAM : SOCK_DGRAM);
		ask(3);
		launch_result r = launch_finish(child, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out;
		std::vector<std::string> got;
		char buf[8192];
		if (c.comes_back == STREAM) {
			int conn = accept4(second, nullptr, nullptr, SOCK_NONBLOCK);
			std::string bytes;
			for (ssize_t k; conn >= 0 && (k = recv(conn, buf, sizeof buf, 0)) > 0;)
				bytes.append(buf, (size_t)k);
			for (size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos;
			     at = end + 1)
				got.push_back(bytes.substr(at, end - at));
			if (conn >= 0)
				close(conn);
		} else {
			for (ssize_t k; (k = recv(second, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
				got.emplace_back(buf, (size_t)k);
		}
		close(second);
		unlink(path.c_str());
		rmdir(dir);
		udp_pair_close(p);
		// The lines lost first, where the logger missed any, then the last
		// three requests' traces (and the one before them, if its trace
		// went out only once the logger was back), and the run's own line,
		// which counts the same losses.
		unsigned lost = 0;
		size_t traces_from = 0;
		ASSERT_GE(got.size(), 2u);
		if (c.missed) {
			EXPECT_EQ(got[0].compare(0, 4, "<12>"), 0) << got[0];
			size_t at = got[0].find(": ");
			ASSERT_NE(at, std::string::npos);
			ASSERT_EQ(sscanf(got[0].c_str() + at + 2, "%u lines lost", &lost), 1)
			    << got[0];
			EXPECT_GE(lost + 1, (unsigned)c.missed);
			traces_from = 1;
		}
		unsigned traced = 0;
		for (size_t i = traces_from; i + 1 < got.size(); i++)
			traced += got[i].find("mode:3\n") != std::string::npos;
		EXPECT_GE(traced, 3u);
		if (!c.missed) {
			EXPECT_EQ(traced + 1, got.size()) << got[0];
		}
		// Every request's trace was lost or reached the second logger
		// (the first's aside); on a loaded machine a trace may still go
		// out after a step's last reply, to the logger of the step after.
		unsigned want = 3u + (unsigned)c.missed + (c.at_start ? 0 : 3);
		EXPECT_GE(lost + traced, want);
		EXPECT_LE(lost + traced, want + 1);
		EXPECT_TRUE(is_note(got.back())) << got.back();
		EXPECT_NE(got.back().find(", " + std::to_string(lost) + " trace lines lost"),
		          std::string::npos)
		    << got.back();
	}
}

// A logger that has gone (its socket closed, the socket's file left, which
// refuses connections) is tried again at most once a batch, not once a
// line: a run whose first datagram and a full batch after it are traced
// makes an attempt as it starts, one for each of the two batches and one
// for its own last line. The attempts are counted by strace.
TEST(ReturningLogger, AGoneLoggerIsTriedOnceABatch)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "strace would trace the emulator";
#endif
	if (system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no strace here, or it cannot trace";
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	close(log.fd);
	log.fd = -1;
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	ASSERT_TRUE(send_numbered(p, 0, 1 + BATCH_SIZE));
	std::string calls = std::string(log.dir) + "/calls";
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = log.path.c_str();
	opt.timeout_ms = 20000;
	launch_result r = launch({"strace", "-f", "-qq", "-e", "trace=connect", "-o", calls,
	                          responder, "-d", "-t", "0.2"},
	                         opt);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(collect_replies(p, 1 + BATCH_SIZE, 0), 1 + (int)BATCH_SIZE);
	int attempts = 0;
	FILE *f = fopen(calls.c_str(), "r");
	ASSERT_NE(f, nullptr) << strerror(errno);
	char line[512];
	for (int i = 0; i < 10000 && fgets(line, sizeof line, f); i++)
		attempts += strstr(line, "connect(") && strstr(line, "\"/dev/log\"");
	fclose(f);
	unlink(calls.c_str());
	EXPECT_GE(attempts, 4);
	// A batch of fewer datagrams than were waiting would be one more.
	EXPECT_LE(attempts, 6) << "connection attempts for " << 1 + BATCH_SIZE
	                       << " traced datagrams";
	udp_pair_close(p);
}

TEST(DebugTrace, OneMessageWithTheRequestsDump)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct {
		std::vector<std::string> args;
		unsigned char b0;
		bool answered;
	} cases[] = {
	    {{"-d"}, 0x23, true},
	    {{"-d", "-d"}, 0xE3, true},
	    {{"-dd"}, 0x1B, true},
	    {{"-d"}, 0x24, false}, // a server packet: dumped, not answered
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.size());
		Bytes req = request(c.b0);
		exchange x = serve(req, AF_INET, c.args, log.path.c_str());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 0);
		EXPECT_EQ(x.run.out, "");
		EXPECT_EQ(x.reply_len, c.answered ? SNTP_HEADER_SIZE : -1);
		struct sntp s;
		sntp_unpack(s, req.data());
		std::string want = sntp_inspect(s);
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(debug_text(got[0]), want);
		EXPECT_NE(want.find("mode:" + std::to_string(c.b0 & 7) + "\n"), std::string::npos);
	}
}

TEST(DebugTrace, ShortDatagramIsNamedWithItsLength)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	exchange x = serve(request(0x23, 12), AF_INET6, {"-d"}, log.path.c_str());
	if (x.run.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(x.run.status, 0);
	EXPECT_EQ(x.reply_len, -1);
	std::vector<std::string> got = log.messages();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(debug_text(got[0]), "short request of 12 bytes, not answered");
}

TEST(DebugTrace, SilentWithoutTheSwitch)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	for (size_t size : {12u, 48u}) {
		exchange x = serve(request(0x23, size), AF_INET, {}, log.path.c_str());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 0);
	}
	EXPECT_EQ(log.messages().size(), 0u);
}

// A program started under a long name (argv[0], a link's) tags each line
// with at most 32 characters of it, as a syslog tag has: a full batch's
// trace still fits what is held while its replies go out, and no line is
// cut short.
TEST(DebugTrace, ALongNameCostsNoLine)
{
	paced_logger logger;
	ASSERT_TRUE(logger.open(0)) << strerror(errno);
	if (!can_catch_log(logger.log.path))
		GTEST_SKIP() << "no private mount namespace here";
	char dir[32] = "/tmp/sntp-name-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string name(250, 'n'), link = std::string(dir) + "/" + name;
	ASSERT_EQ(symlink(responder.c_str(), link.c_str()), 0) << strerror(errno);
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	const int count = 1 + 128; // the first datagram, then a full batch
	for (uint32_t n = 0; n < count; n++) {
		Bytes req = numbered_request(0x23, n);
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	}
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = logger.log.path.c_str();
	launch_result r = launch({link, "-d", "-t", "0.5"}, opt);
	await_quiet(logger);
	logger.stop();
	unlink(link.c_str());
	rmdir(dir);
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	int answered = 0, traced = 0;
	unsigned char reply[64];
	while (recv_within(p.client, reply, sizeof reply, 0) == SNTP_HEADER_SIZE)
		answered++;
	EXPECT_EQ(answered, count);
	for (const std::string &m : logger.got) {
		EXPECT_EQ(m.compare(4, 34, name.substr(0, 32) + ": "), 0) << m.substr(0, 60);
		EXPECT_EQ(m.find("lines lost: the logger"), std::string::npos) << m;
		// Whole: the dump's last line is there.
		traced += m.find("mode:3\n") != std::string::npos &&
		          m.find("transmit:") != std::string::npos;
	}
	EXPECT_EQ(traced, count);
	udp_pair_close(p);
}

// Every line of a full batch, and of the batch after it, reaches a logger
// that keeps up: what is held while the replies go out holds a batch's
// traces, none lost and none uncounted. The logger's socket is made in a
// network namespace whose datagram queues hold a whole batch, so that the
// lines wait there unread.
TEST(HeldTrace, AFullBatchIsTracedWhole)
{
	private_net net({"sysctl -qw net.unix.max_dgram_qlen=512"});
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	udp_pair p;
	launch_options opt;
	launch_child child = start_with_batch(responder, log.path, p, opt, {"-t", "5"});
	ASSERT_GT(child.pid, 0);
	int answered = collect_replies(p, 1 + BATCH_SIZE, 2000);
	// Each batch's lines read before the next batch's are sent (the
	// program's own send buffer holds one batch's), until every reply so
	// far has its line or its count, for two seconds at most.
	std::vector<std::string> lines;
	auto read_lines = [&] {
		for (int i = 0; i < 100; i++) {
			std::vector<std::string> got = log.messages();
			lines.insert(lines.end(), got.begin(), got.end());
			trace_count c = count_lines(lines);
			if (c.traced + c.lost >= answered)
				break;
			sleep_ms(20);
		}
	};
	read_lines();
	const int more = 71;
	ASSERT_TRUE(send_numbered(p, 1 + BATCH_SIZE, more));
	answered += collect_replies(p, more, 2000);
	read_lines();
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(answered, 1 + (int)BATCH_SIZE + more);
	trace_count c = count_lines(lines);
	EXPECT_EQ(c.traced, answered) << c.lost << " lost";
	EXPECT_EQ(c.lost, 0);
	udp_pair_close(p);
}

// A one-shot run with -d replies before its line waits for a logger whose
// queue is full: the reply arrives (as the test's socket stamps it) at
// least that wait, 10 ms, before the run ends, in every one of three runs.
TEST(HeldTrace, TheReplyGoesOutBeforeTheLineWaits)
{
#ifdef LAUNCH_EMULATED
	// There every run starts by saying it has no filter: that line meets
	// the full queue first, and after its wait in vain no line waits.
	GTEST_SKIP() << "the emulator's warning takes the wait";
#endif
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	if (!can_catch_log(log.path))
		GTEST_SKIP() << "no private mount namespace here";
	int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	struct sockaddr_un sun = local_address(log.path);
	ASSERT_EQ(connect(filler, (struct sockaddr *)&sun, sizeof sun), 0) << strerror(errno);
	for (int i = 0; i < 10000 && send(filler, "x", 1, 0) == 1; i++)
		;
	ASSERT_EQ(errno, EAGAIN);
	double least = 1e9;
	for (int run = 0; run < 3; run++) {
		udp_pair p;
		ASSERT_TRUE(open_with_request(p, AF_INET, request(0x23)));
		ASSERT_TRUE(set_option(p.client, SO_TIMESTAMPNS));
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		launch_child child = launch_start({responder, "-d"}, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[64];
		double arrived = 0, ended = 0;
		EXPECT_EQ(recv_stamped(p.client, reply, sizeof reply, 2000, arrived),
		          SNTP_HEADER_SIZE);
		// The end of the run: its output's pipe closes.
		struct pollfd pfd = {child.out, POLLIN, 0};
		if (poll(&pfd, 1, 2000) == 1)
			ended = sntp_now();
		launch_result r = launch_finish(child, opt);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		ASSERT_GT(arrived, 0);
		ASSERT_GT(ended, 0);
		least = std::min(least, ended - arrived);
		udp_pair_close(p);
	}
	close(filler);
	EXPECT_GE(least, 0.005) << "the run ended " << least * 1e3 << " ms after its reply";
}

} // namespace
