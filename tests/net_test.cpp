// SPDX-License-Identifier: ISC
// The socket side end to end: descriptor 0 that is no UDP service socket,
// replies that cannot be sent or come back as reports, and each reply from
// the address the client asked, on loopback and on links made in network
// namespaces of the test's own.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// ---- descriptor 0 that is no UDP service socket ----

// Descriptor 0 no socket is a start gone wrong, with a status of its own
// (6) that the installed service stops its socket on.
const std::string not_a_socket =
    "sntp-responder: descriptor 0 is not a socket: it must be the UDP socket a super-server "
    "passes (systemd: StandardInput=socket); see RUNNING in sntp-responder(8)\n";

TEST(Descriptor0, NotASocketSaysWhatToDo)
{
	char dir[] = "/tmp/sntp-fd0-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string file = std::string(dir) + "/request";
	Bytes req = request(0x23);
	{
		int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
		ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
		close(fd);
	}
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int pipefd[2];
	ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
	ASSERT_EQ(write(pipefd[1], req.data(), req.size()), (ssize_t)req.size());

	struct {
		const char *what;
		int fd;
	} cases[] = {
	    {"terminal", open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)},
	    {"plain file", open(file.c_str(), O_RDWR | O_CLOEXEC)},
	    {"/dev/null", open("/dev/null", O_RDWR | O_CLOEXEC)},
	    {"pipe", pipefd[0]},
	    {"closed", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (strcmp(c.what, "closed") != 0) {
			ASSERT_GE(c.fd, 0);
		}
		launch_options opt;
		opt.fd0 = c.fd;
		launch_result r = launch({responder}, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 6);
		// Standard error is no socket here: it says what to do, in one line.
		EXPECT_EQ(r.out, not_a_socket);
		if (c.fd >= 0)
			close(c.fd);
	}
	// Nothing reached the terminal or the file.
	unsigned char buf[64];
	fcntl(master, F_SETFL, O_NONBLOCK);
	EXPECT_LT(read(master, buf, sizeof buf), 1);
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (off_t)req.size());
	close(master);
	close(pipefd[1]);
	unlink(file.c_str());
	rmdir(dir);
}

// A systemd service without StandardInput=socket: its socket came as
// descriptor 3, with LISTEN_FDS and LISTEN_PID naming this process. The
// line says what the unit lacks; the same variables left for another
// process say nothing of it.
TEST(Descriptor0, SystemdWithoutStandardInputSocketIsNamed)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "the shell that sets LISTEN_PID is the build machine's";
#endif
	const struct {
		const char *pid; // LISTEN_PID, as the shell expands it
		std::string says;
	} cases[] = {
	    {"$$",
	     "sntp-responder: descriptor 0 is not a socket: systemd passed the socket as "
	     "descriptor 3; the service needs StandardInput=socket; see RUNNING in "
	     "sntp-responder(8)\n"},
	    {"1", not_a_socket},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pid);
		launch_options opt;
		opt.fd0 = open("/dev/null", O_RDWR | O_CLOEXEC);
		ASSERT_GE(opt.fd0, 0);
		std::string script = std::string("LISTEN_FDS=1 LISTEN_PID=") + c.pid + " exec \"$0\"";
		launch_result r = launch({"/bin/sh", "-c", script, responder}, opt);
		EXPECT_EQ(r.status, 6);
		EXPECT_EQ(r.out, c.says);
		close(opt.fd0);
	}
}

// Sockets that are not a UDP service socket, or cannot give a datagram.
TEST(Descriptor0, WrongKindsOfSocketFailQuietly)
{
	// A TCP listener on loopback, and a connection to it from each side.
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	ASSERT_EQ(bind(listener, (struct sockaddr *)&sin, len), 0);
	ASSERT_EQ(listen(listener, 4), 0);
	ASSERT_EQ(getsockname(listener, (struct sockaddr *)&sin, &len), 0);
	int tcp_client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(tcp_client, (struct sockaddr *)&sin, len), 0);
	int tcp_server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(tcp_server, 0);
	// The peer has sent a whole request down the stream.
	Bytes req = request(0x23);
	ASSERT_EQ(send(tcp_client, req.data(), req.size(), 0), (ssize_t)req.size());

	int unix_pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unix_pair), 0);
	// A UNIX datagram service whose client is bound to a path: the request
	// comes with a sender address, so only the socket's kind can refuse it.
	char dir[] = "/tmp/sntp-unix-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	auto bound_unix = [&](const char *name) {
		int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir, name);
		EXPECT_EQ(bind(fd, (struct sockaddr *)&sun, sizeof sun), 0) << strerror(errno);
		return std::make_pair(fd, sun);
	};
	auto unix_service = bound_unix("service"), unix_client = bound_unix("client");

	udp_pair idle, shut, shut_sent;
	ASSERT_TRUE(udp_pair_open(idle, AF_INET));
	ASSERT_TRUE(udp_pair_open(shut, AF_INET6));
	ASSERT_TRUE(udp_pair_open(shut_sent, AF_INET));
	fcntl(idle.server, F_SETFL, O_NONBLOCK); // nothing waiting, and no waiting for it
	shutdown(shut.server, SHUT_RD);          // ENOTCONN for UDP, but marks it all the same
	ASSERT_EQ(send(shut_sent.client, req.data(), req.size(), 0), (ssize_t)req.size());
	shutdown(shut_sent.server, SHUT_RDWR);

	// A socket of the wrong kind is a start gone wrong (6); a UDP socket
	// that gives no datagram, a run that failed (1).
	struct {
		const char *what;
		int fd;
		int peer; // where a reply would show up, or -1
		int status;
	} cases[] = {
	    {"listening TCP socket", listener, -1, 6},
	    {"connected TCP socket with a request in it", tcp_server, tcp_client, 6},
	    {"UNIX datagram socket with a request in it", unix_pair[0], unix_pair[1], 6},
	    {"UNIX datagram socket, request from a named sender", unix_service.first,
	     unix_client.first, 6},
	    {"non-blocking UDP socket with nothing waiting", idle.server, idle.client, 1},
	    {"UDP socket shut down for reading", shut.server, shut.client, 1},
	    {"UDP socket shut down after a request came", shut_sent.server, shut_sent.client, 1},
	};
	// Every way of serving reads descriptor 0 its own way: one receive, a
	// receive with control messages, a batch.
	const std::vector<std::vector<std::string>> modes = {
	    {}, {"-k"}, {"-t", "0.2"}, {"-k", "-t", "0.2"}};
	for (const auto &mode : modes) {
		for (const auto &c : cases) {
			// The named client sends afresh for each mode: a request is
			// waiting every time the program starts.
			if (c.fd == unix_service.first) {
				ASSERT_EQ(sendto(unix_client.first, req.data(), req.size(), 0,
				                 (struct sockaddr *)&unix_service.second,
				                 sizeof unix_service.second),
				          (ssize_t)req.size());
			}
			std::string args;
			for (const auto &a : mode)
				args += " " + a;
			SCOPED_TRACE(c.what + args);
			std::vector<std::string> argv = {responder};
			argv.insert(argv.end(), mode.begin(), mode.end());
			launch_options opt;
			opt.fd0 = c.fd;
			opt.timeout_ms = 3000;
			launch_result r = launch(argv, opt);
			EXPECT_FALSE(r.timed_out);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.out, "");
			if (c.peer >= 0) {
				unsigned char buf[64];
				EXPECT_EQ(recv(c.peer, buf, sizeof buf, MSG_DONTWAIT), -1);
			}
			// Drain what the program refused to read, so the next mode
			// starts as this one did.
			if (c.fd == unix_service.first) {
				unsigned char buf[64];
				recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
			}
		}
	}
	for (int fd : {listener, tcp_client, tcp_server, unix_pair[0], unix_pair[1],
	               unix_service.first, unix_client.first})
		close(fd);
	unlink(unix_service.second.sun_path);
	unlink(unix_client.second.sun_path);
	rmdir(dir);
	for (udp_pair *p : {&idle, &shut, &shut_sent})
		udp_pair_close(*p);
}

// A raw socket of protocol UDP passes a protocol check: what it reads is
// the IP header, and what the program would send back a malformed packet.
// In a network namespace of the test's own, so that the capture sees only
// this test.
TEST(Descriptor0, RawSocketOfProtocolUdpFailsQuietly)
{
	private_net net;
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
	// Raw sockets of protocol UDP see every UDP datagram: one is a
	// capture, one descriptor 0.
	int capture = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
	ASSERT_GE(raw, 0) << strerror(errno);
	ASSERT_GE(capture, 0) << strerror(errno);
	udp_pair p;
	Bytes req = request(0x23);
	ASSERT_TRUE(open_with_request(p, AF_INET, req)) << strerror(errno);
	launch_options opt;
	opt.fd0 = raw;
	launch_result r = launch({responder}, opt);
	EXPECT_EQ(r.status, 6);
	EXPECT_EQ(r.out, "");
	// The capture holds the request, and nothing after it.
	unsigned char buf[2048];
	int datagrams = 0;
	while (recv_within(capture, buf, sizeof buf, 100) > 0)
		datagrams++;
	EXPECT_EQ(datagrams, 1);
	close(raw);
	close(capture);
	udp_pair_close(p);
}

// What is wrong with descriptor 0 reaches the logger as an error, whatever
// standard error is: under a super-server it is the socket.
TEST(Descriptor0, WhatIsWrongIsLogged)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int unix_pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unix_pair), 0);
	const struct {
		const char *what;
		int fd;
		const char *logged;
		bool on_stderr;
	} cases[] = {
	    {"/dev/null", open("/dev/null", O_RDWR | O_CLOEXEC),
	     "descriptor 0 is not a socket: ", true},
	    {"closed", -1, "descriptor 0 is not a socket: ", true},
	    {"TCP socket", tcp, "descriptor 0 is not a UDP socket: ", false},
	    {"UNIX datagram socket", unix_pair[0], "descriptor 0 is not a UDP socket: ", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *mode : {"", "-t"}) {
			std::vector<std::string> argv = {responder};
			if (*mode)
				argv.insert(argv.end(), {mode, "0.2"});
			launch_options opt;
			opt.fd0 = c.fd;
			opt.log_socket = log.path.c_str();
			launch_result r = launch(argv, opt);
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			EXPECT_EQ(r.status, 6);
			EXPECT_EQ(r.out.find(std::string("sntp-responder: ") + c.logged) == 0,
			          c.on_stderr)
			    << r.out;
			std::vector<std::string> got = log.messages();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].compare(0, 4, "<11>"), 0) << got[0];
			EXPECT_NE(got[0].find(c.logged), std::string::npos) << got[0];
			EXPECT_NE(got[0].find("see RUNNING in sntp-responder(8)"),
			          std::string::npos);
		}
		if (c.fd >= 0)
			close(c.fd);
	}
	close(unix_pair[1]);
}

// ---- replies that cannot be sent ----

// The request came in, then the route back went away: the send fails. One
// shot, that is the run's failure; with -t it is that request's alone.
TEST(SendFails, NoRouteBack)
{
	const struct {
		std::vector<std::string> args;
		int status;
	} runs[] = {
	    {{responder}, 1}, {{responder, "-t", "0.2"}, 0}, {{responder, "-k", "-t", "0.2"}, 0}};
	for (const auto &run : runs) {
		for (int family : {AF_INET, AF_INET6}) {
			SCOPED_TRACE(family_name(family) + " " + std::to_string(run.args.size()));
			// In a namespace of its own, so the loopback can be taken down.
			private_net net;
			if (!net.made)
				GTEST_SKIP() << "no private network namespace here";
			ASSERT_TRUE(net.ok);
			udp_pair p;
			ASSERT_TRUE(open_with_request(p, family, request(0x23))) << strerror(errno);
			// IPv4 keeps its loopback routes on a down device; without
			// the address there is no route.
			ASSERT_TRUE(set_loopback_up(false));
			ASSERT_TRUE(run_all({"ip addr flush dev lo"}));
			launch_options opt;
			opt.fd0 = p.server;
			launch_result r = launch(run.args, opt);
			EXPECT_EQ(r.status, run.status);
			EXPECT_EQ(r.out, "");
			udp_pair_close(p);
		}
	}
}

// With -t, replies to a client that cannot be reached are dropped one by
// one; the other clients in the same batch are still answered. In a
// network namespace of the test's own: the unreachable client sends from
// an extra address on lo, which is removed before the program runs.
TEST(SendFails, OneUnreachableClientCostsOnlyItsOwnReplies)
{
	private_net net({"ip -6 addr add fd00::5/128 dev lo nodad"});
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	const uint16_t port = 1123;
	int service = bound_udp("::", port);
	int near = bound_udp("::1", 0), far = bound_udp("fd00::5", 0);
	ASSERT_GE(service, 0);
	ASSERT_GE(near, 0);
	ASSERT_GE(far, 0);
	struct sockaddr_storage to;
	socklen_t to_len;
	ASSERT_TRUE(udp_address("::1", port, to, to_len));
	// near first (answered on its own), then far and near in one batch.
	int order[] = {near, far, near, far, near};
	for (uint32_t i = 0; i < 5; i++) {
		Bytes req = numbered_request(0x23, i);
		ASSERT_EQ(
		    sendto(order[i], req.data(), req.size(), 0, (struct sockaddr *)&to, to_len),
		    (ssize_t)req.size());
	}
	ASSERT_TRUE(run_all({"ip -6 addr del fd00::5/128 dev lo"}));
	launch_options opt;
	opt.fd0 = service;
	launch_result r = launch({responder, "-t", "0.2"}, opt);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	// near's three replies, numbered 0, 2 and 4, in order.
	std::vector<uint32_t> got;
	unsigned char reply[SNTP_HEADER_SIZE];
	while (recv_within(near, reply, sizeof reply, 0) == SNTP_HEADER_SIZE)
		got.push_back(unpack_ul(reply + SNTP_OFF_ORIGINATE + 4));
	EXPECT_EQ(got, (std::vector<uint32_t>{0, 2, 4}));
	for (int fd : {service, near, far})
		close(fd);
}

// ---- reports on earlier replies ----

// A service socket whose replies the kernel reports on, as a launcher may
// ask (IP_RECVERR, IPV6_RECVERR).
bool want_reports(const udp_pair &p)
{
	int on = 1;
	return p.family == AF_INET
	           ? setsockopt(p.server, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0
	           : setsockopt(p.server, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
}

// A client that sends request n to the service socket and is gone before
// the reply: the kernel answers the reply with a port unreachable.
bool ask_and_go(const udp_pair &p, uint32_t n)
{
	struct sockaddr_storage to;
	socklen_t len = sizeof to;
	if (getsockname(p.server, (struct sockaddr *)&to, &len) < 0)
		return false;
	int fd = socket(p.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	Bytes req = numbered_request(0x23, n);
	bool sent = fd >= 0 && sendto(fd, req.data(), req.size(), 0, (struct sockaddr *)&to, len) ==
	                           (ssize_t)req.size();
	if (fd >= 0)
		close(fd);
	return sent;
}

// Request n from p.client, and its reply within a second.
bool answered(const udp_pair &p, uint32_t n)
{
	Bytes req = numbered_request(0x23, n);
	unsigned char reply[64];
	return send(p.client, req.data(), req.size(), 0) == (ssize_t)req.size() &&
	       recv_within(p.client, reply, sizeof reply, 1000) == SNTP_HEADER_SIZE &&
	       unpack_ul(reply + SNTP_OFF_ORIGINATE + 4) == n;
}

// A reply to a client that has gone comes back as an error on the next
// receive and a POLLERR on the wait. Neither belongs to the run: the
// clients after it are answered, and the run ends by its window alone.
TEST(ReplyErrors, AReportOnOneReplyDoesNotEndTheRun)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family_name(family));
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, family));
		ASSERT_TRUE(want_reports(p));
		ASSERT_TRUE(ask_and_go(p, 0));
		launch_options opt;
		opt.fd0 = p.server;
		launch_child child = launch_start({responder, "-t", "0.5"}, opt);
		ASSERT_GT(child.pid, 0);
		sleep_ms(100); // the report on reply 0 is queued
		EXPECT_TRUE(answered(p, 1));
		ASSERT_TRUE(ask_and_go(p, 2));
		sleep_ms(100);
		EXPECT_TRUE(answered(p, 3));
		launch_result r = launch_finish(child, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		udp_pair_close(p);
	}
}

// Hundreds of reports at once, queued beside requests: 300 clients gone
// before their replies (in a network namespace whose kernel reports every
// one, its rate of ICMP messages unlimited), then live requests one after
// another's reply, the first queued behind the 300. However many reports
// come, every live request is answered.
TEST(ReplyErrors, ManyReportsBesideRequests)
{
	private_net net({"sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_burst=100000 "
	                 "net.ipv4.icmp_msgs_per_sec=100000 net.ipv6.icmp.ratelimit=0"});
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family_name(family));
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, family));
		ASSERT_TRUE(want_reports(p));
		int deep = 4 << 20; // the 300 requests queued before the start
		ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep), 0);
		const uint32_t gone = 300, live = 5;
		for (uint32_t i = 0; i < gone; i++)
			ASSERT_TRUE(ask_and_go(p, i));
		launch_options opt;
		opt.fd0 = p.server;
		launch_child child = launch_start({responder, "-t", "0.5"}, opt);
		ASSERT_GT(child.pid, 0);
		uint32_t got = 0;
		for (uint32_t i = gone; i < gone + live; i++)
			got += answered(p, i);
		EXPECT_EQ(got, live);
		launch_result r = launch_finish(child, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		udp_pair_close(p);
	}
}

// A socket shut down for reading while a lingering run waits on it (by any
// holder of it) ends the run at once: the wait says so for ever, and the
// receive has nothing to give.
TEST(ReplyErrors, ShutDownForReadingEndsTheRun)
{
	udp_pair p;
	launch_options opt;
	launch_child child = start_answered(p, AF_INET, "5", opt);
	ASSERT_GT(child.pid, 0);
	double before = sntp_now();
	shutdown(p.server, SHUT_RD);
	launch_result r = launch_finish(child, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	// Far short of the window: the run did not wait it out, spinning.
	EXPECT_LT(sntp_now() - before, 2.5);
	udp_pair_close(p);
}

// A service socket that queues reports (IP_RECVERR), a client of it on
// 127.0.0.2, and a raw socket to forge reports on the service's replies to
// that client with: in a private network namespace.
struct forgery {
	int raw = -1, service = -1, client = -1;
	uint16_t from = 0, to = 0; // the service's port and the client's
	~forgery()
	{
		for (int fd : {raw, service, client})
			if (fd >= 0)
				close(fd);
	}
};

bool forgery_open(forgery &f)
{
	f.raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	f.service = bound_udp("127.0.0.1", 0);
	f.client = bound_udp("127.0.0.2", 0);
	int on = 1;
	struct sockaddr_in a, b;
	socklen_t alen = sizeof a, blen = sizeof b;
	if (f.raw < 0 || f.service < 0 || f.client < 0 ||
	    setsockopt(f.service, IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0 ||
	    getsockname(f.service, (struct sockaddr *)&a, &alen) < 0 ||
	    getsockname(f.client, (struct sockaddr *)&b, &blen) < 0)
		return false;
	f.from = ntohs(a.sin_port);
	f.to = ntohs(b.sin_port);
	return connect_to(f.client, f.service);
}

// Reports on earlier replies, forged: of every code an unreachable may
// have, each meeting a waiting request, and a burst of more than a batch
// of them while the run waits. None ends the run, and every request is
// answered.
TEST(ReplyErrors, NoReportOfAnyCodeEndsTheRun)
{
	private_net net;
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	forgery f;
	ASSERT_TRUE(forgery_open(f)) << strerror(errno);
	int raw = f.raw, service = f.service, client = f.client;
	uint16_t from = f.from, to = f.to;
	uint32_t asked = 0;
	int answered = 0;
	unsigned char reply[64];
	auto ask = [&] {
		Bytes req = numbered_request(0x23, asked++);
		ASSERT_EQ(send(client, req.data(), req.size(), 0), (ssize_t)req.size());
	};
	ask();
	launch_options opt;
	opt.fd0 = service;
	launch_child child = launch_start({responder, "-t", "1"}, opt);
	ASSERT_GT(child.pid, 0);
	answered += recv_within(client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE;
	// Network, host, protocol, port, fragmentation, source route, ...,
	// host isolated, ..., administratively prohibited.
	for (unsigned char c = 0; c <= 15; c++) {
		SCOPED_TRACE(c);
		ASSERT_TRUE(forge_unreachable(raw, from, to, c));
		ask();
		answered += recv_within(client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE;
	}
	for (int i = 0; i < 3 * 128; i++)
		ASSERT_TRUE(forge_unreachable(raw, from, to, 3));
	sleep_ms(100);
	ask();
	answered += recv_within(client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE;
	launch_result r = launch_finish(child, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(answered, (int)asked);
}

// A lingering run started on reports alone, forged one a millisecond while
// it waits for its first datagram: they do not end it (a wait-mode
// launcher would start it again, with fresh buckets, for each handful).
// A request that comes after them is answered by that same run; where none
// comes, the run waits its window out and says it had no datagram.
TEST(ReplyErrors, ReportsAloneNeverEndALingeringRun)
{
	private_net net;
	if (!net.made)
		GTEST_SKIP() << "no private network namespace here";
	ASSERT_TRUE(net.ok);
	for (bool request : {true, false}) {
		SCOPED_TRACE(request ? "then a request" : "reports alone");
		forgery f;
		ASSERT_TRUE(forgery_open(f)) << strerror(errno);
		launch_options opt;
		opt.fd0 = f.service;
		double started = sntp_now();
		// A window well past the reports' time, loaded as a machine may be.
		launch_child child = launch_start({responder, "-t", "2"}, opt);
		ASSERT_GT(child.pid, 0);
		for (int i = 0; i < 300; i++) {
			ASSERT_TRUE(forge_unreachable(f.raw, f.from, f.to, 3));
			sleep_ms(1);
		}
		// Still running: looked at without reaping it.
		siginfo_t info = {};
		ASSERT_EQ(waitid(P_PID, (id_t)child.pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
		EXPECT_EQ(info.si_pid, 0) << "the run ended on reports, status " << info.si_status;
		if (request) {
			Bytes req = numbered_request(0x23, 1);
			ASSERT_EQ(send(f.client, req.data(), req.size(), 0), (ssize_t)req.size());
			unsigned char reply[64];
			EXPECT_EQ(recv_within(f.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
		}
		launch_result r = launch_finish(child, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, request ? 0 : 1);
		// Not before the window had passed with no datagram.
		EXPECT_GE(sntp_now() - started, 2.0);
	}
}

// ---- the wait beside reports ----

// Whether process pid has stopped, waited for up to two seconds; false
// where it has gone or still runs.
bool held(int pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/stat";
	for (int i = 0; i < 200; i++) {
		char line[512] = "";
		FILE *f = fopen(path.c_str(), "r");
		bool got = f && fgets(line, sizeof line, f);
		if (f)
			fclose(f);
		// "pid (name) S ...": the state follows the name's last parenthesis.
		const char *name_end = got ? strrchr(line, ')') : nullptr;
		if (!name_end || name_end[1] != ' ')
			return false;
		char state = name_end[2];
		if (state == 'T' || state == 't')
			return true;
		if (state == 'Z' || state == 'X')
			return false;
		sleep_ms(10);
	}
	return false;
}

// What a test does to a run beside it, in order.
enum deed {
	REPORTS, // n reports on earlier replies, at once
	ASK,     // a request; its reply awaited, or once a held run goes on
	HOLD,    // the run stopped (SIGSTOP), as a loaded machine may leave it
	GO,      // and let go on
	PAUSE,   // n ms
	TRICKLE, // a report every 100 ms while the run lasts, n at most
};

struct step {
	enum deed deed;
	int n;
};

struct reports_case {
	const char *what;
	std::vector<std::string> args;
	double window;  // -t's, in seconds; 0 for a one-shot run
	bool connected; // the socket connected to its client and without
	                // IP_RECVERR: the kernel keeps one error, and no queue
	int waiting;    // reports waiting with the request that starts the run
	std::vector<step> steps;
};

// How such a run went, its times on the test's clock.
struct reports_run {
	launch_result r;
	int asked = 0, answered = 0;
	double sent = 0;    // the last request went: the run read it later
	double quiet = 0;   // the last reply came
	double went_on = 0; // a held run last went on
	double ended = -1;  // its output closed: the process had gone
	bool clean = false; // it left nothing on the socket, datagram or report
};

// A run of the program (c.args) started on a request at a service socket on
// 127.0.0.1 whose client is on 127.0.0.2, in a network namespace of the
// test's own; the reports on replies to that client are forged from a raw
// socket, as a router on the way would send them. The run has a second of
// CPU time, far more than it takes: a wait that spins is killed.
void run_beside_reports(const reports_case &c, reports_run &out)
{
	int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	int service = bound_udp("127.0.0.1", 0), client = bound_udp("127.0.0.2", 0);
	ASSERT_GE(raw, 0) << strerror(errno);
	ASSERT_TRUE(service >= 0 && client >= 0);
	struct sockaddr_in a, b;
	socklen_t len = sizeof a;
	ASSERT_EQ(getsockname(service, (struct sockaddr *)&a, &len), 0);
	len = sizeof b;
	ASSERT_EQ(getsockname(client, (struct sockaddr *)&b, &len), 0);
	uint16_t from = ntohs(a.sin_port), to = ntohs(b.sin_port);
	ASSERT_TRUE(connect_to(client, service));
	int on = 1;
	if (c.connected) {
		ASSERT_TRUE(connect_to(service, client));
	} else {
		ASSERT_EQ(setsockopt(service, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
	}
	// Room for every report the cases queue, whatever net.core.rmem_max is.
	int deep = 4 << 20;
	ASSERT_EQ(setsockopt(service, SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep), 0);
	auto report = [&] { EXPECT_TRUE(forge_unreachable(raw, from, to, 3)); };
	auto ask = [&] {
		Bytes req = numbered_request(0x23, (uint32_t)out.asked++);
		out.sent = sntp_now();
		EXPECT_EQ(send(client, req.data(), req.size(), 0), (ssize_t)req.size());
	};
	auto await_reply = [&] {
		unsigned char reply[64];
		if (recv_within(client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE) {
			out.answered++;
			out.quiet = sntp_now();
		}
	};
	for (int i = 0; i < c.waiting; i++)
		report();
	ask();
	launch_options opt;
	opt.fd0 = service;
	opt.rlimit_resource = RLIMIT_CPU;
	opt.rlimit_value = 1;
	opt.timeout_ms = 20000;
	std::vector<std::string> argv = {responder};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	launch_child child = launch_start(argv, opt);
	ASSERT_GT(child.pid, 0);
	std::string said;
	// Whether the run has ended, waiting up to ms for it; when it did is kept.
	auto ended_within = [&](int ms) {
		double until = sntp_now() + ms / 1000.0;
		for (int i = 0; i < 1000 && out.ended < 0; i++) {
			struct pollfd pfd = {child.out, POLLIN, 0};
			int left = (int)((until - sntp_now()) * 1000);
			if (poll(&pfd, 1, left > 0 ? left : 0) != 1)
				break;
			char chunk[512];
			ssize_t n = read(child.out, chunk, sizeof chunk);
			if (n > 0)
				said.append(chunk, (size_t)n);
			else
				out.ended = sntp_now();
		}
		return out.ended >= 0;
	};
	await_reply();
	int pending = 0;
	bool holding = false;
	for (const step &s : c.steps) {
		switch (s.deed) {
		case REPORTS:
			for (int i = 0; i < s.n; i++)
				report();
			break;
		case ASK:
			ask();
			if (holding)
				pending++;
			else
				await_reply();
			break;
		case HOLD:
			kill(child.pid, SIGSTOP);
			holding = held(child.pid);
			EXPECT_TRUE(holding) << "the run did not stop";
			break;
		case GO:
			kill(child.pid, SIGCONT);
			holding = false;
			out.went_on = sntp_now();
			for (; pending > 0; pending--)
				await_reply();
			break;
		case PAUSE:
			sleep_ms(s.n);
			break;
		case TRICKLE:
			for (int i = 0; i < s.n && !ended_within(0); i++) {
				report();
				ended_within(100);
			}
			break;
		}
	}
	if (holding)
		kill(child.pid, SIGCONT);
	// Generously past the window's end, or past the last hold's.
	double bound = std::max(out.quiet + c.window, out.went_on) + 1.5;
	if (!ended_within((int)((bound - sntp_now()) * 1000)))
		kill(child.pid, SIGTERM);
	out.r = launch_finish(child, opt);
	out.r.out = said + out.r.out;
	struct pollfd left = {service, POLLIN, 0};
	out.clean = poll(&left, 1, 0) == 0;
	for (int fd : {raw, service, client})
		close(fd);
}

// A lingering run waits for its next datagram for its window from the last
// one, however many reports come meanwhile and whenever: reports queued on
// the socket's error queue (IP_RECVERR) and, on a connected socket, the one
// error the kernel keeps. A run neither ends early for them, nor stays on,
// nor spins; and a run, one-shot too, leaves none on the socket, where a
// launcher waiting for the socket to be readable would take them for a
// request and start a run that finds none.
TEST(ReplyErrors, TheWindowBesideReports)
{
	const reports_case cases[] = {
	    {"one-shot, reports waiting with the request", {}, 0, false, 20, {}},
	    {"-t, reports waiting with the first request", {"-t", "0.5"}, 0.5, false, 20, {}},
	    // The run held while they come: more than eight rounds of a batch
	    // of reports each are waiting beside the request.
	    {"-t, more reports than a receive drops, then a request",
	     {"-t", "1"},
	     1,
	     false,
	     0,
	     {{HOLD, 0}, {REPORTS, 1200}, {ASK, 0}, {GO, 0}}},
	    {"-t 0.5, a report every 100 ms", {"-t", "0.5"}, 0.5, false, 0, {{TRICKLE, 30}}},
	    // The window has passed by the time the run sees the second.
	    {"-t 0.5, a report after the window's end",
	     {"-t", "0.5"},
	     0.5,
	     false,
	     0,
	     {{REPORTS, 1}, {PAUSE, 100}, {HOLD, 0}, {PAUSE, 800}, {REPORTS, 1}, {GO, 0}}},
	    {"-t 3, a connected socket's error", {"-t", "3"}, 3, true, 0, {{REPORTS, 1}}},
	    // Late in the window: the window is the wait's, not the report's.
	    {"-t 1, a report late in the window", {"-t", "1"}, 1, false, 0, {{PAUSE, 800}, {REPORTS, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		private_net net;
		if (!net.made)
			GTEST_SKIP() << "no private network namespace here";
		ASSERT_TRUE(net.ok);
		reports_run run;
		run_beside_reports(c, run);
		if (HasFatalFailure())
			return;
		EXPECT_FALSE(run.r.timed_out);
		// Killed (128 + SIGKILL) at the CPU limit: the run spun.
		EXPECT_EQ(run.r.status, 0) << run.r.out;
		EXPECT_EQ(run.answered, run.asked);
		if (run.ended < 0)
			ADD_FAILURE() << "not ended 1.5 s after its window";
		else
			// From the last request's sending, which the run's window
			// cannot begin before; its reply may be read here later than
			// the window began, on a busy machine.
			EXPECT_GE(run.ended - run.sent, c.window - 0.01) << "ended early";
		// Nor later than its window, where nothing held it up.
		bool held = std::any_of(c.steps.begin(), c.steps.end(),
		                        [](const step &s) { return s.deed == HOLD; });
		if (!held && run.ended >= 0) {
			EXPECT_LT(run.ended - run.quiet, c.window + 0.4) << "stayed on past its window";
		}
		// Reports that come until the run ends may come after it.
		bool trickled = std::any_of(c.steps.begin(), c.steps.end(),
		                            [](const step &s) { return s.deed == TRICKLE; });
		if (!trickled) {
			EXPECT_TRUE(run.clean);
		}
	}
}

// ---- many addresses: each reply from the address the client asked ----

// One request to a wildcard service socket: the client's address, where it
// sends, and where the reply must come from; no from: a datagram too short
// to answer, which gets no reply.
struct asked {
	const char *client, *to, *from;
};

// Sends each request of asked (numbered by its index) to the service on
// port, runs the program with args on service, and checks that request i's
// reply came to its client from asked[i].from. later, if given, is sent
// once the first reply is in, while the program runs: a datagram that came
// after the program asked for destinations. The clients are in the box
// box, if given (their addresses named as there). Returns 0, or a code
// naming the failure (printed by the caller).
int serve_asked(int service, uint16_t port, const std::vector<asked> &ask,
                const std::vector<std::string> &args, const asked *later = nullptr,
                const private_net *box = nullptr)
{
	std::vector<int> clients;
	std::vector<struct sockaddr_storage> to(ask.size() + (later ? 1 : 0));
	std::vector<socklen_t> to_len(to.size());
	std::vector<asked> all = ask;
	if (later)
		all.push_back(*later);
	if (box && !box->enter())
		return 4;
	bool named = true;
	for (size_t i = 0; i < all.size(); i++) {
		clients.push_back(bound_udp(all[i].client, 0, true));
		named &= udp_address(all[i].to, port, to[i], to_len[i]);
	}
	if ((box && !box->leave()) || !named ||
	    std::find(clients.begin(), clients.end(), -1) != clients.end())
		return 4;
	auto send_to = [&](size_t i) {
		Bytes req = all[i].from ? numbered_request(0x23, (uint32_t)i) : request(0x23, 12);
		return sendto(clients[i], req.data(), req.size(), 0, (struct sockaddr *)&to[i],
		              to_len[i]) == (ssize_t)req.size();
	};
	for (size_t i = 0; i < ask.size(); i++)
		if (!send_to(i))
			return 5;
	launch_options opt;
	opt.fd0 = service;
	launch_child child = launch_start(args, opt);
	int failure = 0;
	char host[INET6_ADDRSTRLEN];
	for (size_t i = 0; i < all.size() && !failure; i++) {
		if (later && i == ask.size() && !send_to(i))
			failure = 5;
		if (!all[i].from)
			continue;
		unsigned char reply[SNTP_HEADER_SIZE];
		struct sockaddr_storage from = {};
		socklen_t len = sizeof from;
		struct pollfd pfd = {clients[i], POLLIN, 0};
		if (poll(&pfd, 1, 3000) != 1 ||
		    recvfrom(clients[i], reply, sizeof reply, 0, (struct sockaddr *)&from, &len) !=
		        SNTP_HEADER_SIZE ||
		    unpack_ul(reply + SNTP_OFF_ORIGINATE + 4) != i) {
			fprintf(stderr, "request %zu to %s: no reply\n", i, all[i].to);
			failure = 6;
		} else if (strcmp(udp_host(from, host), all[i].from) != 0) {
			fprintf(stderr, "request %zu to %s: reply from %s, want %s\n", i, all[i].to,
			        host, all[i].from);
			failure = 7;
		}
	}
	// A lingering run is ended as a service stop ends it; a one-shot one
	// ends by itself.
	if (std::find(args.begin(), args.end(), "-t") != args.end())
		kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	// The run has ended: any reply it sent is in.
	for (size_t i = 0; i < all.size() && !failure; i++) {
		unsigned char reply[SNTP_HEADER_SIZE];
		if (!all[i].from && recv_within(clients[i], reply, sizeof reply, 0) >= 0) {
			fprintf(stderr, "datagram %zu to %s: answered\n", i, all[i].to);
			failure = 8;
		}
	}
	for (int fd : clients)
		close(fd);
	if (!failure && r.status != 0)
		failure = 10 + r.status;
	return failure;
}

const char *const failures = "4: set-up; 5: a request not sent; 6: a reply missing; 7: from the "
                             "wrong address; 8: a short datagram answered; 10 + the program's "
                             "exit status";

const std::vector<std::string> second_addresses = {"ip -6 addr add fd00::1/128 dev lo nodad",
                                                   "ip -6 addr add fd00::2/128 dev lo nodad"};

TEST(Multihomed, ReplyComesFromTheAddressAsked)
{
	const struct {
		const char *what;
		const char *service; // the wildcard it is bound to
		std::vector<asked> ask;
	} rows[] = {
	    {"IPv4 socket",
	     "0.0.0.0",
	     {{"127.0.0.1", "127.0.0.2", "127.0.0.2"},
	      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
	      {"127.0.0.1", "127.0.0.3", "127.0.0.3"},
	      {"127.0.0.1", "127.0.0.2", "127.0.0.2"}}},
	    {"dual-stack IPv6 socket",
	     "::",
	     {{"::1", "fd00::2", "fd00::2"},
	      {"::1", "fd00::1", "fd00::1"},
	      {"127.0.0.1", "127.0.0.2", "127.0.0.2"},
	      {"fd00::1", "::1", "::1"},
	      {"::1", "fd00::2", "fd00::2"}}},
	    // A last byte of 224 to 239 is a multicast first byte: an address
	    // read in the wrong byte order would look multicast, and the reply
	    // would leave from the kernel's choice (127.0.0.1).
	    {"IPv4 socket, an address ending in 230",
	     "0.0.0.0",
	     {{"127.0.0.1", "127.0.0.230", "127.0.0.230"},
	      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
	      {"127.0.0.1", "127.0.0.230", "127.0.0.230"}}},
	    {"dual-stack IPv6 socket, an address ending in 230",
	     "::",
	     {{"127.0.0.1", "127.0.0.230", "127.0.0.230"},
	      {"::1", "::1", "::1"},
	      {"127.0.0.1", "127.0.0.230", "127.0.0.230"}}},
	    // A datagram in the batch that is not answered: each reply after it
	    // still goes out from its own request's destination.
	    {"IPv4 socket, a short datagram in the batch",
	     "0.0.0.0",
	     {{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
	      {"127.0.0.1", "127.0.0.2", nullptr},
	      {"127.0.0.1", "127.0.0.3", "127.0.0.3"},
	      {"127.0.0.1", "127.0.0.1", "127.0.0.1"}}},
	    {"dual-stack IPv6 socket, a short datagram in the batch",
	     "::",
	     {{"::1", "::1", "::1"},
	      {"::1", "fd00::2", nullptr},
	      {"127.0.0.1", "127.0.0.2", "127.0.0.2"},
	      {"fd00::1", "fd00::1", "fd00::1"}}},
	};
	// One-shot answers the first request of each row; -t the whole row,
	// the first alone and the rest as one batch, interleaved destinations.
	const std::vector<std::vector<std::string>> modes = {
	    {responder}, {responder, "-k"}, {responder, "-t", "5"}, {responder, "-k", "-t", "5"}};
	for (const auto &row : rows) {
		for (const auto &mode : modes) {
			SCOPED_TRACE(std::string(row.what) +
			             (mode.size() > 2 ? " -t" : " one-shot") +
			             (mode.size() > 1 && mode[1] == "-k" ? " -k" : ""));
			private_net net(second_addresses);
			if (!net.made)
				GTEST_SKIP() << "no private network namespace here";
			ASSERT_TRUE(net.ok && wait_deliverable({"fd00::1", "fd00::2"}));
			const uint16_t port = 1123;
			int service = bound_udp(row.service, port);
			ASSERT_GE(service, 0);
			std::vector<asked> ask = row.ask;
			if (mode.size() <= 2)
				ask.resize(1);
			EXPECT_EQ(serve_asked(service, port, ask, mode), 0) << failures;
			close(service);
		}
	}
}

// Broadcast and link-local requests, on a link of the box's own (a veth
// pair with both ends inside).
TEST(Multihomed, BroadcastAndLinkLocal)
{
	const std::vector<std::string> link = {
	    "ip link add d0 type veth peer name d1", "ip link set d1 up", "ip link set d0 up",
	    "ip addr add 10.9.0.1/24 brd + dev d0", "ip -6 addr add fe80::1/64 dev d0 nodad"};
	// One-shot answers the first request waiting; -t all of them, the
	// first alone and the rest as one batch, and one sent while it runs.
	const struct {
		const char *what;
		const char *service;
		std::vector<asked> first;
		asked later;
	} rows[] = {
	    // Never from the broadcast address: from the box's own on that link.
	    // Asked before the start, the destination is the only guess at the
	    // source, which the kernel refuses: the reply goes again without
	    // it, alone or in a batch.
	    {"subnet broadcast",
	     "0.0.0.0",
	     {{"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	      {"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	      {"10.9.0.1", "10.9.0.1", "10.9.0.1"}},
	     {"10.9.0.1", "10.9.0.255", "10.9.0.1"}},
	    {"subnet broadcast, dual-stack socket",
	     "::",
	     {{"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	      {"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	      {"10.9.0.1", "10.9.0.1", "10.9.0.1"}},
	     {"10.9.0.1", "10.9.0.255", "10.9.0.1"}},
	    {"limited broadcast",
	     "0.0.0.0",
	     {{"10.9.0.1", "255.255.255.255", "10.9.0.1"},
	      {"10.9.0.1", "255.255.255.255", "10.9.0.1"}},
	     {"10.9.0.1", "255.255.255.255", "10.9.0.1"}},
	    {"limited broadcast, dual-stack socket",
	     "::",
	     {{"10.9.0.1", "255.255.255.255", "10.9.0.1"},
	      {"10.9.0.1", "255.255.255.255", "10.9.0.1"}},
	     {"10.9.0.1", "255.255.255.255", "10.9.0.1"}},
	    {"link-local",
	     "::",
	     {{"fe80::1%d0", "fe80::1%d0", "fe80::1"}},
	     {"fe80::1%d0", "fe80::1%d0", "fe80::1"}},
	};
	for (const auto &row : rows) {
#if defined(LAUNCH_EMULATED) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		// qemu-user hands a big-endian guest's IPV6_PKTINFO to the
		// little-endian host unswapped: a link-local reply names no link.
		if (strchr(row.first[0].to, '%'))
			continue;
#endif
		for (bool linger : {false, true}) {
			SCOPED_TRACE(std::string(row.what) + (linger ? " -t" : " one-shot"));
			private_net net(link);
			if (!net.made)
				GTEST_SKIP() << "no private network namespace here";
			ASSERT_TRUE(net.ok && wait_deliverable({"fe80::1%d0"}));
			const uint16_t port = 1123;
			int service = bound_udp(row.service, port);
			ASSERT_GE(service, 0);
			if (!linger)
				EXPECT_EQ(serve_asked(service, port, {row.first[0]}, {responder}),
				          0)
				    << failures;
			else
				EXPECT_EQ(serve_asked(service, port, row.first,
				                      {responder, "-t", "5"}, &row.later),
				          0)
				    << failures;
			close(service);
		}
	}
}

// Link-local and multicast requests from another box on the link, in a
// network namespace of its own: one from its link-local address, and one
// from its global address, as a client with an address from the network's
// prefix asks the router's link-local one. The reply then has no scope of
// its own: only the interface it names takes it out of the link. The same
// for a request to the all-nodes group where the server's best route back
// to the client leads out another link (e0).
TEST(Multihomed, LinkLocalOrMulticastFromAnotherBox)
{
	const std::vector<std::string> other_link = {"ip link add e0 type veth peer name e1",
	                                             "ip link set e1 up", "ip link set e0 up",
	                                             "ip -6 route add fd00:9::/64 dev e0 metric 1"};
	const struct {
		const char *what;
		asked first, later;
		std::vector<std::string> server; // more set-up on the server's side
	} rows[] = {
	    {"client's link-local address",
	     {"fe80::2%d1", "fe80::1%d1", "fe80::1"},
	     {"fe80::2%d1", "fe80::1%d1", "fe80::1"},
	     {}},
	    {"client's global address",
	     {"fd00:9::2", "fe80::1%d1", "fe80::1"},
	     {"fd00:9::2", "fe80::1%d1", "fe80::1"},
	     {}},
	    {"all-nodes multicast, the route back another link's",
	     {"fd00:9::2", "ff02::1%d1", "fd00:9::1"},
	     {"fd00:9::2", "ff02::1%d1", "fd00:9::1"},
	     other_link},
	};
#if defined(LAUNCH_EMULATED) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	GTEST_SKIP() << "qemu-user hands a big-endian guest's IPV6_PKTINFO over unswapped";
#endif
	for (const auto &row : rows) {
		for (bool linger : {false, true}) {
			SCOPED_TRACE(std::string(row.what) + (linger ? " -t" : " one-shot"));
			private_net net;
			if (!net.made)
				GTEST_SKIP() << "no private network namespace here";
			ASSERT_TRUE(net.ok);
			private_net box;
			ASSERT_TRUE(box.ok && box.leave());
			// The server's end, d0, with the network's prefix; the
			// client's, d1, in the box.
			ASSERT_TRUE(
			    run_all({"ip link add d0 type veth peer name d1 netns " + box.path(),
			             "ip link set d0 up", "ip -6 addr add fe80::1/64 dev d0 nodad",
			             "ip -6 addr add fd00:9::1/64 dev d0 nodad"}));
			ASSERT_TRUE(box.enter());
			ASSERT_TRUE(
			    run_all({"ip link set d1 up", "ip -6 addr add fe80::2/64 dev d1 nodad",
			             "ip -6 addr add fd00:9::2/64 dev d1 nodad"}));
			ASSERT_TRUE(box.leave());
			// Each way: the box's addresses get their local routes in the
			// box's own time, as the server's do in its.
			ASSERT_TRUE(wait_deliverable({"fe80::1%d1"}, &box));
			ASSERT_TRUE(wait_deliverable({"fe80::2%d0", "fd00:9::2"}, nullptr, &box));
			ASSERT_TRUE(run_all(row.server));
			const uint16_t port = 1123;
			int service = bound_udp("::", port);
			ASSERT_GE(service, 0);
			if (!linger)
				EXPECT_EQ(serve_asked(service, port, {row.first}, {responder},
				                      nullptr, &box),
				          0)
				    << failures;
			else
				EXPECT_EQ(serve_asked(service, port, {row.first},
				                      {responder, "-t", "5"}, &row.later, &box),
				          0)
				    << failures;
			close(service);
		}
	}
}

} // namespace
