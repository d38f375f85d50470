// SPDX-License-Identifier: ISC
// NTS cookies and the NTS-protected request and reply: the walk over a
// request's extension fields, the cookie opened, the authenticator
// checked, and the reply's authenticator sealed over fresh cookies. Pure:
// bytes, keys and randomness come in; the cipher is nettle's.
#include "nts.h"

#include <nettle/siv-cmac.h>
#include <string.h>

static uint16_t get16(const unsigned char *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

static void put16(unsigned char *p, size_t v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

static uint32_t get32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put32(unsigned char *p, uint32_t v)
{
	put16(p, v >> 16);
	put16(p + 2, v & 0xFFFF);
}

static size_t pad4(size_t n)
{
	return (n + 3) & ~(size_t)3;
}

// ---- Cookies ----

void nts_cookie_seal(const struct nts_master &m, const struct nts_session &s,
                     const unsigned char *nonce, unsigned char *out)
{
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, m.key);
	unsigned char plain[2 * NTS_KEY_SIZE];
	memcpy(plain, s.c2s, NTS_KEY_SIZE);
	memcpy(plain + NTS_KEY_SIZE, s.s2c, NTS_KEY_SIZE);
	put32(out, m.id);
	memcpy(out + 4, nonce, NTS_NONCE_SIZE);
	// The key id is bound to the sealed keys: a cookie moved to another id
	// does not open.
	siv_cmac_aes128_encrypt_message(&ctx, NTS_NONCE_SIZE, out + 4, 4, out,
	                                NTS_TAG_SIZE + sizeof plain, out + 4 + NTS_NONCE_SIZE,
	                                plain);
	memset(plain, 0, sizeof plain);
}

bool nts_cookie_id(const unsigned char *in, size_t n, uint32_t &id)
{
	if (n != NTS_COOKIE_SIZE)
		return false;
	id = get32(in);
	return true;
}

bool nts_cookie_open(const struct nts_master &m, const unsigned char *in, size_t n,
                     struct nts_session &s)
{
	uint32_t id;
	if (!nts_cookie_id(in, n, id) || id != m.id)
		return false;
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, m.key);
	unsigned char plain[2 * NTS_KEY_SIZE];
	if (!siv_cmac_aes128_decrypt_message(&ctx, NTS_NONCE_SIZE, in + 4, 4, in, sizeof plain,
	                                     plain, in + 4 + NTS_NONCE_SIZE))
		return false;
	memcpy(s.c2s, plain, NTS_KEY_SIZE);
	memcpy(s.s2c, plain + NTS_KEY_SIZE, NTS_KEY_SIZE);
	memset(plain, 0, sizeof plain);
	return true;
}

// ---- The walk over extension fields ----

static bool is_nts_type(uint16_t type)
{
	return type == NTS_EF_UNIQUE_ID || type == NTS_EF_COOKIE || type == NTS_EF_PLACEHOLDER ||
	       type == NTS_EF_AUTHENTICATOR;
}

struct nts_fields nts_walk(const unsigned char *buf, size_t n)
{
	struct nts_fields f = {};
	size_t off = 48;
	while (off < n) {
		// A field's type is read where its header fits, so that a
		// truncated NTS field is still known for one.
		if (n - off < NTS_EF_HEADER) {
			f.malformed = true;
			break;
		}
		uint16_t type = get16(buf + off);
		size_t len = get16(buf + off + 2);
		f.any |= is_nts_type(type);
		if (len < 16 || len % 4 || len > n - off || f.auth) {
			// Past the authenticator nothing may follow; and a field that
			// overruns the datagram ends the walk.
			f.malformed = true;
			break;
		}
		if (type == NTS_EF_UNIQUE_ID) {
			if (f.uid || len - NTS_EF_HEADER < NTS_UID_MIN)
				f.malformed = true;
			f.uid = off;
			f.uid_len = len;
		} else if (type == NTS_EF_COOKIE) {
			if (f.cookie)
				f.malformed = true;
			f.cookie = off + NTS_EF_HEADER;
			f.cookie_len = len - NTS_EF_HEADER;
		} else if (type == NTS_EF_PLACEHOLDER) {
			f.placeholders++;
			if (!f.placeholder_len || len < f.placeholder_len)
				f.placeholder_len = len;
		} else if (type == NTS_EF_AUTHENTICATOR) {
			f.auth = off;
			f.auth_len = len;
		}
		off += len;
	}
	return f;
}

// ---- The request ----

// The reply's length with k cookies, given the request's Unique
// Identifier field.
static size_t reply_length(const struct nts_fields &f, int k)
{
	return 48 + f.uid_len + NTS_EF_HEADER + 4 + NTS_NONCE_SIZE + NTS_TAG_SIZE +
	       (size_t)k * (NTS_EF_HEADER + NTS_COOKIE_SIZE);
}

enum nts_check nts_judge(const unsigned char *buf, size_t n, nts_master_lookup lookup,
                         struct nts_request &r)
{
	r = {};
	r.f = nts_walk(buf, n);
	const struct nts_fields &f = r.f;
	if (!f.any)
		return NTS_PLAIN;
	if (f.malformed || !f.uid || !f.cookie || !f.auth)
		return NTS_DROP;
	// The authenticator's body: nonce length, ciphertext length, the
	// nonce and the ciphertext, each padded to 4 bytes.
	const unsigned char *a = buf + f.auth + NTS_EF_HEADER;
	size_t body = f.auth_len - NTS_EF_HEADER;
	size_t nonce_len = get16(a), ct_len = get16(a + 2);
	if (nonce_len < NTS_NONCE_SIZE || ct_len < NTS_TAG_SIZE ||
	    4 + pad4(nonce_len) + pad4(ct_len) > body)
		return NTS_DROP;
	uint32_t id;
	struct nts_master m;
	if (!nts_cookie_id(buf + f.cookie, f.cookie_len, id) || !lookup(id, m) ||
	    !nts_cookie_open(m, buf + f.cookie, f.cookie_len, r.s)) {
		memset(&m, 0, sizeof m);
		return NTS_NAK;
	}
	memset(&m, 0, sizeof m);
	// Every byte before the authenticator is its associated data. What the
	// client encrypted (nothing, from the clients seen) is read and left.
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, r.s.c2s);
	unsigned char plain[NTS_DATAGRAM_MAX];
	if (ct_len - NTS_TAG_SIZE > sizeof plain ||
	    !siv_cmac_aes128_decrypt_message(&ctx, nonce_len, a + 4, f.auth, buf,
	                                     ct_len - NTS_TAG_SIZE, plain,
	                                     a + 4 + pad4(nonce_len))) {
		memset(&r.s, 0, sizeof r.s);
		return NTS_DROP;
	}
	// One cookie for the one used, one more for each placeholder, as many
	// as fit in the request's length.
	int k = (int)f.placeholders + 1;
	if (k > NTS_COOKIES)
		k = NTS_COOKIES;
	while (k > 0 && reply_length(f, k) > n)
		k--;
	r.cookies = k;
	return NTS_AUTHENTIC;
}

// ---- The reply ----

// The Unique Identifier field moved to just after the header.
static size_t echo_uid(unsigned char *buf, const struct nts_fields &f)
{
	memmove(buf + 48, buf + f.uid, f.uid_len);
	return 48 + f.uid_len;
}

size_t nts_nak(unsigned char *buf, const struct nts_fields &f)
{
	return echo_uid(buf, f);
}

size_t nts_reply(unsigned char *buf, size_t n, const struct nts_request &r,
                 const struct nts_master &m, const unsigned char *random)
{
	size_t off = echo_uid(buf, r.f);
	// The plaintext: one NTS Cookie field per fresh cookie.
	unsigned char plain[NTS_COOKIES * (NTS_EF_HEADER + NTS_COOKIE_SIZE)];
	size_t plain_len = 0;
	for (int i = 0; i < r.cookies; i++) {
		put16(plain + plain_len, NTS_EF_COOKIE);
		put16(plain + plain_len + 2, NTS_EF_HEADER + NTS_COOKIE_SIZE);
		nts_cookie_seal(m, r.s, random + NTS_NONCE_SIZE * (size_t)i,
		                plain + plain_len + NTS_EF_HEADER);
		plain_len += NTS_EF_HEADER + NTS_COOKIE_SIZE;
	}
	const unsigned char *nonce = random + NTS_NONCE_SIZE * (size_t)r.cookies;
	size_t ct_len = NTS_TAG_SIZE + plain_len;
	size_t field = NTS_EF_HEADER + 4 + NTS_NONCE_SIZE + ct_len;
	if (off + field > n)
		return 0; // nts_judge counted the cookies so that this never is
	unsigned char *a = buf + off;
	put16(a, NTS_EF_AUTHENTICATOR);
	put16(a + 2, field);
	put16(a + 4, NTS_NONCE_SIZE);
	put16(a + 6, ct_len);
	memcpy(a + 8, nonce, NTS_NONCE_SIZE);
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, r.s.s2c);
	siv_cmac_aes128_encrypt_message(&ctx, NTS_NONCE_SIZE, a + 8, off, buf, ct_len,
	                                a + 8 + NTS_NONCE_SIZE, plain);
	memset(plain, 0, sizeof plain);
	return off + field;
}
