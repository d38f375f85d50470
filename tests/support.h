// SPDX-License-Identifier: ISC
// What the end-to-end tests share: the program's path, requests to send, a
// run of the program on a fresh socket and the rules its reply follows,
// the socket's own arrival stamps, a logger's socket to catch what the
// program says, and a network namespace of the test's own. The functions
// that check or set up are in support.cpp.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include "launch.h"
#include "sntp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The most datagrams a lingering run reads, answers and traces at once.
constexpr uint32_t BATCH_SIZE = 128;

// The program under test (RESPONDER_PATH, the default build).
extern const std::string responder;

// A client request: byte 0 as given, the rest of the header filled so that
// every field the reply must keep or replace is visible.
inline Bytes request(unsigned char b0, size_t size = SNTP_HEADER_SIZE)
{
	Bytes b(size, 0x5A);
	const unsigned char head[16] = {
	    b0,   0x03, 0x06, 0xE9,  // [0,4) li/vn/mode, stratum 3, poll 6, precision -23
	    0x00, 0x00, 0x12, 0x34,  // [4,8) delay
	    0x00, 0x01, 0x00, 0x00,  // [8,12) dispersion
	    0x7F, 0x00, 0x00, 0x01}; // [12,16) identifier
	const unsigned char xmt[8] = {0xE8, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
	if (size >= 16)
		memcpy(b.data(), head, 16);
	if (size >= 48)
		memcpy(b.data() + SNTP_OFF_TRANSMIT, xmt, 8); // [40,48) transmit
	return b;
}

// A client request whose transmit timestamp is unique to n, so that each
// reply can be matched to its request.
inline Bytes numbered_request(unsigned char b0, uint32_t n)
{
	Bytes req = request(b0);
	pack_ul(req.data() + SNTP_OFF_TRANSMIT + 4, n);
	return req;
}

// The bytes in hex, two lower-case digits each, no separator.
inline std::string hex(const unsigned char *b, size_t n)
{
	std::string s;
	char two[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(two, sizeof two, "%02x", b[i]);
		s += two;
	}
	return s;
}
inline std::string hex(const Bytes &b)
{
	return hex(b.data(), b.size());
}

inline void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// A fresh service socket with req waiting on it, sent by p.client.
bool open_with_request(udp_pair &p, int family, const Bytes &req);

// A lingering run (-t window) started on a fresh service socket with one
// request waiting, its reply awaited for up to 2 s; the child's pid is
// not above 0 where the socket or the run could not be had.
launch_child start_answered(udp_pair &p, int family, const char *window, launch_options &opt);

struct exchange {
	launch_result run;
	int reply_len = -1;
	Bytes reply = Bytes(2048);
	double before = 0, after = 0;
	bool consumed = false; // nothing was left waiting on the service socket
};

// Sends req to a fresh service socket, runs program on it, collects.
exchange serve(const Bytes &req, int family = AF_INET, std::vector<std::string> args = {},
               const char *log_socket = nullptr, const std::string &program = responder);

std::string family_name(int family);

// The reply r to req follows every rule: byte 0 as given, the fixed fields,
// the originate copied, and (without -k) reference, receive and transmit one
// clock reading taken between before and after.
void expect_reply(const unsigned char *r, const Bytes &req, int reply_b0, double before,
                  double after, bool stamped = false);

// Receives one datagram within timeout_ms, with the arrival time the socket
// stamped on it (0 when it carries none). Returns its length, or -1.
int recv_stamped(int fd, unsigned char *buf, int size, int timeout_ms, double &stamp);

// Once a socket stamps its datagrams, the kernel switches stamping on from a
// worker thread, which on a busy machine may run some milliseconds later;
// a datagram that arrives before then is stamped when it is read. Waits,
// with probes that the test reads itself, until datagrams on the service
// socket carry their arrival time. Bounded by tries.
bool await_kernel_stamps(udp_pair &p);
// The same with the probes read by read, which returns a probe's length
// and sets the arrival time the socket gives for it (0: none).
bool await_arrivals(udp_pair &p, int (*read)(int fd, unsigned char *buf, int size, double &stamp));

// Sets the socket option (SO_TIMESTAMP, SO_TIMESTAMPNS) on fd.
bool set_option(int fd, int option);

// A UDP socket bound to ADDRESS or ADDRESS%DEVICE at port; -1 on failure.
int bound_udp(const char *addr, uint16_t port, bool broadcast = false);
// Connects fd to the address the socket service is bound to.
bool connect_to(int fd, int service);

// The address of the local socket at path.
inline struct sockaddr_un local_address(const std::string &path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
	return sun;
}

// Whether a logged message is the line that ends a lingering run ("ran 1.2
// s: ...") or -s's warning of an unsynchronised clock, not a trace line.
inline bool is_note(const std::string &m)
{
	return (m.find(": ran ") != std::string::npos &&
	        m.find(" requests answered from ") != std::string::npos) ||
	       m.find(": the kernel says the clock is unsynchronised") != std::string::npos;
}

struct log_catcher {
	char dir[32] = "/tmp/sntp-log-XXXXXX";
	std::string path;
	int fd = -1;

	bool open_socket()
	{
		if (!mkdtemp(dir))
			return false;
		path = std::string(dir) + "/log";
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = local_address(path);
		return fd >= 0 && bind(fd, (struct sockaddr *)&sun, sizeof sun) == 0;
	}
	// Under an emulator, which has no system-call filters, every run
	// begins with the warning that says so: kept apart in warnings. The
	// line that ends a lingering run ("ran 1.2 s: ...") and -s's warning
	// of an unsynchronised clock are kept apart in notes.
	std::vector<std::string> messages()
	{
		std::vector<std::string> all;
		char buf[4096];
		for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
			std::string m(buf, (size_t)n);
#ifdef LAUNCH_EMULATED
			if (m.find("no system-call filter") != std::string::npos) {
				warnings.push_back(m);
				continue;
			}
#endif
			if (is_note(m)) {
				notes.push_back(m);
				continue;
			}
			all.push_back(m);
		}
		return all;
	}
	std::vector<std::string> warnings;
	std::vector<std::string> notes;
	~log_catcher()
	{
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
		rmdir(dir);
	}
};

// Whether a child's /dev/log can be the test's socket at path (a private
// mount namespace, which takes root): asked before anything is sent, so
// that a test without it skips instead of failing on the replies it waits
// for.
bool can_catch_log(const std::string &path);

// Whether a datagram sent on loopback arrives, in IPv4 and in IPv6; where
// it does not (a builder's network namespace with lo down) every
// end-to-end case skips, saying so.
bool loopback_usable(std::string &why);

// "<15>" is LOG_USER | LOG_DEBUG; the text follows the "ident: " tag.
inline std::string debug_text(const std::string &msg)
{
	if (msg.compare(0, 4, "<15>") != 0)
		return "wrong priority: " + msg;
	// The tag is the program's name: sntp-responder, or its dynamic build.
	size_t tag = msg.find(": ");
	if (msg.compare(4, strlen("sntp-responder"), "sntp-responder") != 0 ||
	    tag == std::string::npos)
		return "no tag: " + msg;
	return msg.substr(tag + 2);
}

// Sets the environment that the fake of the kernel's answers to adjtimex,
// preloaded into the dynamic build, reads (fake_adjtimex.cpp), for the
// children started while it lives.
struct fake_kernel_clock {
	fake_kernel_clock(const char *status, const char *maxerror, bool fail);
	~fake_kernel_clock();
	fake_kernel_clock(const fake_kernel_clock &) = delete;
	fake_kernel_clock &operator=(const fake_kernel_clock &) = delete;
};

// A network namespace of the test's own, with lo up and the set-up
// commands (ip ...) run in it: the calling thread enters it when made, and
// with it everything the thread then opens or starts; the thread's own
// again when it goes. One made while in another is a second box beside it
// (link them with a veth pair whose peer is named "netns " + path()):
// enter() and leave() move the thread between the two.
struct private_net {
	int home = -1, ns = -1;
	bool made = false; // false: no private network namespace here (skip)
	bool ok = false;   // made, lo up and every set-up command done
	explicit private_net(const std::vector<std::string> &setup = {});
	~private_net();
	private_net(const private_net &) = delete;
	private_net &operator=(const private_net &) = delete;
	bool enter() const;
	bool leave() const;
	std::string path() const; // for ip's "netns"
};

// Runs each command through the shell, quietly; false, saying which on
// stderr, at the first that fails.
bool run_all(const std::vector<std::string> &commands);

// Sets lo up or down in the thread's network namespace.
bool set_loopback_up(bool up);

// A new IPv6 address gets its local route from the kernel's address work,
// after "ip addr add" returns (on a link, once the link has come up): a
// datagram sent to it before then is dropped. Waits, for at most about two
// seconds each, until a probe to each address of to (ADDRESS or
// ADDRESS%DEVICE, on a port of its own) arrives: sent from the box from
// and received in the box to_box (either the thread's own namespace where
// null), the addresses named as in from.
bool wait_deliverable(const std::vector<const char *> &to, const private_net *from = nullptr,
                      const private_net *to_box = nullptr);

#endif
