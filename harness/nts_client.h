// SPDX-License-Identifier: ISC
// The NTS tests' and benchmark's client side: a request as an NTS client sends it (a
// Unique Identifier, one cookie, placeholders, the authenticator sealed
// with the client-to-server key), and the reply's authenticator opened
// with the server-to-client key. Built from the same nettle calls as the
// program, in the client's role.
#ifndef HARNESS_NTS_CLIENT_H
#define HARNESS_NTS_CLIENT_H

#include "nts.h"
#include "sntp.h"

#include <nettle/siv-cmac.h>
#include <string.h>

#include <vector>

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes &b, size_t v)
{
	b.push_back((unsigned char)(v >> 8));
	b.push_back((unsigned char)v);
}

inline void field(Bytes &b, uint16_t type, const Bytes &body)
{
	put16(b, type);
	put16(b, NTS_EF_HEADER + body.size());
	b.insert(b.end(), body.begin(), body.end());
}

inline size_t get16(const unsigned char *p)
{
	return (size_t)(p[0] << 8 | p[1]);
}

// Fixed keys, a Unique Identifier and nonces: every byte is visible.
inline struct nts_session test_session()
{
	struct nts_session s;
	for (size_t i = 0; i < NTS_KEY_SIZE; i++) {
		s.c2s[i] = (unsigned char)(0x10 + i);
		s.s2c[i] = (unsigned char)(0x80 + i);
	}
	return s;
}
inline struct nts_master test_master(uint32_t id, unsigned char fill = 0x42)
{
	struct nts_master m;
	m.id = id;
	memset(m.key, fill, sizeof m.key);
	return m;
}
inline Bytes test_cookie(const struct nts_master &m, const struct nts_session &s)
{
	Bytes c(NTS_COOKIE_SIZE);
	const unsigned char nonce[NTS_NONCE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	nts_cookie_seal(m, s, nonce, c.data());
	return c;
}
inline Bytes test_uid()
{
	Bytes u(NTS_UID_MIN);
	for (size_t i = 0; i < u.size(); i++)
		u[i] = (unsigned char)(0xA0 + i);
	return u;
}

// The key id a cookie carries.
inline uint32_t cookie_id(const Bytes &c)
{
	return (uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3];
}

// An NTS request: header, [48,84) Unique Identifier, [84,188) the cookie,
// then the placeholders (each as long as the cookie, or placeholder_body
// bytes of body), then the authenticator (nonce 16, tag 16, no
// plaintext), sealed over every byte before it.
inline Bytes nts_request_bytes(const Bytes &header, const Bytes &cookie, int placeholders,
                               const struct nts_session &s, size_t placeholder_body = 0)
{
	if (!placeholder_body)
		placeholder_body = cookie.size();
	Bytes b(header.begin(), header.begin() + SNTP_HEADER_SIZE);
	field(b, NTS_EF_UNIQUE_ID, test_uid());
	field(b, NTS_EF_COOKIE, cookie);
	for (int i = 0; i < placeholders; i++)
		field(b, NTS_EF_PLACEHOLDER, Bytes(placeholder_body, 0));
	Bytes auth;
	put16(auth, NTS_NONCE_SIZE);
	put16(auth, NTS_TAG_SIZE);
	Bytes nonce(NTS_NONCE_SIZE, 0x77);
	auth.insert(auth.end(), nonce.begin(), nonce.end());
	unsigned char tag[NTS_TAG_SIZE];
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, s.c2s);
	siv_cmac_aes128_encrypt_message(&ctx, nonce.size(), nonce.data(), b.size(), b.data(),
	                                sizeof tag, tag, nullptr);
	auth.insert(auth.end(), tag, tag + sizeof tag);
	field(b, NTS_EF_AUTHENTICATOR, auth);
	return b;
}

// The plaintext of an NTS reply's authenticator (the fresh cookie fields),
// opened with s's S2C key over every byte before it; false where it does
// not open or the field is not the reply's last.
inline bool open_reply(const unsigned char *r, size_t n, const struct nts_session &s,
                       Bytes &plain)
{
	size_t off = SNTP_HEADER_SIZE;
	while (off + NTS_EF_HEADER <= n && get16(r + off) != NTS_EF_AUTHENTICATOR)
		off += get16(r + off + 2) ? get16(r + off + 2) : n;
	if (off + 8 > n || off + get16(r + off + 2) != n)
		return false;
	size_t nonce_len = get16(r + off + 4), ct_len = get16(r + off + 6);
	const unsigned char *nonce = r + off + 8, *ct = nonce + ((nonce_len + 3) & ~(size_t)3);
	if (ct_len < NTS_TAG_SIZE || ct + ct_len > r + n)
		return false;
	plain.resize(ct_len - NTS_TAG_SIZE);
	struct siv_cmac_aes128_ctx ctx;
	siv_cmac_aes128_set_key(&ctx, s.s2c);
	return siv_cmac_aes128_decrypt_message(&ctx, nonce_len, nonce, off, r, plain.size(),
	                                       plain.data(), ct) == 1;
}

#endif
