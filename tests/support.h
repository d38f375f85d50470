// SPDX-License-Identifier: ISC
// What the end-to-end tests share: requests to send, and a logger's socket
// to catch what the program says.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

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
