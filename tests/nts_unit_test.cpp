// SPDX-License-Identifier: ISC
// nts.cpp and ntskeys.cpp: AES-SIV-CMAC-256 as RFC 5297's vectors give
// it, the cookies, the walk over extension fields, the judgement of a
// request (every tampered or truncated one refused), the reply, and the
// key file and its chain.
#include "nts.h"
#include "nts_client.h"
#include "sntp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static Bytes unhex(const char *s)
{
	Bytes b;
	for (; s[0] && s[1]; s += 2)
		b.push_back((unsigned char)strtoul(std::string(s, 2).c_str(), nullptr, 16));
	return b;
}

// AES-SIV-CMAC-256 with the components given (the last one the
// plaintext), by OpenSSL's implementation: V || C.
static Bytes openssl_siv(const Bytes &key, const std::vector<Bytes> &ads, const Bytes &plain)
{
	EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
	EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
	Bytes out(NTS_TAG_SIZE + plain.size());
	int len = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(x, c, nullptr, key.data(), nullptr), 1);
	for (const Bytes &ad : ads)
		EVP_EncryptUpdate(x, nullptr, &len, ad.data(), (int)ad.size());
	EVP_EncryptUpdate(x, out.data() + NTS_TAG_SIZE, &len, plain.data(), (int)plain.size());
	EVP_EncryptFinal_ex(x, out.data() + NTS_TAG_SIZE + len, &len);
	EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, NTS_TAG_SIZE, out.data());
	EVP_CIPHER_CTX_free(x);
	EVP_CIPHER_free(c);
	return out;
}

// RFC 5297's appendix pins the construction (A.1: one associated datum;
// A.2: two and a nonce, which is the last component before the
// plaintext); nettle, as the program calls it with one associated datum
// and a nonce, gives what that construction gives, at the lengths NTS
// uses and around the block size. (OpenSSL's interface drops an empty
// component, so empty ones are left to the clients' own end-to-end runs:
// an NTS request's plaintext is empty.)
TEST(Siv, KnownAnswersAndNettleAgrees)
{
	const Bytes a1 = openssl_siv(
	    unhex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
	    {unhex("101112131415161718191a1b1c1d1e1f2021222324252627")},
	    unhex("112233445566778899aabbccddee"));
	EXPECT_EQ(a1, unhex("85632d07c6e8f37f950acd320a2ecc93" // V
	                    "40c02b9690c4dc04daef7f6afe5c"));  // C
	const Bytes a2 = openssl_siv(
	    unhex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f"),
	    {unhex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100"),
	     unhex("102030405060708090a0"), unhex("09f911029d74e35bd84156c5635688c0")},
	    unhex("7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074207573696e67"
	          "205349562d414553"));
	EXPECT_EQ(a2, unhex("7bdb6e3b432667eb06f4d14bff2fbd0f" // V
	                    "cb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f748ba8af829"
	                    "ea64ad544a272e9c485b62a3fd5c0d"));
	const Bytes key = unhex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f");
	for (size_t ad_len : {15u, 16u, 17u, 84u, 228u})
		for (size_t plain_len : {1u, 16u, 64u, 832u}) {
			SCOPED_TRACE("associated data " + std::to_string(ad_len) + ", plaintext " +
			             std::to_string(plain_len));
			Bytes ad(ad_len), nonce(NTS_NONCE_SIZE), plain(plain_len);
			for (size_t i = 0; i < ad_len; i++)
				ad[i] = (unsigned char)(i * 7);
			for (size_t i = 0; i < nonce.size(); i++)
				nonce[i] = (unsigned char)(0xF0 ^ i);
			for (size_t i = 0; i < plain_len; i++)
				plain[i] = (unsigned char)(i * 13 + 1);
			struct siv_cmac_aes128_ctx ctx;
			siv_cmac_aes128_set_key(&ctx, key.data());
			Bytes out(NTS_TAG_SIZE + plain_len);
			siv_cmac_aes128_encrypt_message(&ctx, nonce.size(), nonce.data(), ad.size(),
			                                ad.data(), out.size(), out.data(), plain.data());
			EXPECT_EQ(out, openssl_siv(key, {ad, nonce}, plain));
		}
}

// ---- Cookies ----

TEST(Cookie, OpensOnlyWithItsKeyAndUntouched)
{
	const struct nts_session s = test_session();
	const struct nts_master m = test_master(7);
	Bytes c = test_cookie(m, s);
	ASSERT_EQ(c.size(), NTS_COOKIE_SIZE);
	EXPECT_EQ(cookie_id(c), 7u);
	struct nts_session got;
	ASSERT_TRUE(nts_cookie_open(m, c.data(), c.size(), got));
	EXPECT_EQ(memcmp(got.c2s, s.c2s, NTS_KEY_SIZE), 0);
	EXPECT_EQ(memcmp(got.s2c, s.s2c, NTS_KEY_SIZE), 0);
	// Another key, the same id: no.
	EXPECT_FALSE(nts_cookie_open(test_master(7, 0x43), c.data(), c.size(), got));
	// Every byte flipped, the id's included (which the seal binds): no.
	for (size_t i = 0; i < c.size(); i++) {
		Bytes t = c;
		t[i] ^= 0x01;
		struct nts_master at = m;
		at.id = cookie_id(t);
		EXPECT_FALSE(nts_cookie_open(at, t.data(), t.size(), got)) << "byte " << i;
	}
	EXPECT_FALSE(nts_cookie_open(m, c.data(), c.size() - 1, got));
}

// ---- The request ----

static struct nts_master master_7 = test_master(7);
static bool lookup_7(uint32_t id, struct nts_master &m)
{
	if (id != master_7.id)
		return false;
	m = master_7;
	return true;
}

static Bytes good_request(int placeholders = 0)
{
	Bytes header(SNTP_HEADER_SIZE, 0);
	header[0] = 0x23;
	header[40] = 0xE8; // [40,48) transmit
	return nts_request_bytes(header, test_cookie(master_7, test_session()), placeholders,
	                         test_session());
}

// Offsets in good_request(0): [48,84) Unique Identifier, [84,188) the
// cookie field, [188,228) the authenticator: [192,196) lengths, [196,212)
// nonce, [212,228) tag.
TEST(Judge, TamperedRequestsAreNeverAuthentic)
{
	const Bytes good = good_request();
	ASSERT_EQ(good.size(), 228u);
	struct nts_request r;
	ASSERT_EQ(nts_judge(good.data(), good.size(), lookup_7, r), NTS_AUTHENTIC);
	EXPECT_EQ(r.cookies, 1);
	const struct {
		const char *what;
		size_t at;
		unsigned char x;
		enum nts_check want;
	} cases[] = {
	    {"header: the transmit time", 40, 0x01, NTS_DROP},
	    {"header: the mode", 0, 0x01, NTS_DROP},
	    {"Unique Identifier body", 60, 0x80, NTS_DROP},
	    {"Unique Identifier type, now unknown", 49, 0x10, NTS_DROP},
	    {"cookie: its key id", 88, 0x01, NTS_NAK},
	    {"cookie: its nonce", 95, 0x01, NTS_NAK},
	    {"cookie: its sealed keys", 150, 0x01, NTS_NAK},
	    {"cookie field's length", 87, 0x04, NTS_DROP},
	    {"authenticator: nonce length 12, below 16", 193, 0x10 ^ 0x0C, NTS_DROP},
	    {"authenticator: ciphertext length", 195, 0x04, NTS_DROP},
	    {"authenticator: its nonce", 200, 0x01, NTS_DROP},
	    {"authenticator: its tag", 227, 0x01, NTS_DROP},
	    {"authenticator: field length past the end", 191, 0x04, NTS_DROP},
	    {"authenticator: type, now unknown (no authenticator)", 188, 0x10, NTS_DROP},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes t = good;
		t[c.at] ^= c.x;
		EXPECT_EQ(nts_judge(t.data(), t.size(), lookup_7, r), c.want);
	}
	// Fields after the authenticator, a second cookie, a short Unique
	// Identifier: no.
	Bytes after = good;
	field(after, 0x7777, Bytes(12, 0));
	EXPECT_EQ(nts_judge(after.data(), after.size(), lookup_7, r), NTS_DROP);
	Bytes uid_short = good;
	uid_short[51] = 4 + 28; // [50,52) its length
	EXPECT_EQ(nts_judge(uid_short.data(), uid_short.size(), lookup_7, r), NTS_DROP);
	// A cookie of an unknown key id: a NAK, and the Unique Identifier is
	// where the NAK echoes it from.
	master_7.id = 8;
	EXPECT_EQ(nts_judge(good.data(), good.size(), lookup_7, r), NTS_NAK);
	master_7.id = 7;
	EXPECT_EQ(r.f.uid, 48u);
	EXPECT_EQ(r.f.uid_len, 36u);
}

// Every truncation of a request is refused: past the first field's
// header it is known for NTS and never answered plainly either.
TEST(Judge, EveryTruncationIsRefused)
{
	const Bytes good = good_request(2);
	struct nts_request r;
	for (size_t n = SNTP_HEADER_SIZE; n < good.size(); n++) {
		SCOPED_TRACE("length " + std::to_string(n));
		enum nts_check got = nts_judge(good.data(), n, lookup_7, r);
		EXPECT_NE(got, NTS_AUTHENTIC);
		if (n >= SNTP_HEADER_SIZE + NTS_EF_HEADER) {
			EXPECT_NE(got, NTS_PLAIN);
		}
	}
}

TEST(Judge, PlainRequestsStayPlain)
{
	struct nts_request r;
	Bytes plain(SNTP_HEADER_SIZE, 0);
	plain[0] = 0x23;
	EXPECT_EQ(nts_judge(plain.data(), plain.size(), lookup_7, r), NTS_PLAIN);
	// A legacy MAC (key id and digest, 20 bytes) is no NTS field.
	Bytes mac = plain;
	mac.resize(SNTP_HEADER_SIZE + 20, 0x5A);
	EXPECT_EQ(nts_judge(mac.data(), mac.size(), lookup_7, r), NTS_PLAIN);
	// Another extension field alone neither.
	Bytes other = plain;
	field(other, 0x2005, Bytes(12, 1));
	EXPECT_EQ(nts_judge(other.data(), other.size(), lookup_7, r), NTS_PLAIN);
}

// ---- The reply ----

// The reply echoes the Unique Identifier, carries one cookie per cookie
// and placeholder (at most 8), opens with the S2C key and is never longer
// than the request; each cookie opens to the session under the current key.
TEST(Reply, FreshCookiesSealedForTheClient)
{
	for (int placeholders : {0, 1, 7, 9}) {
		SCOPED_TRACE(std::to_string(placeholders) + " placeholders");
		Bytes req = good_request(placeholders);
		struct nts_request r;
		ASSERT_EQ(nts_judge(req.data(), req.size(), lookup_7, r), NTS_AUTHENTIC);
		EXPECT_EQ(r.cookies, placeholders + 1 > 8 ? 8 : placeholders + 1);
		Bytes random(nts_random_size(r), 0x33);
		const struct nts_master now = test_master(9, 0x55);
		Bytes buf = req;
		size_t n = nts_reply(buf.data(), buf.size(), r, now, random.data());
		ASSERT_GT(n, 0u);
		EXPECT_LE(n, req.size());
		EXPECT_EQ(Bytes(buf.begin() + 48, buf.begin() + 84), Bytes(req.begin() + 48, req.begin() + 84));
		Bytes plain;
		ASSERT_TRUE(open_reply(buf.data(), n, test_session(), plain));
		ASSERT_EQ(plain.size(), (size_t)r.cookies * (NTS_EF_HEADER + NTS_COOKIE_SIZE));
		for (size_t off = 0; off < plain.size(); off += NTS_EF_HEADER + NTS_COOKIE_SIZE) {
			EXPECT_EQ(get16(plain.data() + off), NTS_EF_COOKIE);
			struct nts_session s;
			ASSERT_TRUE(nts_cookie_open(now, plain.data() + off + 4, NTS_COOKIE_SIZE, s));
			EXPECT_EQ(memcmp(s.s2c, test_session().s2c, NTS_KEY_SIZE), 0);
		}
		// A tampered reply does not open for the client.
		buf[40] ^= 1;
		EXPECT_FALSE(open_reply(buf.data(), n, test_session(), plain));
	}
}

// Placeholders shorter than a cookie field: only the cookies that fit.
TEST(Reply, NeverLongerThanTheRequest)
{
	Bytes header(SNTP_HEADER_SIZE, 0);
	header[0] = 0x23;
	// Three 16-byte placeholders: 276 bytes, room for one cookie (228).
	Bytes req = nts_request_bytes(header, test_cookie(master_7, test_session()), 3,
	                              test_session(), 12);
	ASSERT_EQ(req.size(), 276u);
	struct nts_request r;
	ASSERT_EQ(nts_judge(req.data(), req.size(), lookup_7, r), NTS_AUTHENTIC);
	EXPECT_EQ(r.cookies, 1);
	Bytes random(nts_random_size(r), 0x33);
	EXPECT_EQ(nts_reply(req.data(), req.size(), r, master_7, random.data()), 228u);
}

// ---- Keys ----

static std::string temp_file(const char *text)
{
	char path[] = "/tmp/sntp-nts-keys.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	if (text) {
		EXPECT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
	}
	close(fd);
	return path;
}

TEST(Keys, TheFileAsWrittenAndRefusedOtherwise)
{
	const char *key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
	const struct {
		std::string text;
		enum nts_load want;
	} cases[] = {
	    {std::string("nts-keys-v1 86400 20000 ") + key + "\n", NTS_LOADED},
	    {std::string("# a comment\nnts-keys-v1 2 5 ") + key, NTS_LOADED},
	    {std::string("nts-keys-v1 1 5 ") + key, NTS_MALFORMED},        // period below 2 s
	    {std::string("nts-keys-v1 2592001 5 ") + key, NTS_MALFORMED},  // above 30 days
	    {std::string("nts-keys-v1 60 4294967296 ") + key, NTS_MALFORMED},
	    {std::string("nts-keys-v1 60 5 ") + std::string(key, 63), NTS_MALFORMED},
	    {std::string("nts-keys-v1 60 5 ") + key + "00", NTS_MALFORMED},
	    {std::string("nts-keys-v2 60 5 ") + key, NTS_MALFORMED},
	    {std::string("nts-keys-v1 60 5 ") + std::string(64, 'g'), NTS_MALFORMED},
	    {"", NTS_MALFORMED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		std::string path = temp_file(c.text.c_str());
		struct nts_keys k;
		EXPECT_EQ(nts_keys_read(path.c_str(), k), c.want);
		unlink(path.c_str());
	}
	struct nts_keys k;
	EXPECT_EQ(nts_keys_read("/nonexistent/keys", k), NTS_UNREADABLE);

	// Written and read back alike, mode 0600, no temporary left.
	struct nts_keys w = {3600, 123456, {}};
	for (size_t i = 0; i < NTS_KEY_SIZE; i++)
		w.key[i] = (unsigned char)(i * 9);
	std::string path = temp_file(nullptr);
	ASSERT_TRUE(nts_keys_write(path.c_str(), w));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
	ASSERT_EQ(nts_keys_read(path.c_str(), k), NTS_LOADED);
	EXPECT_EQ(k.period, w.period);
	EXPECT_EQ(k.index, w.index);
	EXPECT_EQ(memcmp(k.key, w.key, NTS_KEY_SIZE), 0);
	unlink(path.c_str());
}

// The chain: each period's key from the one before, so that a file moved
// on (rotated) gives the same keys from there, and none before it; within
// NTS_CHAIN_MAX periods.
TEST(Keys, TheChainAgreesFromAnyLink)
{
	struct nts_keys k = {60, 1000, {}};
	memset(k.key, 0x11, sizeof k.key);
	struct nts_master m1000, m1001, m1005, later;
	ASSERT_TRUE(nts_master_for(k, 1000, m1000));
	EXPECT_EQ(memcmp(m1000.key, k.key, NTS_KEY_SIZE), 0);
	ASSERT_TRUE(nts_master_for(k, 1001, m1001));
	EXPECT_NE(memcmp(m1001.key, m1000.key, NTS_KEY_SIZE), 0);
	unsigned char next[NTS_KEY_SIZE];
	nts_chain_next(k.key, next);
	EXPECT_EQ(memcmp(m1001.key, next, NTS_KEY_SIZE), 0);
	ASSERT_TRUE(nts_master_for(k, 1005, m1005));
	struct nts_keys moved = {60, 1001, {}};
	memcpy(moved.key, m1001.key, NTS_KEY_SIZE);
	ASSERT_TRUE(nts_master_for(moved, 1005, later));
	EXPECT_EQ(memcmp(later.key, m1005.key, NTS_KEY_SIZE), 0);
	EXPECT_FALSE(nts_master_for(moved, 1000, later));
	EXPECT_TRUE(nts_master_for(k, 1000 + NTS_CHAIN_MAX, later));
	EXPECT_FALSE(nts_master_for(k, 1000 + NTS_CHAIN_MAX + 1, later));
	EXPECT_EQ(nts_period_of(k, 60 * 1000 + 59), 1000u);
	EXPECT_EQ(nts_period_of(k, 60 * 1001), 1001u);
}
