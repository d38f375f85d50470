// SPDX-License-Identifier: ISC
// Loopback UDP helpers of the harness, kept apart from the launcher so that a
// program can use them without the C++ runtime.
#include "launch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

// Opens pairs of loopback UDP sockets, waits for datagrams on them, and turns addresses from text
// to socket form and back. Both ends of a pair are bound to ports the kernel picks, and only the
// client is connected, so the server end learns its peer from each datagram. Failures come back as
// false or -1 and nothing is printed.
static bool bind_loopback(int fd, int family)
{
	struct sockaddr_storage ss = {};
	socklen_t len;
	if (family == AF_INET) {
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		len = sizeof *sin;
	} else {
		auto *sin6 = (struct sockaddr_in6 *)&ss;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = in6addr_loopback;
		len = sizeof *sin6;
	}
	return bind(fd, (struct sockaddr *)&ss, len) == 0;
}

// On failure the descriptors stay in p, and udp_pair_close copes with a half-opened pair by
// skipping negative ones.
bool udp_pair_open(udp_pair &p, int family)
{
	p.family = family;
	p.server = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	p.client = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (p.server < 0 || p.client < 0 || !bind_loopback(p.server, family) ||
	    !bind_loopback(p.client, family))
		return false;
	// The bind left the port at 0, so the one the kernel chose has to be read back before the
	// client can connect.
	struct sockaddr_storage ss;
	socklen_t len = sizeof ss;
	if (getsockname(p.server, (struct sockaddr *)&ss, &len) < 0)
		return false;
	return connect(p.client, (struct sockaddr *)&ss, len) == 0;
}

void udp_pair_close(udp_pair &p)
{
	if (p.server >= 0)
		close(p.server);
	if (p.client >= 0)
		close(p.client);
	p.server = p.client = -1;
}

int recv_within(int fd, unsigned char *buf, int size, int timeout_ms)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, timeout_ms) <= 0)
		return -1;
	// Readiness can prove false, as when a datagram fails its checksum; without MSG_DONTWAIT the
	// call could then block past the timeout.
	ssize_t n = recv(fd, buf, (size_t)size, MSG_DONTWAIT);
	return n < 0 ? -1 : (int)n;
}

bool udp_address(const char *text, int port, struct sockaddr_storage &ss, socklen_t &len)
{
	memset(&ss, 0, sizeof ss);
	auto *sin = (struct sockaddr_in *)&ss;
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	char host[INET6_ADDRSTRLEN];
	const char *pct = strchr(text, '%');
	size_t n = pct ? (size_t)(pct - text) : strlen(text);
	if (n >= sizeof host)
		return false;
	memcpy(host, text, n);
	host[n] = '\0';
	if (!pct && inet_pton(AF_INET, host, &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
		sin->sin_port = htons((uint16_t)port);
		len = sizeof *sin;
		return true;
	}
	if (inet_pton(AF_INET6, host, &sin6->sin6_addr) == 1) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons((uint16_t)port);
		// For "fe80::1%eth0" host is "fe80::1" and the scope is eth0's index; an unknown interface
		// gives 0 and is refused below.
		sin6->sin6_scope_id = pct ? if_nametoindex(pct + 1) : 0;
		len = sizeof *sin6;
		return !pct || sin6->sin6_scope_id != 0;
	}
	return false;
}

const char *udp_host(const struct sockaddr_storage &ss, char (&text)[INET6_ADDRSTRLEN])
{
	strcpy(text, "?");
	if (ss.ss_family == AF_INET)
		inet_ntop(AF_INET, &((const struct sockaddr_in *)&ss)->sin_addr, text, sizeof text);
	else if (ss.ss_family == AF_INET6)
		inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)&ss)->sin6_addr, text,
		          sizeof text);
	return text;
}
