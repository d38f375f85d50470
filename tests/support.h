// SPDX-License-Identifier: ISC
// What the end-to-end tests share: the program's path, requests to send, a
// run of the program on a fresh socket and the rules its reply follows,
// the socket's own arrival stamps, and a logger's socket to catch what the
// program says. The functions that check are in support.cpp.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include "launch.h"
#include "sntp.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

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

inline void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// A fresh service socket with req waiting on it, sent by p.client.
bool open_with_request(udp_pair &p, int family, const Bytes &req);

struct exchange {
	launch_result run;
	int reply_len = -1;
	Bytes reply = Bytes(2048);
	double before = 0, after = 0;
	bool consumed = false; // nothing was left waiting on the service socket
};

// Sends req to a fresh service socket, runs the responder on it, collects.
exchange serve(const Bytes &req, int family = AF_INET, std::vector<std::string> args = {},
               const char *log_socket = nullptr);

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
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
		return fd >= 0 && bind(fd, (struct sockaddr *)&sun, sizeof sun) == 0;
	}
	// Under an emulator, which has no system-call filters, every run
	// begins with the warning that says so: kept apart in warnings.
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
			all.push_back(m);
		}
		return all;
	}
	std::vector<std::string> warnings;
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

#endif
