// SPDX-License-Identifier: ISC
// Who a client is (who.cpp): a table of addresses and the keys they are
// counted under, and the client as the notices name it.
#include "responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace
{

const uint64_t hash_key[2] = {1, 2};

struct sockaddr_storage address(const char *text, uint32_t scope = 0)
{
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
	} else {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_scope_id = scope;
		EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
	}
	return ss;
}

// The key's 8 bytes as hex, in the order they are laid out.
std::string hex(uint64_t key)
{
	unsigned char k[8];
	memcpy(k, &key, 8);
	char out[17];
	for (int i = 0; i < 8; i++)
		snprintf(out + 2 * i, 3, "%02x", k[i]);
	return out;
}

TEST(Who, AddressToKey)
{
	// A client by itself: the prefix, then a hash (not shown: "hash").
	const struct {
		const char *address;
		uint32_t scope;
		const char *key; // 16 hex digits; or "fffe" and a hash
		const char *text;
	} cases[] = {
	    {"192.0.2.1", 0, "ffffffffc0000201", "192.0.2.1"},
	    {"0.0.0.0", 0, "ffffffff00000000", "0.0.0.0"},
	    {"::ffff:192.0.2.1", 0, "ffffffffc0000201", "192.0.2.1"},            // v4-mapped
	    {"::ffff:0:c000:201", 0, "ffffffffc0000201", "::ffff:0:c000:201"},   // SIIT
	    {"64:ff9b::c000:201", 0, "ffffffffc0000201", "64:ff9b::c000:201"},   // NAT64
	    {"2002:c000:201:1::5", 0, "ffffffffc0000201", "2002:c000:201:1::5"}, // 6to4
	    // The local-use NAT64 prefix is ordinary IPv6: its /64.
	    {"64:ff9b:1:c000:2:100::", 0, "0064ff9b0001c000", "64:ff9b:1:c000::/64"},
	    {"64:ff9b:1:c000:2:200::", 0, "0064ff9b0001c000", "64:ff9b:1:c000::/64"},
	    {"64:ff9b:1:c001::1", 0, "0064ff9b0001c001", "64:ff9b:1:c001::/64"},
	    // A /96 beside the well-known one is ordinary too.
	    {"64:ff9b::1:c000:201", 0, "0064ff9b00000000", "64:ff9b::/64"},
	    {"2001:db8:1::1", 0, "20010db800010000", "2001:db8:1::/64"},
	    {"2001:db8:1::ffff:1", 0, "20010db800010000", "2001:db8:1::/64"},
	    {"::1", 0, "0000000000000000", "::/64"},
	    {"::", 0, "0000000000000000", "::/64"},
	    {"2001:0:4136:e378:8000:63bf:3fff:fdd2", 0, "fffe",
	     "2001:0:4136:e378:8000:63bf:3fff:fdd2"},
	    {"fe80::1", 2, "fffe", "fe80::1%2"},
	    {"febf::1", 0, "fffe", "febf::1"},
	    {"fec0::1", 0, "fec0000000000000", "fec0::/64"},
	    {"2001:1::1", 0, "2001000100000000", "2001:1::/64"}, // not Teredo
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		struct sockaddr_storage ss = address(c.address, c.scope);
		std::string key = hex(client_key(ss, hash_key));
		if (strlen(c.key) == 4) {
			EXPECT_EQ(key.substr(0, 4), c.key);
		} else {
			EXPECT_EQ(key, c.key);
		}
		char text[CLIENT_TEXT_SIZE];
		EXPECT_STREQ(client_text(ss, text), c.text);
	}
}

// The addresses that are clients by themselves: each its own key, and a
// link-local one on each link its own.
TEST(Who, WholeAddressesApart)
{
	const struct {
		const char *a;
		uint32_t a_scope;
		const char *b;
		uint32_t b_scope;
		bool same;
	} cases[] = {
	    {"fe80::1", 2, "fe80::1", 2, true},
	    {"fe80::1", 2, "fe80::2", 2, false},
	    {"fe80::1", 2, "fe80::1", 3, false},
	    {"2001:0:4136:e378:8000:63bf:3fff:fdd2", 0, "2001:0:4136:e378:8000:63bf:3fff:fdd3", 0,
	     false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.a << "%" << c.a_scope << " " << c.b << "%" << c.b_scope);
		EXPECT_EQ(client_key(address(c.a, c.a_scope), hash_key) ==
		              client_key(address(c.b, c.b_scope), hash_key),
		          c.same);
	}
}

} // namespace
