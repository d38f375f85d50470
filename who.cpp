// SPDX-License-Identifier: ISC
// Who a client is: the key a sender's address is counted under, and that
// client as the notices name it.
//
// A client is an IPv4 address, or the /64 of an IPv6 address: one host
// holds a whole /64 and can send from any address in it. An IPv6 address
// that carries an IPv4 one is that IPv4 client: v4-mapped (::ffff:0:0/96),
// SIIT (::ffff:0:0:0/96), the well-known NAT64 prefix (64:ff9b::/96) and
// 6to4 (2002::/16, a site behind one IPv4 address). Teredo (2001::/32) and
// link-local (fe80::/10) addresses are clients by themselves, a link-local
// one with its interface: a Teredo /64 is its relay's, every host behind
// it with an address of its own, and every link has the same link-local
// /64. Anything else is ordinary IPv6, its /64 the client: the local-use
// NAT64 prefix 64:ff9b:1::/48 included, as where its operator puts the
// IPv4 address within it is the operator's choice.
#include "responder.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace
{

enum kind {
	IPV4,    // an IPv4 address, or one carried in an IPv6 address
	SLASH64, // an IPv6 address's /64
	WHOLE,   // an IPv6 address by itself, and its interface
};

// What kind of client peer is; for IPV4, its IPv4 address in v4.
enum kind classify(const struct sockaddr_storage &peer, unsigned char v4[4])
{
	if (peer.ss_family != AF_INET6) {
		memcpy(v4, &((const struct sockaddr_in *)&peer)->sin_addr, 4);
		return IPV4;
	}
	const unsigned char *a = ((const struct sockaddr_in6 *)&peer)->sin6_addr.s6_addr;
	static const unsigned char zero[10] = {};
	static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b}; // 64:ff9b::/96
	// v4-mapped, SIIT, the well-known NAT64 prefix: the last 4 bytes.
	if ((memcmp(a, zero, 10) == 0 && a[10] == 0xff && a[11] == 0xff) ||
	    (memcmp(a, zero, 8) == 0 && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0) ||
	    memcmp(a, nat64, 12) == 0) {
		memcpy(v4, a + 12, 4);
		return IPV4;
	}
	// 6to4: the 4 bytes after the prefix.
	if (a[0] == 0x20 && a[1] == 0x02) {
		memcpy(v4, a + 2, 4);
		return IPV4;
	}
	if ((a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) ||
	    (a[0] == 0xfe && (a[1] & 0xc0) == 0x80))
		return WHOLE;
	return SLASH64;
}

} // namespace

uint64_t client_key(const struct sockaddr_storage &peer, const uint64_t hash_key[2])
{
	unsigned char k[8];
	const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&peer;
	switch (classify(peer, k + 4)) {
	case IPV4:
		memcpy(k, CLIENT_V4_KEY, 4);
		break;
	case SLASH64:
		memcpy(k, sin6->sin6_addr.s6_addr, 8);
		break;
	case WHOLE: {
		uint64_t words[3] = {0, 0, sin6->sin6_scope_id};
		memcpy(words, sin6->sin6_addr.s6_addr, 16);
		uint64_t h = siphash(hash_key, words, 3);
		memcpy(k, &h, 8);
		memcpy(k, CLIENT_WHOLE_KEY, 2);
		break;
	}
	}
	uint64_t key;
	memcpy(&key, k, 8);
	return key;
}

const char *client_text(const struct sockaddr_storage &peer, char (&text)[CLIENT_TEXT_SIZE])
{
	const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&peer;
	unsigned char v4[4], a[16] = {};
	enum kind kind = classify(peer, v4);
	snprintf(text, sizeof text, "?");
	if (kind == IPV4 &&
	    (peer.ss_family != AF_INET6 || IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))) {
		inet_ntop(AF_INET, v4, text, sizeof text);
		return text;
	}
	// An IPv6 client: its /64, or the whole address (with its
	// interface); one carrying an IPv4 address as it came.
	memcpy(a, sin6->sin6_addr.s6_addr, kind == SLASH64 ? 8 : 16);
	inet_ntop(AF_INET6, a, text, INET6_ADDRSTRLEN);
	size_t n = strlen(text);
	if (kind == SLASH64)
		snprintf(text + n, sizeof text - n, "/64");
	else if (kind == WHOLE && sin6->sin6_scope_id)
		snprintf(text + n, sizeof text - n, "%%%u", (unsigned)sin6->sin6_scope_id);
	return text;
}
