// SPDX-License-Identifier: ISC
// End-to-end tests of the sntp-responder binary, started as a super-server
// starts it: a bound loopback UDP socket as descriptor 0.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{

const std::string responder = RESPONDER_PATH;


// A fresh service socket with req waiting on it, sent by p.client.
bool open_with_request(udp_pair &p, int family, const Bytes &req)
{
	return udp_pair_open(p, family) &&
	       send(p.client, req.data(), req.size(), 0) == (ssize_t)req.size();
}

struct exchange {
	launch_result run;
	int reply_len = -1;
	Bytes reply = Bytes(2048);
	double before = 0, after = 0;
	bool consumed = false; // nothing was left waiting on the service socket
};

// Sends req to a fresh service socket, runs the responder on it, collects.
exchange serve(const Bytes &req, int family = AF_INET, std::vector<std::string> args = {},
               const char *log_socket = nullptr)
{
	exchange x;
	udp_pair p;
	EXPECT_TRUE(open_with_request(p, family, req)) << strerror(errno);
	args.insert(args.begin(), responder);
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = log_socket;
	x.before = sntp_now();
	x.run = launch(args, opt);
	x.after = sntp_now();
	// The child has exited: anything it sent is already queued.
	x.reply_len = recv_within(p.client, x.reply.data(), (int)x.reply.size(), 0);
	unsigned char left[8];
	x.consumed = recv(p.server, left, sizeof left, MSG_DONTWAIT) < 0;
	udp_pair_close(p);
	return x;
}

std::string family_name(int family)
{
	return family == AF_INET ? "IPv4" : "IPv6";
}

// The reply r to req follows every rule: byte 0 as given, the fixed fields,
// the originate copied, and (without -k) reference, receive and transmit one
// clock reading taken between before and after.
void expect_reply(const unsigned char *r, const Bytes &req, int reply_b0, double before,
                  double after, bool stamped = false)
{
	EXPECT_EQ(r[0], reply_b0);
	EXPECT_EQ(r[1], 0x01);                        // stratum 1
	EXPECT_EQ(r[2], req[2]);                      // poll echoed
	EXPECT_EQ(r[3], 0xFA);                        // precision -6
	EXPECT_EQ(Bytes(r + 4, r + 12), Bytes(8, 0)); // [4,12) delay, dispersion
	EXPECT_EQ(Bytes(r + 12, r + 16), (Bytes{'L', 'O', 'C', 'L'}));
	// [24,32) originate: the request's transmit, byte for byte
	EXPECT_EQ(Bytes(r + 24, r + 32), Bytes(req.begin() + 40, req.begin() + 48));
	// [16,24) reference and [32,40) receive: one reading; without -k the
	// transmit [40,48) is that reading too, with -k it is read later.
	EXPECT_EQ(Bytes(r + 16, r + 24), Bytes(r + 32, r + 40));
	if (!stamped) {
		EXPECT_EQ(Bytes(r + 32, r + 40), Bytes(r + 40, r + 48));
	}
	double t = unpack_ts(r + 40);
	EXPECT_LE(unpack_ts(r + 32), t);
	EXPECT_GE(t, before - 0x1p-20);
	EXPECT_LE(t, after + 0x1p-20);
}

// ---- the reply rules ----

TEST(Reply, RulesForEveryKindOfRequest)
{
	struct {
		unsigned char b0;
		int reply_b0; // -1: no reply
		const char *what;
	} cases[] = {
	    {0x23, 0x24, "v4 client -> v4 server"},
	    {0x1B, 0x1C, "v3 client -> v3 server"},
	    {0xE3, 0x24, "leap bits cleared"},
	    {0x63, 0x24, "leap 1 cleared"},
	    {0x0B, 0x0C, "v1 client"},
	    {0x03, 0x04, "v0 client"},
	    {0x3B, 0x3C, "v7 client"},
	    {0x21, 0x22, "symmetric active -> passive"},
	    {0x20, 0x22, "mode 0 -> passive"},
	    {0x25, 0x22, "broadcast -> passive"},
	    {0x26, 0x22, "control -> passive"},
	    {0x27, 0x22, "private -> passive"},
	    {0x22, -1, "symmetric passive is a reply: dropped"},
	    {0x24, -1, "server is a reply: dropped"},
	    {0xE4, -1, "server with leap bits: dropped"},
	    {0x1A, -1, "v3 passive: dropped"},
	};
	for (int family : {AF_INET, AF_INET6}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(family_name(family) + ": " + c.what);
			Bytes req = request(c.b0);
			exchange x = serve(req, family);
			ASSERT_FALSE(x.run.timed_out);
			EXPECT_EQ(x.run.status, 0);
			EXPECT_EQ(x.run.out, "");
			if (c.reply_b0 < 0) {
				EXPECT_EQ(x.reply_len, -1);
				continue;
			}
			ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
			expect_reply(x.reply.data(), req, c.reply_b0, x.before, x.after);
		}
	}
}

TEST(Reply, LongDatagramAnsweredFromItsHeader)
{
	for (size_t size : {49u, 68u, 120u, 1500u}) {
		SCOPED_TRACE(size);
		Bytes req = request(0x23, size);
		exchange x = serve(req);
		EXPECT_EQ(x.run.status, 0);
		ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
		EXPECT_EQ(x.reply[0], 0x24);
		EXPECT_EQ(Bytes(x.reply.begin() + 24, x.reply.begin() + 32),
		          Bytes(req.begin() + 40, req.begin() + 48));
	}
}

TEST(Reply, ShortDatagramsGetNothing)
{
	for (size_t size = 0; size < SNTP_HEADER_SIZE; size++) {
		SCOPED_TRACE(size);
		exchange x = serve(request(0x23, size));
		EXPECT_EQ(x.run.status, 0);
		EXPECT_EQ(x.run.out, "");
		EXPECT_EQ(x.reply_len, -1);
	}
}

TEST(Options, UnknownOptionComplainsAndStillAnswers)
{
	exchange x = serve(request(0x23), AF_INET, {"-x"});
	EXPECT_EQ(x.run.status, 0);
	// glibc: "invalid option -- 'x'"; musl: "unrecognized option: x".
	EXPECT_NE(x.run.out.find("option"), std::string::npos) << x.run.out;
	EXPECT_NE(x.run.out.find('x'), std::string::npos) << x.run.out;
	EXPECT_EQ(x.reply_len, SNTP_HEADER_SIZE);
}

TEST(Options, OperandsAreIgnored)
{
	Bytes req = request(0x23);
	exchange x = serve(req, AF_INET6, {"extra", "operands"});
	EXPECT_EQ(x.run.status, 0);
	ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
	expect_reply(x.reply.data(), req, 0x24, x.before, x.after);
}

// ---- -k: the kernel's arrival time as the receive timestamp ----


// Serves one request on an existing service socket, as a super-server does
// again and again on the same socket.
int serve_on(udp_pair &p, const std::vector<std::string> &args, unsigned char *reply,
             int pause_ms = 0)
{
	Bytes req = request(0x23);
	EXPECT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	if (pause_ms)
		sleep_ms(pause_ms);
	launch_options opt;
	opt.fd0 = p.server;
	launch_result r = launch(args, opt);
	EXPECT_EQ(r.status, 0);
	return recv_within(p.client, reply, SNTP_HEADER_SIZE, 0);
}

// Receives one datagram within timeout_ms, with the arrival time the socket
// stamped on it (0 when it carries none). Returns its length, or -1.
int recv_stamped(int fd, unsigned char *buf, int size, int timeout_ms, double &stamp)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, timeout_ms) <= 0)
		return -1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
	struct iovec iov = {buf, (size_t)size};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
	stamp = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
		struct timespec ts;
		struct timeval tv;
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
			memcpy(&ts, CMSG_DATA(c), sizeof ts);
			stamp = sntp_nstots(ts);
		} else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
			memcpy(&tv, CMSG_DATA(c), sizeof tv);
			stamp = sntp_tvtots(tv);
		}
	}
	return n < 0 ? -1 : (int)n;
}

// Once a socket stamps its datagrams, the kernel switches stamping on from a
// worker thread, which on a busy machine may run some milliseconds later;
// a datagram that arrives before then is stamped when it is read. Waits,
// with probes that the test reads itself, until datagrams on the service
// socket carry their arrival time. Bounded by tries.
bool await_kernel_stamps(udp_pair &p)
{
	const int tries = 100, hold_ms = 10;
	for (int i = 0; i < tries; i++) {
		unsigned char b[SNTP_HEADER_SIZE];
		if (send(p.client, "?", 1, 0) != 1)
			return false;
		sleep_ms(hold_ms);
		double stamp;
		if (recv_stamped(p.server, b, sizeof b, 1000, stamp) != 1)
			return false;
		if (stamp > 0 && sntp_now() - stamp > hold_ms / 2000.0)
			return true;
	}
	return false;
}

bool set_option(int fd, int option)
{
	int on = 1;
	return setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0;
}

// How the service socket stamps before the program first sees it: not at
// all (inetd, xinetd), or as systemd's Timestamping=us or =ns sets it up.
const struct {
	const char *what;
	int option; // 0: none
} socket_kinds[] = {
    {"socket that does not stamp", 0},
    {"socket with SO_TIMESTAMP", SO_TIMESTAMP},
    {"socket with SO_TIMESTAMPNS", SO_TIMESTAMPNS},
};

TEST(KernelStamp, ReceiveIsWhenTheDatagramArrived)
{
	const int pause_ms = 300; // between the datagram's arrival and the start
	for (const auto &kind : socket_kinds) {
#ifdef LAUNCH_EMULATED
		// qemu-user neither stamps a socket nor passes stamps on as the
		// kernel does: the inetd kind only, on the ioctl's path.
		if (kind.option)
			continue;
#endif
		for (bool stamp : {true, false}) {
			SCOPED_TRACE(std::string(kind.what) + (stamp ? ", -k" : ", no -k"));
			std::vector<std::string> args = {responder};
			if (stamp)
				args.push_back("-k");
			udp_pair p;
			ASSERT_TRUE(udp_pair_open(p, AF_INET6));
			if (kind.option) {
				ASSERT_TRUE(set_option(p.server, kind.option));
			}
			unsigned char r[SNTP_HEADER_SIZE];

			// On a socket that does not stamp, the first datagram has no
			// arrival time: its receive time is read when the program
			// asks, after the request came.
			if (!kind.option || !stamp) {
				double before = sntp_now();
				ASSERT_EQ(serve_on(p, args, r), SNTP_HEADER_SIZE);
				double after = sntp_now();
				EXPECT_GE(unpack_ts(r + 32), before - 0x1p-20);
				EXPECT_LE(unpack_ts(r + 32), unpack_ts(r + 40));
				EXPECT_LE(unpack_ts(r + 40), after + 0x1p-20);
			}
			// From here on the socket stamps (the program switched it on).
			// (qemu-user refuses SO_TIMESTAMPNS: there the socket never
			// stamps, and every start takes the ioctl's arrival time.)
#ifndef LAUNCH_EMULATED
			if (stamp) {
				ASSERT_TRUE(await_kernel_stamps(p));
			}
#endif
			double before = sntp_now();
			ASSERT_EQ(serve_on(p, args, r, pause_ms), SNTP_HEADER_SIZE);
			double rec = unpack_ts(r + 32), xmt = unpack_ts(r + 40);
			EXPECT_EQ(Bytes(r + 16, r + 24), Bytes(r + 32, r + 40)); // reference = receive
			if (stamp) {
				EXPECT_GE(rec, before - 0x1p-20);
				EXPECT_LT(rec, before + pause_ms / 2000.0);
				EXPECT_GE(xmt - rec, pause_ms / 1000.0 - 0x1p-19);
			} else {
				EXPECT_EQ(Bytes(r + 32, r + 40), Bytes(r + 40, r + 48));
				EXPECT_GE(rec - before, pause_ms / 1000.0 - 0x1p-19);
			}
			udp_pair_close(p);
		}
	}
}

// ---- descriptor 0 that is no UDP socket ----

TEST(Descriptor0, NotASocketFailsQuietly)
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
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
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

	struct {
		const char *what;
		int fd;
		int peer; // where a reply would show up, or -1
	} cases[] = {
	    {"listening TCP socket", listener, -1},
	    {"connected TCP socket with a request in it", tcp_server, tcp_client},
	    {"UNIX datagram socket with a request in it", unix_pair[0], unix_pair[1]},
	    {"UNIX datagram socket, request from a named sender", unix_service.first,
	     unix_client.first},
	    {"non-blocking UDP socket with nothing waiting", idle.server, idle.client},
	    {"UDP socket shut down for reading", shut.server, shut.client},
	    {"UDP socket shut down after a request came", shut_sent.server, shut_sent.client},
	};
	// Every way of serving reads descriptor 0 its own way: one receive, a
	// receive with control messages, a batch.
	const std::vector<std::vector<std::string>> modes = {{}, {"-k"}, {"-t", "0.2"}, {"-k", "-t", "0.2"}};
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
			EXPECT_EQ(r.status, 1);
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

bool set_loopback_up(bool up)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq ifr = {};
	strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
	bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	if (ok) {
		ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
		ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	}
	if (fd >= 0)
		close(fd);
	return ok;
}

// The request came in, then the route back went away: the send fails. One
// shot, that is the run's failure; with -t it is that request's alone.
TEST(SendFails, NoRouteBack)
{
	const struct {
		std::vector<std::string> args;
		int status;
	} runs[] = {{{responder}, 1}, {{responder, "-t", "0.2"}, 0}, {{responder, "-k", "-t", "0.2"}, 0}};
	for (const auto &run : runs) {
		for (int family : {AF_INET, AF_INET6}) {
			SCOPED_TRACE(family_name(family) + " " + std::to_string(run.args.size()));
			// In a private network namespace, so the loopback can be taken down.
			pid_t pid = fork();
			if (pid == 0) {
				if (unshare(CLONE_NEWNET) < 0)
					_exit(77);
				udp_pair p;
				Bytes req = request(0x23);
				if (!set_loopback_up(true) || !udp_pair_open(p, family) ||
				    send(p.client, req.data(), req.size(), 0) != (ssize_t)req.size())
					_exit(2);
				// IPv4 keeps its loopback routes on a down device; without
				// the address there is no route.
				if (!set_loopback_up(false) ||
				    system("ip addr flush dev lo >/dev/null 2>&1") != 0)
					_exit(3);
				launch_options opt;
				opt.fd0 = p.server;
				launch_result r = launch(run.args, opt);
				_exit(r.status == run.status && r.out.empty() ? 0 : 10 + r.status);
			}
			int status;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			ASSERT_TRUE(WIFEXITED(status));
			if (WEXITSTATUS(status) == 77)
				GTEST_SKIP() << "no private network namespace here";
			EXPECT_EQ(WEXITSTATUS(status), 0)
			    << "responder status + 10, or setup failure 2 or 3";
		}
	}
}

// With -t, replies to a client that cannot be reached are dropped one by
// one; the other clients in the same batch are still answered. In a private
// network namespace: the unreachable client sends from an extra address on
// lo, which is removed before the program runs.
TEST(SendFails, OneUnreachableClientCostsOnlyItsOwnReplies)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) < 0)
			_exit(77);
		if (!set_loopback_up(true) ||
		    system("ip -6 addr add fd00::5/128 dev lo nodad >/dev/null 2>&1") != 0)
			_exit(2);
		auto bound = [](const struct in6_addr &addr, uint16_t port) {
			int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			struct sockaddr_in6 sin6 = {};
			sin6.sin6_family = AF_INET6;
			sin6.sin6_addr = addr;
			sin6.sin6_port = htons(port);
			if (fd < 0 || bind(fd, (struct sockaddr *)&sin6, sizeof sin6) < 0)
				_exit(3);
			return fd;
		};
		struct in6_addr gone;
		inet_pton(AF_INET6, "fd00::5", &gone);
		const uint16_t port = 1123;
		int service = bound(in6addr_any, port);
		int near = bound(in6addr_loopback, 0), far = bound(gone, 0);
		struct sockaddr_in6 to = {};
		to.sin6_family = AF_INET6;
		to.sin6_addr = in6addr_loopback;
		to.sin6_port = htons(port);
		// near first (answered on its own), then far and near in one batch.
		int order[] = {near, far, near, far, near};
		for (uint32_t i = 0; i < 5; i++) {
			Bytes req = numbered_request(0x23, i);
			if (sendto(order[i], req.data(), req.size(), 0, (struct sockaddr *)&to,
			           sizeof to) != (ssize_t)req.size())
				_exit(4);
		}
		if (system("ip -6 addr del fd00::5/128 dev lo >/dev/null 2>&1") != 0)
			_exit(5);
		launch_options opt;
		opt.fd0 = service;
		launch_result r = launch({responder, "-t", "0.2"}, opt);
		if (r.status != 0 || !r.out.empty())
			_exit(10 + r.status);
		// near's three replies, numbered 0, 2 and 4, in order.
		for (uint32_t want : {0u, 2u, 4u}) {
			unsigned char reply[SNTP_HEADER_SIZE];
			if (recv_within(near, reply, sizeof reply, 0) != SNTP_HEADER_SIZE ||
			    unpack_ul(reply + SNTP_OFF_ORIGINATE + 4) != want)
				_exit(6);
		}
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "6: a reply to the reachable client is missing; "
	                                     "10 + the responder's status; else setup";
}

// ---- many addresses: each reply from the address the client asked ----

bool wait_deliverable(const std::vector<const char *> &to);

// Runs body in a child in a private network namespace with lo up, after
// the set-up commands, once a datagram sent to each address of ready
// arrives; returns its exit status, 77 where there is no such namespace, 2
// when the set-up failed.
int in_private_net(const std::vector<std::string> &setup, const std::vector<const char *> &ready,
                   const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) < 0)
			_exit(77);
		if (!set_loopback_up(true))
			_exit(2);
		for (const std::string &cmd : setup)
			if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
				fprintf(stderr, "set-up failed: %s\n", cmd.c_str());
				_exit(2);
			}
		if (!wait_deliverable(ready)) {
			fprintf(stderr, "set-up failed: an address never became reachable\n");
			_exit(2);
		}
		_exit(body());
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return 3;
	return WEXITSTATUS(status);
}

struct address {
	struct sockaddr_storage ss = {};
	socklen_t len = 0;
};

// ADDRESS, or ADDRESS%DEVICE for a link-local one, with port.
address parse(const char *text, uint16_t port)
{
	address a;
	std::string t = text, dev;
	size_t pct = t.find('%');
	if (pct != std::string::npos) {
		dev = t.substr(pct + 1);
		t = t.substr(0, pct);
	}
	auto *sin = (struct sockaddr_in *)&a.ss;
	auto *sin6 = (struct sockaddr_in6 *)&a.ss;
	if (inet_pton(AF_INET, t.c_str(), &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
		sin->sin_port = htons(port);
		a.len = sizeof *sin;
	} else if (inet_pton(AF_INET6, t.c_str(), &sin6->sin6_addr) == 1) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons(port);
		sin6->sin6_scope_id = dev.empty() ? 0 : if_nametoindex(dev.c_str());
		a.len = sizeof *sin6;
	}
	return a;
}

// The address part of ss as text, without port or scope.
std::string host_of(const struct sockaddr_storage &ss)
{
	char text[INET6_ADDRSTRLEN] = "?";
	if (ss.ss_family == AF_INET)
		inet_ntop(AF_INET, &((const struct sockaddr_in *)&ss)->sin_addr, text, sizeof text);
	else if (ss.ss_family == AF_INET6)
		inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)&ss)->sin6_addr, text, sizeof text);
	return text;
}

int bound_udp(const char *addr, uint16_t port, bool broadcast = false)
{
	address a = parse(addr, port);
	int fd = socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int on = 1;
	if (fd < 0 || (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) ||
	    bind(fd, (struct sockaddr *)&a.ss, a.len) < 0)
		return -1;
	return fd;
}

// A new IPv6 address gets its local route from the kernel's address work,
// after "ip addr add" returns (on a link, once the link has come up): a
// datagram sent to it before then is dropped. Waits, for at most about two
// seconds each, until a probe sent to each address of to (on a port of its
// own, not the service's) arrives.
bool wait_deliverable(const std::vector<const char *> &to)
{
	for (const char *addr : to) {
		address dst = parse(addr, 0);
		int rx = bound_udp(dst.ss.ss_family == AF_INET ? "0.0.0.0" : "::", 0);
		int tx = socket(dst.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_storage got = {};
		socklen_t len = sizeof got;
		bool arrived = false;
		if (rx >= 0 && tx >= 0 && getsockname(rx, (struct sockaddr *)&got, &len) == 0) {
			((struct sockaddr_in *)&dst.ss)->sin_port = ((struct sockaddr_in *)&got)->sin_port;
			for (int i = 0; i < 100 && !arrived; i++) {
				unsigned char probe = 'p';
				if (sendto(tx, &probe, 1, 0, (struct sockaddr *)&dst.ss, dst.len) == 1)
					arrived = recv_within(rx, &probe, 1, 20) == 1;
				else
					sleep_ms(20);
			}
		}
		if (rx >= 0)
			close(rx);
		if (tx >= 0)
			close(tx);
		if (!arrived)
			return false;
	}
	return true;
}

// One request to a wildcard service socket: the client's address, where it
// sends, and where the reply must come from.
struct asked {
	const char *client, *to, *from;
};

// Sends each request of asked (numbered by its index) to the service on
// port, runs the program with args on service, and checks that request i's
// reply came to its client from asked[i].from. later, if given, is sent
// once the first reply is in, while the program runs: a datagram that came
// after the program asked for destinations. Returns 0, or a code naming the
// failure (printed by the caller).
int serve_asked(int service, uint16_t port, const std::vector<asked> &ask,
                const std::vector<std::string> &args, const asked *later = nullptr)
{
	std::vector<int> clients;
	std::vector<asked> all = ask;
	if (later)
		all.push_back(*later);
	for (const asked &a : all) {
		int fd = bound_udp(a.client, 0, true);
		if (fd < 0)
			return 4;
		clients.push_back(fd);
	}
	auto send_to = [&](size_t i) {
		Bytes req = numbered_request(0x23, (uint32_t)i);
		address to = parse(all[i].to, port);
		return sendto(clients[i], req.data(), req.size(), 0, (struct sockaddr *)&to.ss,
		              to.len) == (ssize_t)req.size();
	};
	for (size_t i = 0; i < ask.size(); i++)
		if (!send_to(i))
			return 5;
	launch_options opt;
	opt.fd0 = service;
	launch_child child = launch_start(args, opt);
	int failure = 0;
	for (size_t i = 0; i < all.size() && !failure; i++) {
		if (later && i == ask.size() && !send_to(i))
			failure = 5;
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
		} else if (host_of(from) != all[i].from) {
			fprintf(stderr, "request %zu to %s: reply from %s, want %s\n", i, all[i].to,
			        host_of(from).c_str(), all[i].from);
			failure = 7;
		}
	}
	// A lingering run is ended as a service stop ends it; a one-shot one
	// ends by itself.
	if (std::find(args.begin(), args.end(), "-t") != args.end())
		kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	for (int fd : clients)
		close(fd);
	if (!failure && r.status != 0)
		failure = 10 + r.status;
	return failure;
}

const std::vector<std::string> second_addresses = {
    "ip -6 addr add fd00::1/128 dev lo nodad", "ip -6 addr add fd00::2/128 dev lo nodad"};

TEST(Multihomed, ReplyComesFromTheAddressAsked)
{
	const struct {
		const char *what;
		const char *service; // the wildcard it is bound to
		std::vector<asked> ask;
	} rows[] = {
	    {"IPv4 socket", "0.0.0.0",
	     {{"127.0.0.1", "127.0.0.2", "127.0.0.2"},
	      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
	      {"127.0.0.1", "127.0.0.3", "127.0.0.3"},
	      {"127.0.0.1", "127.0.0.2", "127.0.0.2"}}},
	    {"dual-stack IPv6 socket", "::",
	     {{"::1", "fd00::2", "fd00::2"},
	      {"::1", "fd00::1", "fd00::1"},
	      {"127.0.0.1", "127.0.0.2", "127.0.0.2"},
	      {"fd00::1", "::1", "::1"},
	      {"::1", "fd00::2", "fd00::2"}}},
	};
	// One-shot answers the first request of each row; -t the whole row,
	// the first alone and the rest as one batch, interleaved destinations.
	const std::vector<std::vector<std::string>> modes = {
	    {responder}, {responder, "-k"}, {responder, "-t", "5"}, {responder, "-k", "-t", "5"}};
	for (const auto &row : rows) {
		for (const auto &mode : modes) {
			SCOPED_TRACE(std::string(row.what) + (mode.size() > 2 ? " -t" : " one-shot") +
			             (mode.size() > 1 && mode[1] == "-k" ? " -k" : ""));
			int code = in_private_net(second_addresses, {"fd00::1", "fd00::2"}, [&] {
				const uint16_t port = 1123;
				int service = bound_udp(row.service, port);
				if (service < 0)
					return 3;
				std::vector<asked> ask = row.ask;
				if (mode.size() <= 2)
					ask.resize(1);
				return serve_asked(service, port, ask, mode);
			});
			if (code == 77)
				GTEST_SKIP() << "no private network namespace here";
			EXPECT_EQ(code, 0) << "2: set-up; 6: a reply missing; 7: from the wrong address";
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
	const struct {
		const char *what;
		const char *service;
		asked first, later;
	} rows[] = {
	    // Never from the broadcast address: from the box's own on that link.
	    {"subnet broadcast", "0.0.0.0", {"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	     {"10.9.0.1", "10.9.0.255", "10.9.0.1"}},
	    {"subnet broadcast, dual-stack socket", "::", {"10.9.0.1", "10.9.0.255", "10.9.0.1"},
	     {"10.9.0.1", "10.9.0.255", "10.9.0.1"}},
	    {"link-local", "::", {"fe80::1%d0", "fe80::1%d0", "fe80::1"},
	     {"fe80::1%d0", "fe80::1%d0", "fe80::1"}},
	};
	for (const auto &row : rows) {
#if defined(LAUNCH_EMULATED) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		// qemu-user hands a big-endian guest's IPV6_PKTINFO to the
		// little-endian host unswapped: a link-local reply names no link.
		if (strchr(row.first.to, '%'))
			continue;
#endif
		for (bool linger : {false, true}) {
			SCOPED_TRACE(std::string(row.what) + (linger ? " -t" : " one-shot"));
			int code = in_private_net(link, {"fe80::1%d0"}, [&] {
				const uint16_t port = 1123;
				int service = bound_udp(row.service, port);
				if (service < 0)
					return 3;
				if (!linger)
					return serve_asked(service, port, {row.first}, {responder});
				return serve_asked(service, port, {row.first}, {responder, "-t", "5"},
				                   &row.later);
			});
			if (code == 77)
				GTEST_SKIP() << "no private network namespace here";
			EXPECT_EQ(code, 0) << "2: set-up; 6: a reply missing; 7: from the wrong address";
		}
	}
}

// ---- the debug trace, caught at the logger's socket ----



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

// Starved of descriptors, address space or stack, the program still answers:
// it needs no descriptor of its own to serve, and the trace it cannot send is
// only lost. It never dies of a signal.
TEST(ResourceLimits, AnswerOrFailCleanly)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "the limits would bind the emulator, not the program";
#endif
	log_catcher log; // -d runs log here, so the trace is tried for real
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct {
		const char *what;
		int resource;
		rlim_t value;
		bool answered; // else: status 1, no reply
	} cases[] = {
	    // Below about 12 KiB even an empty program dies: the kernel puts the
	    // first frame up to 8 KiB down the stack at random.
	    {"32 KiB of stack", RLIMIT_STACK, 32 * 1024, true},
	    {"64 KiB of stack", RLIMIT_STACK, 64 * 1024, true},
#ifndef __SANITIZE_ADDRESS__
	    // The sanitizer build is linked dynamically: its loader needs a
	    // descriptor of its own, and its runtime reserves terabytes.
	    {"3 descriptors: no room for the log socket", RLIMIT_NOFILE, 3, true},
	    {"no descriptor beyond the open ones", RLIMIT_NOFILE, 0, true},
	    {"4 MiB of address space", RLIMIT_AS, 4 * 1024 * 1024, true},
	    {"2 MiB of address space", RLIMIT_AS, 2 * 1024 * 1024, true},
#endif
	};
	for (const auto &c : cases) {
		for (const char *opts : {"-k", "-d"}) {
			SCOPED_TRACE(std::string(c.what) + " " + opts);
			udp_pair p;
			Bytes req = request(0x23);
			ASSERT_TRUE(open_with_request(p, AF_INET, req));
			launch_options opt;
			opt.fd0 = p.server;
			opt.rlimit_resource = c.resource;
			opt.rlimit_value = c.value;
			if (strcmp(opts, "-d") == 0)
				opt.log_socket = log.path.c_str();
			double before = sntp_now();
			launch_result r = launch({responder, opts}, opt);
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			unsigned char reply[64];
			int n = recv_within(p.client, reply, sizeof reply, 0);
			udp_pair_close(p);
			EXPECT_FALSE(r.timed_out);
			EXPECT_EQ(r.out, "");
			if (c.answered) {
				EXPECT_EQ(r.status, 0);
				ASSERT_EQ(n, SNTP_HEADER_SIZE);
				expect_reply(reply, req, 0x24, before, sntp_now(), !strcmp(opts, "-k"));
			} else {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(n, -1);
			}
		}
	}
}

// ---- -t: one run answers every datagram until the socket has been idle ----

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
		EXPECT_EQ(Bytes(reply + 24, reply + 32), Bytes(reqs[i].begin() + 40, reqs[i].end()));
		double rec = unpack_ts(reply + 32), xmt = unpack_ts(reply + 40);
		EXPECT_GE(rec, sent[i] - 0x1p-20);
		EXPECT_LT(rec, sent[i] + gap_ms / 2000.0);
		EXPECT_GE(xmt - rec, pause_ms / 1000.0);
	}
	udp_pair_close(p);
}

TEST(Options, BadValueIsAConfigurationError)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct bad {
		std::vector<std::string> args;
		const char *says; // in the line, with the option it is about
	};
	const char *value = "bad value";
	const std::vector<bad> cases = {
	    {{"-t", "abc"}, value},  {{"-t", "-1"}, value},    {{"-t", "0"}, value},
	    {{"-t", "0.0"}, value},  {{"-t", "99999"}, value}, {{"-t", ""}, value},
	    {{"-t", "3600.5"}, value}, {{"-t", "1e3"}, value}, {{"-t", "0x10"}, value},
	    {{"-t", " 5"}, value},   {{"-t", "5s"}, value},    {{"-t", "."}, value},
	    {{"-t", "inf"}, value},  {{"-k", "-t"}, value}, // no value at all
	    // The launcher's text must not break the line it is quoted in.
	    {{"-t", "5\n<9>forged: line"}, value}, {{"-t", "\x1b[2J5"}, value},
	    {{"-t", "5\r"}, value}, {{"-t", "\x7f"}, value},
	    // -r: replies a second, and only where a run lingers to count them.
	    {{"-t", "1", "-r", "0"}, value},     {{"-t", "1", "-r", "-1"}, value},
	    {{"-t", "1", "-r", "abc"}, value},   {{"-t", "1", "-r", ""}, value},
	    {{"-t", "1", "-r", "1e3"}, value},   {{"-t", "1", "-r", "10000.5"}, value},
	    {{"-t", "1", "-r"}, value},          {{"-r", "1"}, "-r needs -t"},
	    {{"-r", "1", "-k", "-d"}, "-r needs -t"},
	};
	auto has_control = [](const std::string &text) {
		for (char ch : text)
			if ((unsigned char)ch < 0x20 || ch == 0x7F)
				return true;
		return false;
	};
	for (const bad &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		// The option the line is about: the last one given.
		std::string option = c.args.size() > 2 || c.args[0] == "-r" ? "-r" : "-t";
		exchange x = serve(request(0x23), AF_INET, c.args, log.path.c_str());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 2);
		EXPECT_EQ(x.reply_len, -1);
		EXPECT_TRUE(x.consumed);
		size_t at = x.run.out.find(c.says);
		ASSERT_NE(at, std::string::npos) << x.run.out;
		// Standard error: the program's line (after getopt's own, where it
		// complains), ended by its newline and by nothing else.
		std::string line = x.run.out.substr(at);
		EXPECT_EQ(line.back(), '\n');
		EXPECT_FALSE(has_control(line.substr(0, line.size() - 1))) << x.run.out;
		EXPECT_NE(line.find(option), std::string::npos) << line;
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].compare(0, 4, "<11>"), 0) << got[0]; // LOG_USER | LOG_ERR
		EXPECT_NE(got[0].find(option), std::string::npos) << got[0];
		EXPECT_FALSE(has_control(got[0])) << got[0];
	}
}

// The run lasts the window given, to its last digit: from the last reply,
// the value itself and not much more.
TEST(Linger, WindowIsTheValueGiven)
{
	for (const char *value : {"0.05", "0.25", "0.125"}) {
		SCOPED_TRACE(value);
		double window = atof(value);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		launch_options opt;
		opt.fd0 = p.server;
		launch_child child = launch_start({responder, "-t", value}, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[SNTP_HEADER_SIZE];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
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
	Bytes req = request(0x23);
	ASSERT_TRUE(open_with_request(p, AF_INET6, req));
	launch_options opt;
	opt.fd0 = p.server;
	launch_child child = launch_start({responder, "-t", "3600"}, opt);
	ASSERT_GT(child.pid, 0);
	unsigned char reply[SNTP_HEADER_SIZE];
	EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
	double before = sntp_now();
	kill(child.pid, SIGTERM);
	launch_result r = launch_finish(child, opt);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0);
	EXPECT_LT(sntp_now() - before, 1.0);
	udp_pair_close(p);
}

// ---- the program's own sandbox ----

// The kernel's view of a lingering run, whatever its options: no new
// privileges, and a filter of its own (mode 2).
TEST(Sandbox, EveryRunIsFiltered)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const std::vector<std::vector<std::string>> modes = {
	    {"-t", "5"}, {"-k", "-t", "5"}, {"-s", "-t", "5"}, {"-d", "-t", "5"},
	    {"-d", "-k", "-s", "-t", "5", "-r", "4"}};
	for (const auto &args : modes) {
		std::string shown;
		for (const std::string &a : args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		std::vector<std::string> argv = args;
		argv.insert(argv.begin(), responder);
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		launch_child child = launch_start(argv, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[SNTP_HEADER_SIZE];
		bool answered = recv_within(p.client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE;
		std::string status;
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/status", child.pid);
		if (FILE *f = fopen(path, "r")) {
			char line[256];
			while (fgets(line, sizeof line, f))
				if (!strncmp(line, "NoNewPrivs:", 11) || !strncmp(line, "Seccomp:", 8))
					status += line;
			fclose(f);
		}
		kill(child.pid, SIGTERM);
		launch_result r = launch_finish(child, opt);
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_TRUE(answered);
		EXPECT_EQ(r.status, 0);
		log.warnings.clear();
		std::vector<std::string> messages = log.messages();
#ifdef LAUNCH_EMULATED
		// The emulator has no filters: the run serves, and says so once.
		EXPECT_EQ(status, "NoNewPrivs:\t1\nSeccomp:\t0\n");
		ASSERT_EQ(log.warnings.size(), 1u);
		EXPECT_EQ(log.warnings[0].compare(0, 4, "<12>"), 0) << log.warnings[0];
#else
		EXPECT_EQ(status, "NoNewPrivs:\t1\nSeccomp:\t2\n");
		// And it did not say that it serves without one.
		for (const std::string &m : messages)
			EXPECT_EQ(m.find("system-call filter"), std::string::npos) << m;
#endif
		udp_pair_close(p);
	}
}

TEST(Sandbox, ForbiddenCallKills)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "an emulator has no system-call filters";
#endif
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{}, std::vector<std::string>{"-k", "-t", "1"}}) {
		setenv("LD_PRELOAD", FORBIDDEN_CALL_PATH, 1);
		setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
		std::vector<std::string> argv = args;
		argv.insert(argv.begin(), RESPONDER_DYNAMIC_PATH);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		launch_options opt;
		opt.fd0 = p.server;
		launch_result r = launch(argv, opt);
		unsetenv("LD_PRELOAD");
		unsetenv("ASAN_OPTIONS");
		EXPECT_EQ(r.status, 128 + SIGSYS);
		unsigned char reply[SNTP_HEADER_SIZE];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 0), -1);
		udp_pair_close(p);
	}
}

// ---- -s: the kernel's clock state in the reply ----

// Sets the environment the preloaded fake answers adjtimex from, for the
// children started while it lives.
struct fake_kernel_clock {
	fake_kernel_clock(const char *status, const char *maxerror, bool fail)
	{
		setenv("LD_PRELOAD", FAKE_ADJTIMEX_PATH, 1);
		// The sanitizer build wants its runtime first; the fake is tiny.
		setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
		setenv("FAKE_TIMEX_STATUS", status, 1);
		setenv("FAKE_TIMEX_MAXERROR", maxerror, 1);
		setenv("FAKE_TIMEX_FAIL", fail ? "1" : "0", 1);
	}
	~fake_kernel_clock()
	{
		for (const char *v : {"LD_PRELOAD", "ASAN_OPTIONS", "FAKE_TIMEX_STATUS",
		                      "FAKE_TIMEX_MAXERROR", "FAKE_TIMEX_FAIL"})
			unsetenv(v);
	}
};

TEST(ClockState, ReplyTellsWhatTheKernelSays)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		const char *what;
		const char *status, *maxerror;
		bool fail;
		unsigned char b0, stratum;
		Bytes dispersion; // [8,12) with -s
		const char *state;
	} rows[] = {
	    {"synchronised", "0x1", "1500", false, 0x24, 1, {0, 0, 0, 0x62}, "synchronised"},
	    {"maximum error just under 16 s", "0x1", "15999999", false, 0x24, 1,
	     {0, 0x0F, 0xFF, 0xFF}, "synchronised"},
	    {"maximum error 16 s", "0x1", "16000000", false, 0xE4, 16, {0, 0, 0, 0},
	     "unsynchronised"},
	    {"STA_UNSYNC with a small maximum error", "0x41", "2000", false, 0x24, 1,
	     {0, 0, 0, 0x83}, "synchronised"},
	    {"leap second insertion armed", "0x11", "1000", false, 0x64, 1, {0, 0, 0, 0x41},
	     "synchronised"},
	    {"leap second deletion armed", "0x21", "1000", false, 0xA4, 1, {0, 0, 0, 0x41},
	     "synchronised"},
	    {"the call fails", "0", "0", true, 0xE4, 16, {0, 0, 0, 0}, "unsynchronised"},
	};
	for (const auto &row : rows) {
		fake_kernel_clock fake(row.status, row.maxerror, row.fail);
		for (bool with_s : {true, false}) {
			SCOPED_TRACE(std::string(row.what) + (with_s ? ", -s" : ", no -s"));
			udp_pair p;
			Bytes req = request(0x23);
			ASSERT_TRUE(open_with_request(p, AF_INET, req));
			launch_options opt;
			opt.fd0 = p.server;
			opt.log_socket = log.path.c_str();
			std::vector<std::string> args = {RESPONDER_DYNAMIC_PATH, "-d", "-k"};
			if (with_s)
				args.push_back("-s");
			launch_result r = launch(args, opt);
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out, "");
			unsigned char reply[SNTP_HEADER_SIZE];
			ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
			udp_pair_close(p);
			EXPECT_EQ(reply[0], with_s ? row.b0 : 0x24);
			EXPECT_EQ(reply[1], with_s ? row.stratum : 1);
			EXPECT_EQ(Bytes(reply + 8, reply + 12), with_s ? row.dispersion : Bytes(4, 0));
			// The rest is the reply as usual.
			EXPECT_EQ(reply[3], 0xFA);
			EXPECT_EQ(Bytes(reply + 12, reply + 16), (Bytes{'L', 'O', 'C', 'L'}));
			EXPECT_EQ(Bytes(reply + 24, reply + 32), Bytes(req.begin() + 40, req.end()));

			// The trace: the request's 13 lines, and with -s one more.
			struct sntp s;
			sntp_unpack(s, req.data());
			std::string dump = sntp_inspect(s);
			std::vector<std::string> got = log.messages();
			ASSERT_EQ(got.size(), 1u);
			std::string text = debug_text(got[0]);
			if (!with_s) {
				EXPECT_EQ(text, dump);
				continue;
			}
			ASSERT_EQ(text.compare(0, dump.size(), dump), 0) << text;
			std::string line = text.substr(dump.size());
			EXPECT_EQ(line.rfind(std::string("clock: ") + row.state + " (", 0), 0u) << line;
			EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
		}
	}
}

} // namespace
