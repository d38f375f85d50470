// SPDX-License-Identifier: ISC
// Fuzz target: the walk over an NTS request's extension fields and its
// judgement (an NTS build). Each input is taken twice: as a datagram as
// received, which must never be authentic, whose fields must lie inside
// it, and whose NAK must fit in it; and as the shape of a request (its
// header, how many placeholders and how long, what follows) that the
// target then seals as a client would, which must be authentic, and whose
// reply must fit in the request and open for the client.
#include "nts.h"
#include "nts_client.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static struct nts_master fuzz_master = test_master(1);
static bool any_id(uint32_t id, struct nts_master &m)
{
	m = fuzz_master;
	m.id = id;
	return true;
}

static void as_received(const uint8_t *data, size_t size)
{
	if (size < 48 || size > NTS_DATAGRAM_MAX)
		return;
	Bytes buf(data, data + size);
	struct nts_request r;
	enum nts_check c = nts_judge(buf.data(), size, any_id, r);
	if (c == NTS_AUTHENTIC)
		abort();
	const struct nts_fields &f = r.f;
	if (f.uid + f.uid_len > size || f.cookie + f.cookie_len > size || f.auth + f.auth_len > size)
		abort();
	if (c == NTS_NAK && nts_nak(buf.data(), f) > size)
		abort();
}

static void as_shape(const uint8_t *data, size_t size)
{
	if (size < 50)
		return;
	int placeholders = data[48] % 10;
	// A placeholder field of 16 bytes and more (RFC 7822), or as long as
	// the cookie field.
	size_t body = data[49] % 40 ? 12 + 4 * (size_t)(data[49] % 40) : 0;
	struct nts_session s = test_session();
	Bytes req = nts_request_bytes(Bytes(data, data + 48), test_cookie(fuzz_master, s),
	                              placeholders, s, body);
	if (req.size() > NTS_DATAGRAM_MAX)
		return;
	struct nts_request r;
	if (nts_judge(req.data(), req.size(), any_id, r) != NTS_AUTHENTIC)
		abort();
	Bytes random(nts_random_size(r), data[0]);
	Bytes buf = req;
	size_t n = nts_reply(buf.data(), buf.size(), r, fuzz_master, random.data());
	Bytes plain;
	if (n == 0 || n > req.size() || !open_reply(buf.data(), n, s, plain) ||
	    plain.size() != (size_t)r.cookies * (NTS_EF_HEADER + NTS_COOKIE_SIZE))
		abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	as_received(data, size);
	as_shape(data, size);
	return 0;
}
