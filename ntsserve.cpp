// SPDX-License-Identifier: ISC
// The responder's NTS side (-K, in an NTS build): the key file read once
// before the filter, each admitted request carrying NTS fields judged
// (its cookie opened, its authenticator checked), and its reply's NTS
// part written after the header: fresh cookies sealed with the
// server-to-client key, or a NAK. A request with NTS fields is never
// answered without them; one without any is answered as ever.
#include "responder.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

// A NAK: a kiss-o'-death that says the cookie could not be used.
constexpr struct claim CLAIM_NTS_NAK = {SNTP_LEAP_ALARM, 0, 0, {'N', 'T', 'S', 'N'}};

static bool nts_on;
static struct nts_keys keys;
// The masters derived lately: the current period's and the one before.
static struct nts_master cache[2];
static bool cached[2];

void nts_serve_start(const char *path)
{
	enum nts_load got = nts_keys_read(path, keys);
	if (got == NTS_LOADED) {
		nts_on = true;
		return;
	}
	net_drop(0);
	if (got == NTS_UNREADABLE)
		complain("cannot read the NTS key file \"%.80s\" given by -K: %s", path,
		         strerror(errno));
	else
		complain("the NTS key file \"%.80s\" given by -K is not one \"nts-keys-v1 PERIOD "
		         "INDEX KEY\" line: make it with sntp-nts-keys",
		         path);
	_exit(2);
}

// The period the clock is in; 0 before the epoch (a clock not yet set
// has no key: every cookie gets a NAK).
static uint32_t current_period()
{
	double now = clock_now() - SNTP_EPOCH_OFFSET;
	return now > 0 ? nts_period_of(keys, (uint64_t)now) : 0;
}

// The master key for cookie id: the current period's, or the previous
// one's, derived once and kept for the rest of the run.
static bool master_for(uint32_t id, struct nts_master &m)
{
	uint32_t now = current_period();
	if (id != now && id + 1 != now)
		return false;
	int at = (int)(id & 1);
	if (!cached[at] || cache[at].id != id) {
		cached[at] = nts_master_for(keys, id, cache[at]);
		if (!cached[at])
			return false;
	}
	m = cache[at];
	return true;
}

void nts_serve_decide(struct slot &sl)
{
	struct outcome &o = sl.outcome;
	o.nts = NTS_PLAIN;
	if (!nts_on || o.verdict != ANSWER)
		return;
	// Refused, limited or kissed: no cipher is run for it. A kiss would go
	// out unauthenticated, which the client must ignore: none is sent.
	if (o.admission != ADMIT) {
		if (nts_walk(sl.buf, sl.len).any) {
			o.nts = NTS_DROP;
			if (o.admission == KISS)
				o.admission = LIMITED;
		}
		return;
	}
	o.nts = nts_judge(sl.buf, sl.len, master_for, sl.nts);
	if (o.nts == NTS_NAK)
		o.claim = CLAIM_NTS_NAK;
}

size_t nts_serve_reply(struct slot &sl)
{
	if (sl.outcome.nts == NTS_NAK)
		return nts_nak(sl.buf, sl.nts.f);
	if (sl.outcome.nts != NTS_AUTHENTIC)
		return SNTP_HEADER_SIZE;
	unsigned char random[NTS_NONCE_SIZE * (NTS_COOKIES + 1)];
	struct nts_master m;
	size_t want = nts_random_size(sl.nts), len = 0;
	if (master_for(current_period(), m) &&
	    getrandom(random, want, 0) == (ssize_t)want)
		len = nts_reply(sl.buf, sl.len, sl.nts, m, random);
	memset(&m, 0, sizeof m);
	memset(&sl.nts.s, 0, sizeof sl.nts.s);
	// Without a key or randomness no cookie can be made: a NAK sends the
	// client to a new key exchange.
	if (len == 0) {
		sl.buf[0] = (unsigned char)(SNTP_LEAP_ALARM << 6 | (sl.buf[0] & 0x3F));
		sl.buf[1] = 0;
		memcpy(sl.buf + SNTP_OFF_IDENTIFIER, CLAIM_NTS_NAK.identifier, 4);
		len = nts_nak(sl.buf, sl.nts.f);
	}
	return len;
}
