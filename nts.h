// SPDX-License-Identifier: ISC
// Network Time Security (RFC 8915) for an NTS build (SNTP_NTS): the master
// keys (ntskeys.cpp), the cookies and the protected requests and replies
// (nts.cpp), shared by the responder and the key-exchange program
// (ntske.cpp). Plain records and free functions over byte buffers; the
// cipher is nettle's AES-SIV-CMAC-256.
#ifndef NTS_H
#define NTS_H

#include <stddef.h>
#include <stdint.h>

// ---- the wire ----

constexpr uint16_t NTS_PROTOCOL_NTPV4 = 0;
constexpr uint16_t NTS_AEAD_AES_SIV_CMAC_256 = 15;
constexpr size_t NTS_KEY_SIZE = 32; // AES-SIV-CMAC-256: two AES-128 keys
constexpr size_t NTS_TAG_SIZE = 16;
constexpr size_t NTS_NONCE_SIZE = 16;

// Extension field types (RFC 7822 layout: type, length of the whole field).
constexpr uint16_t NTS_EF_UNIQUE_ID = 0x0104;
constexpr uint16_t NTS_EF_COOKIE = 0x0204;
constexpr uint16_t NTS_EF_PLACEHOLDER = 0x0304;
constexpr uint16_t NTS_EF_AUTHENTICATOR = 0x0404;
constexpr size_t NTS_EF_HEADER = 4;
constexpr size_t NTS_UID_MIN = 32; // the Unique Identifier's least body

// A cookie: key id (4) || nonce (16) || SIV(master key; C2S || S2C).
constexpr size_t NTS_COOKIE_SIZE = 4 + NTS_NONCE_SIZE + NTS_TAG_SIZE + 2 * NTS_KEY_SIZE;
// Cookies given at once: in a key exchange, and at most in a reply.
constexpr int NTS_COOKIES = 8;

// The largest datagram an NTS build reads: a request with a cookie and
// seven placeholders is 956 bytes; IPv6's least MTU less its headers.
constexpr size_t NTS_DATAGRAM_MAX = 1232;

// The exporter's label and context (protocol || AEAD || direction).
constexpr char NTS_EXPORTER_LABEL[] = "EXPORTER-network-time-security";

// ---- ntskeys.cpp: master keys from one file, a chain over the clock ----
//
// The file holds one key of the chain and the period it serves: a line
// "nts-keys-v1 PERIOD INDEX HEX", the key of period number INDEX (periods
// of PERIOD seconds counted from the Unix epoch). Each period's key is
// HKDF-SHA256 of the one before, so that every program holding the file
// agrees on the current and the previous key from the clock alone, and a
// rotation that rewrites the file with a later key forgets the earlier
// ones for good.

constexpr uint32_t NTS_PERIOD_MIN = 2;
constexpr uint32_t NTS_PERIOD_MAX = 30 * 86400;
constexpr uint32_t NTS_PERIOD_DEFAULT = 86400;
// Periods a run derives forward from the file's key at most: beyond, the
// file is stale (no rotation ran) and its keys are not used.
constexpr uint32_t NTS_CHAIN_MAX = 1024;

struct nts_keys {
	uint32_t period; // seconds each key serves
	uint32_t index;  // the period number of key below
	unsigned char key[NTS_KEY_SIZE];
};

// A master key to seal or open cookies with.
struct nts_master {
	uint32_t id; // its period number, which cookies carry
	unsigned char key[NTS_KEY_SIZE];
};

enum nts_load {
	NTS_LOADED,
	NTS_UNREADABLE, // no such file, or not readable
	NTS_MALFORMED,  // not one "nts-keys-v1 PERIOD INDEX HEX" line
};

// Reads the key file at path into k, once; errno says why it could not.
enum nts_load nts_keys_read(const char *path, struct nts_keys &k);
// The text of k as the file holds it; returns its length. size >= 128.
size_t nts_keys_format(const struct nts_keys &k, char *text, size_t size);
// Writes k to path atomically (a new file renamed over it), mode 0600.
bool nts_keys_write(const char *path, const struct nts_keys &k);
// The key after key in the chain.
void nts_chain_next(const unsigned char *key, unsigned char *next);
// The period number of Unix time t.
uint32_t nts_period_of(const struct nts_keys &k, uint64_t unix_seconds);
// The master key for period id, derived from k where id is at or after
// k's own and within NTS_CHAIN_MAX of it; false otherwise.
bool nts_master_for(const struct nts_keys &k, uint32_t id, struct nts_master &m);

// ---- nts.cpp: cookies, and the protected request and reply ----

// The keys a cookie holds: client-to-server and server-to-client.
struct nts_session {
	unsigned char c2s[NTS_KEY_SIZE];
	unsigned char s2c[NTS_KEY_SIZE];
};

// Seals s into the cookie at out (NTS_COOKIE_SIZE bytes) under m, with the
// nonce given (NTS_NONCE_SIZE random bytes).
void nts_cookie_seal(const struct nts_master &m, const struct nts_session &s,
                     const unsigned char *nonce, unsigned char *out);
// Opens the cookie of n bytes at in with m (whose id it must carry).
bool nts_cookie_open(const struct nts_master &m, const unsigned char *in, size_t n,
                     struct nts_session &s);
// The key id a cookie of n bytes carries; false where it is no cookie.
bool nts_cookie_id(const unsigned char *in, size_t n, uint32_t &id);

// Where a request's NTS fields are, as the walk over its extension
// fields finds them: offsets into the datagram.
struct nts_fields {
	bool any;         // some NTS field, well formed or not
	bool malformed;   // a field overruns the datagram, or is out of order
	size_t uid, uid_len;       // the Unique Identifier field, whole
	size_t cookie, cookie_len; // the first cookie's body
	size_t placeholders;       // how many
	size_t placeholder_len;    // the smallest placeholder field, whole
	size_t auth, auth_len;     // the authenticator field, whole
};

// Walks the extension fields after the header of the n bytes at buf,
// with strict bounds: every field at least 16 bytes, a multiple of 4,
// within the datagram; the authenticator, where there is one, last.
struct nts_fields nts_walk(const unsigned char *buf, size_t n);

enum nts_check {
	NTS_PLAIN,     // no NTS field: answered as any request
	NTS_AUTHENTIC, // cookie opened, authenticator good: an NTS reply
	NTS_NAK,       // a cookie that cannot be opened: an NTS NAK
	NTS_DROP,      // malformed, or a bad authenticator: nothing
};

// What an NTS request needs to be answered: its fields, and the keys its
// cookie held.
struct nts_request {
	struct nts_fields f;
	struct nts_session s;
	int cookies; // fresh cookies its reply carries
};

// The function that gives the master key for a cookie's id (the
// responder's keys at this time); false where there is none.
typedef bool (*nts_master_lookup)(uint32_t id, struct nts_master &m);
// Judges the request of n bytes at buf: its fields walked, its first
// cookie opened with the key lookup gives, its authenticator checked over
// every byte before it with the cookie's C2S key.
enum nts_check nts_judge(const unsigned char *buf, size_t n, nts_master_lookup lookup,
                         struct nts_request &r);
// Writes the NTS parts of the reply over the request at buf, whose first
// 48 bytes already are the reply's header: the Unique Identifier echoed,
// then the authenticator with r.cookies fresh cookies sealed under m,
// encrypted with the S2C key. random: NTS_NONCE_SIZE * (r.cookies + 1)
// bytes. Returns the reply's length, never more than the request's n.
size_t nts_reply(unsigned char *buf, size_t n, const struct nts_request &r,
                 const struct nts_master &m, const unsigned char *random);
// A NAK's NTS part over the request at buf (header already written): the
// Unique Identifier echoed, and nothing else. Returns the length.
size_t nts_nak(unsigned char *buf, const struct nts_fields &f);
// Bytes of randomness nts_reply wants for r.
inline size_t nts_random_size(const struct nts_request &r)
{
	return NTS_NONCE_SIZE * (size_t)(r.cookies + 1);
}

#endif
