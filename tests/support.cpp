// SPDX-License-Identifier: ISC
// The end-to-end tests' shared pieces that check or wait (support.h says
// what each does).
#include "support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// Supports tests that run the responder as a child process on a socket inherited as its descriptor
// 0, and that judge its reply from the client end. A typical run opens a socket pair, queues a
// request, launches the program between two clock readings and passes the reply to expect_reply.
// The timestamp helpers find out whether receive stamps mark arrival or reading. Network
// namespaces are a per-thread state here, so each helper that enters a box also has to bring the
// thread home.
const std::string responder = RESPONDER_PATH;

bool loopback_usable(std::string &why)
{
	for (int family : {AF_INET, AF_INET6}) {
		udp_pair p;
		unsigned char probe = 0x23, got = 0;
		bool through = udp_pair_open(p, family) && send(p.client, &probe, 1, 0) == 1 &&
		               recv_within(p.server, &got, 1, 1000) == 1 && got == probe;
		// Closed before the result is judged, so the failing return leaves no sockets behind.
		udp_pair_close(p);
		if (!through) {
			why = "no " + family_name(family) + " loopback here (lo down?)";
			return false;
		}
	}
	return true;
}

namespace
{
// Asked once per test program, before its first case. A skip here skips
// every case, but GoogleTest 1.12 reports them as passed: the line that
// ctest takes for a skip is printed too.
struct loopback_check : ::testing::Environment {
	void SetUp() override
	{
		std::string why;
		if (loopback_usable(why))
			return;
		printf("[  SKIPPED ] %s\n", why.c_str());
		GTEST_SKIP() << why;
	}
};
// Registered while statics are initialised, so it is in place before the tests run. GoogleTest
// owns the object and deletes it.
const ::testing::Environment *const loopback_env =
    ::testing::AddGlobalTestEnvironment(new loopback_check);
} // namespace

bool open_with_request(udp_pair &p, int family, const Bytes &req)
{
	return udp_pair_open(p, family) &&
	       send(p.client, req.data(), req.size(), 0) == (ssize_t)req.size();
}

// Getting the first reply shows that the child is up and serving before the test goes on. The
// child may still be running on return, and the pair stays open for the caller to use and close. A
// missing or wrongly sized reply is recorded as a failure, but the child is still handed back.
launch_child start_answered(udp_pair &p, int family, const char *window, launch_options &opt)
{
	launch_child child;
	if (!open_with_request(p, family, request(0x23))) {
		ADD_FAILURE() << "no service socket with a request: " << strerror(errno);
		return child;
	}
	opt.fd0 = p.server;
	child = launch_start({responder, "-t", window}, opt);
	if (child.pid <= 0)
		return child;
	// Room for more than a reply: a longer one shows.
	unsigned char reply[64];
	EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 2000), SNTP_HEADER_SIZE);
	return child;
}

exchange serve(const Bytes &req, int family, std::vector<std::string> args, const char *log_socket,
               const std::string &program)
{
	exchange x;
	udp_pair p;
	EXPECT_TRUE(open_with_request(p, family, req)) << strerror(errno);
	args.insert(args.begin(), program);
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = log_socket;
	// These two readings bracket the child's whole life, which gives the bounds that expect_reply
	// puts on the transmit time.
	x.before = sntp_now();
	x.run = launch(args, opt);
	x.after = sntp_now();
	// The child has exited: anything it sent is already queued.
	x.reply_len = recv_within(p.client, x.reply.data(), (int)x.reply.size(), 0);
	unsigned char left[8];
	// A non-blocking read that fails means the request has left the queue; a datagram still
	// waiting makes this false.
	x.consumed = recv(p.server, left, sizeof left, MSG_DONTWAIT) < 0;
	udp_pair_close(p);
	return x;
}

std::string family_name(int family)
{
	return family == AF_INET ? "IPv4" : "IPv6";
}

void expect_reply(const unsigned char *r, const Bytes &req, int reply_b0, double before,
                  double after, bool stamped)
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
	// The slack of 2^-20 s is two steps of a double in the present era half (2^-21 s each), so
	// rounding on the wire cannot fail the bounds.
	EXPECT_GE(t, before - 0x1p-20);
	EXPECT_LE(t, after + 0x1p-20);
}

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
	// Non-blocking although poll reported data: Linux may still drop a datagram with a bad
	// checksum at this point, and a plain read would then hang.
	ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
	stamp = 0;
	// On failure the control buffer was never filled, hence the test of n before walking it. With
	// no timestamp message the stamp stays 0.
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
		struct timespec ts;
		struct timeval tv;
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
			// Copied out, since CMSG_DATA is not guaranteed to be aligned for the type.
			memcpy(&ts, CMSG_DATA(c), sizeof ts);
			stamp = sntp_nstots(ts);
		} else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
			memcpy(&tv, CMSG_DATA(c), sizeof tv);
			stamp = sntp_tvtots(tv);
		}
	}
	return n < 0 ? -1 : (int)n;
}

// Each datagram lies queued for at least 10 ms before it is read. A stamp taken on arrival is then
// at least that old, while one made at reading is almost new; the line is drawn at half the hold,
// 10 / 2000.0 = 0.005 s. Gives up after 100 tries, or at once if a send or read fails.
bool await_arrivals(udp_pair &p, int (*read)(int fd, unsigned char *buf, int size, double &stamp))
{
	const int tries = 100, hold_ms = 10;
	for (int i = 0; i < tries; i++) {
		unsigned char b[SNTP_HEADER_SIZE];
		if (send(p.client, "?", 1, 0) != 1)
			return false;
		sleep_ms(hold_ms);
		double stamp = 0;
		if (read(p.server, b, sizeof b, stamp) != 1)
			return false;
		if (stamp > 0 && sntp_now() - stamp > hold_ms / 2000.0)
			return true;
	}
	return false;
}

bool await_kernel_stamps(udp_pair &p)
{
	return await_arrivals(p, [](int fd, unsigned char *buf, int size, double &stamp) {
		return recv_stamped(fd, buf, size, 1000, stamp);
	});
}

bool set_option(int fd, int option)
{
	int on = 1;
	return setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool can_catch_log(const std::string &path)
{
	launch_options opt;
	opt.log_socket = path.c_str();
	// Only whether the launch got its namespace counts; the program's exit status is ignored.
	return !launch({responder, "-V"}, opt).no_namespace;
}

// Changes this process's own environment. The loader reads LD_PRELOAD at exec, so the running test
// program is unaffected.
fake_kernel_clock::fake_kernel_clock(const char *status, const char *maxerror, bool fail)
{
	setenv("LD_PRELOAD", FAKE_ADJTIMEX_PATH, 1);
	// The sanitizer build wants its runtime first; the fake is tiny.
	setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
	setenv("FAKE_TIMEX_STATUS", status, 1);
	setenv("FAKE_TIMEX_MAXERROR", maxerror, 1);
	setenv("FAKE_TIMEX_FAIL", fail ? "1" : "0", 1);
}

fake_kernel_clock::~fake_kernel_clock()
{
	// Variables are removed, not restored to earlier values, so two of these objects must not
	// overlap. The last two names are not set by the constructor and are cleared in case a test
	// set them.
	for (const char *v :
	     {"LD_PRELOAD", "ASAN_OPTIONS", "FAKE_TIMEX_STATUS", "FAKE_TIMEX_MAXERROR",
	      "FAKE_TIMEX_FAIL", "FAKE_TIMEX_SPIN_US", "FAKE_TIMEX_SYNCED_CALLS"})
		unsetenv(v);
}

bool set_loopback_up(bool up)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq ifr = {};
	strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
	// The flags are read first because SIOCSIFFLAGS writes the whole set and only IFF_UP should
	// change.
	bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	if (ok) {
		ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
		ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	}
	if (fd >= 0)
		close(fd);
	return ok;
}

bool run_all(const std::vector<std::string> &commands)
{
	for (const std::string &cmd : commands)
		if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
			fprintf(stderr, "set-up failed: %s\n", cmd.c_str());
			return false;
		}
	return true;
}

// The thread's own namespace, not the process's: a test may have moved
// this thread alone.
private_net::private_net(const std::vector<std::string> &setup)
{
	// Must be opened before unshare: afterwards the same path leads to the new namespace and the
	// way back would be lost.
	home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	made = home >= 0 && unshare(CLONE_NEWNET) == 0;
	if (made)
		ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	// A new namespace starts with lo down. The set-up commands run inside the box, as children
	// inherit the calling thread's namespace, and the thread stays there after construction.
	ok = made && ns >= 0 && set_loopback_up(true) && run_all(setup);
}

private_net::~private_net()
{
	// Depends on made, not ok, so the thread also goes home when a later set-up step failed.
	if (made)
		leave();
	for (int fd : {home, ns})
		if (fd >= 0)
			close(fd);
}

bool private_net::enter() const
{
	return ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
}

bool private_net::leave() const
{
	return home >= 0 && setns(home, CLONE_NEWNET) == 0;
}

std::string private_net::path() const
{
	// Goes through this process's descriptor table, so the path works for other processes but only
	// while this object lives.
	return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns);
}

// A UDP socket of family opened in the box net (the thread's own where
// null), bound to the wildcard at a port of its own; -1 on failure.
static int socket_in(const private_net *net, int family)
{
	// A socket stays in the namespace it was created in, so the thread can leave straight away and
	// still use it.
	if (net && !net->enter())
		return -1;
	int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_storage ss;
	socklen_t len;
	if (fd >= 0 && (!udp_address(family == AF_INET ? "0.0.0.0" : "::", 0, ss, len) ||
	                bind(fd, (struct sockaddr *)&ss, len) < 0)) {
		close(fd);
		fd = -1;
	}
	// If the thread cannot get home, the socket is given up too and the caller sees a failure.
	if (net && !net->leave()) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool wait_deliverable(const std::vector<const char *> &to, const private_net *from,
                      const private_net *to_box)
{
	for (const char *addr : to) {
		struct sockaddr_storage dst, got = {};
		socklen_t len, got_len = sizeof got;
		if (from && !from->enter())
			return false;
		bool named = udp_address(addr, 0, dst, len);
		if (from && !from->leave())
			return false;
		if (!named)
			return false;
		int tx = socket_in(from, dst.ss_family), rx = socket_in(to_box, dst.ss_family);
		bool arrived = false;
		// The receiver's port was picked by the kernel, so it is copied into the destination. The
		// sockaddr_in cast serves IPv6 too, as both layouts keep the port at the same offset.
		if (rx >= 0 && tx >= 0 && getsockname(rx, (struct sockaddr *)&got, &got_len) == 0) {
			((struct sockaddr_in *)&dst)->sin_port =
			    ((struct sockaddr_in *)&got)->sin_port;
			// A refused send is retried like a lost probe, 20 ms apart, so each address gets about
			// 2 s to become usable.
			for (int i = 0; i < 100 && !arrived; i++) {
				unsigned char probe = 'p';
				if (sendto(tx, &probe, 1, 0, (struct sockaddr *)&dst, len) == 1)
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

int bound_udp(const char *addr, uint16_t port, bool broadcast)
{
	struct sockaddr_storage ss;
	socklen_t len;
	if (!udp_address(addr, port, ss, len))
		return -1;
	int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int on = 1;
	// Without SO_BROADCAST, Linux refuses sends to a broadcast address.
	if (fd >= 0 &&
	    ((broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) ||
	     bind(fd, (struct sockaddr *)&ss, len) < 0)) {
		close(fd);
		return -1;
	}
	return fd;
}

bool connect_to(int fd, int service)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof ss;
	// Once connected, fd receives only datagrams that come from the service's address and port.
	return getsockname(service, (struct sockaddr *)&ss, &len) == 0 &&
	       connect(fd, (struct sockaddr *)&ss, len) == 0;
}
