// SPDX-License-Identifier: ISC
// A forged report on a reply, for the tests and benchmarks of reports:
// see launch.h.
#include "launch.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace
{

uint16_t ip_checksum(const unsigned char *b, size_t n)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)(b[i] << 8 | b[i + 1]);
	if (n % 2)
		sum += (uint32_t)(b[n - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return (uint16_t)~sum;
}

} // namespace

bool forge_unreachable(int raw, uint16_t from, uint16_t to, unsigned char code)
{
	unsigned char m[8 + 20 + 8] = {3, code};
	unsigned char *ip = m + 8, *udp = ip + 20;
	ip[0] = 0x45;
	ip[3] = 20 + 8 + 48;
	ip[8] = 64;
	ip[9] = IPPROTO_UDP;
	const unsigned char src[4] = {127, 0, 0, 1}, dst[4] = {127, 0, 0, 2};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	uint16_t c = ip_checksum(ip, 20);
	ip[10] = (unsigned char)(c >> 8);
	ip[11] = (unsigned char)c;
	udp[0] = (unsigned char)(from >> 8);
	udp[1] = (unsigned char)from;
	udp[2] = (unsigned char)(to >> 8);
	udp[3] = (unsigned char)to;
	udp[5] = 8 + 48;
	c = ip_checksum(m, sizeof m);
	m[2] = (unsigned char)(c >> 8);
	m[3] = (unsigned char)c;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sendto(raw, m, sizeof m, 0, (struct sockaddr *)&sin, sizeof sin) == (ssize_t)sizeof m;
}
