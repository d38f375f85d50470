// SPDX-License-Identifier: ISC
// The NTS build's responder with -K, end to end on a fresh socket: an
// authentic request gets an authentic reply with fresh cookies, an
// unusable cookie a NAK, a bad authenticator nothing, and a plain request
// the plain reply, one-shot and lingering alike.
#include "nts_client.h"
#include "support.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

struct key_file {
	std::string path;
	struct nts_keys keys = {};
	key_file()
	{
		char p[] = "/tmp/sntp-nts-serve.XXXXXX";
		int fd = mkstemp(p);
		close(fd);
		path = p;
		keys.period = 86400;
		keys.index = nts_period_of(keys, (uint64_t)time(nullptr));
		memset(keys.key, 0x5C, sizeof keys.key);
		EXPECT_TRUE(nts_keys_write(path.c_str(), keys));
	}
	~key_file() { unlink(path.c_str()); }
	struct nts_master current() const
	{
		struct nts_master m;
		EXPECT_TRUE(nts_master_for(keys, keys.index, m));
		return m;
	}
};

Bytes request_with(const Bytes &cookie, int placeholders = 0)
{
	return nts_request_bytes(request(0x23), cookie, placeholders, test_session());
}

// One run of the program, one-shot or lingering (-t 0.2), on req.
exchange serve_nts(const key_file &k, const Bytes &req, bool lingering)
{
	std::vector<std::string> args = {"-K", k.path};
	if (lingering)
		args.insert(args.end(), {"-t", "0.2"});
	return serve(req, AF_INET, args);
}

class NtsServe : public ::testing::TestWithParam<bool> {};

TEST_P(NtsServe, AuthenticRequestGetsFreshCookies)
{
	key_file k;
	for (int placeholders : {0, 7}) {
		SCOPED_TRACE(std::to_string(placeholders) + " placeholders");
		Bytes req = request_with(test_cookie(k.current(), test_session()), placeholders);
		exchange x = serve_nts(k, req, GetParam());
		ASSERT_GT(x.reply_len, 0);
		EXPECT_LE((size_t)x.reply_len, req.size());
		const unsigned char *r = x.reply.data();
		EXPECT_EQ(r[0], 0x24);         // server mode, version 4, no leap warning
		EXPECT_EQ(r[1], 1);            // stratum 1
		EXPECT_EQ(memcmp(r + 12, "LOCL", 4), 0);
		EXPECT_EQ(memcmp(r + 24, req.data() + 40, 8), 0); // the originate
		EXPECT_EQ(Bytes(r + 48, r + 84), Bytes(req.begin() + 48, req.begin() + 84));
		Bytes plain;
		ASSERT_TRUE(open_reply(r, (size_t)x.reply_len, test_session(), plain));
		EXPECT_EQ(plain.size(), (size_t)(placeholders + 1) * (NTS_EF_HEADER + NTS_COOKIE_SIZE));
		struct nts_session s;
		EXPECT_TRUE(nts_cookie_open(k.current(), plain.data() + 4, NTS_COOKIE_SIZE, s));
	}
}

TEST_P(NtsServe, UnusableCookieGetsANakAndBadAuthenticatorNothing)
{
	key_file k;
	// A cookie of another key, with the current id: a NAK, the Unique
	// Identifier echoed and nothing else.
	struct nts_master other = k.current();
	other.key[0] ^= 1;
	Bytes req = request_with(test_cookie(other, test_session()));
	exchange nak = serve_nts(k, req, GetParam());
	ASSERT_EQ(nak.reply_len, 48 + 36);
	EXPECT_EQ(nak.reply[0] >> 6, 3); // alarm
	EXPECT_EQ(nak.reply[1], 0);      // stratum 0: a kiss
	EXPECT_EQ(memcmp(nak.reply.data() + 12, "NTSN", 4), 0);
	EXPECT_EQ(Bytes(nak.reply.begin() + 48, nak.reply.begin() + 84),
	          Bytes(req.begin() + 48, req.begin() + 84));
	// A good cookie under a tampered authenticator, or a tampered Unique
	// Identifier: nothing, and the datagram read.
	for (size_t at : {227u, 60u}) {
		SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
		Bytes bad = request_with(test_cookie(k.current(), test_session()));
		bad[at] ^= 1;
		exchange x = serve_nts(k, bad, GetParam());
		EXPECT_EQ(x.reply_len, -1);
		EXPECT_TRUE(x.consumed);
	}
}

TEST_P(NtsServe, PlainRequestAnsweredAsEver)
{
	key_file k;
	exchange x = serve_nts(k, request(0x23), GetParam());
	ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
	expect_reply(x.reply.data(), request(0x23), 0x24, x.before, x.after);
}

INSTANTIATE_TEST_SUITE_P(Runs, NtsServe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
	                         return i.param ? "lingering" : "oneshot";
                         });

} // namespace
