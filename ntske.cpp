// SPDX-License-Identifier: ISC
// sntp-nts-ke: the NTS key exchange (RFC 8915 section 4) on the TCP
// connection a super-server passes as descriptor 0 (inetd "nowait",
// systemd Accept=yes), then exits. TLS 1.3 only, ALPN "ntske/1" required;
// the answer is NTPv4 with AEAD_AES_SIV_CMAC_256 and eight cookies sealed
// under the current master key of the key file that sntp-responder -K
// reads, so that the responder opens them with nothing shared but the
// file and the clock.
//
// Descriptors 0, 1 and 2 may all be the connection: what the program says
// goes to the system logger (LOG_DAEMON) and, where standard error is no
// socket, there too. Every refusal is one line, naming the client.
#include "nts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

// ntskefilter.cpp: the system-call filter for the exchange itself.
bool ke_filter_enter(const char **why);

// A handshake, and each read of the request after it, gets at most this;
// the whole connection at most HARD_LIMIT_S, after which SIGALRM ends it.
constexpr unsigned TLS_TIMEOUT_MS = 5000;
constexpr unsigned HARD_LIMIT_S = 15;
// The longest request read: the clients seen send a few dozen bytes.
constexpr size_t REQUEST_MAX = 4096;
constexpr char ALPN[] = "ntske/1";
constexpr char USAGE[] = "usage: sntp-nts-ke -K keyfile -c certificate -k tlskey [-p ntpport] "
                         "[-S ntpserver] [-dhV]";

// Record types (RFC 8915 section 4.1); the high bit marks a critical one.
enum record_type : uint16_t {
	END_OF_MESSAGE = 0,
	NEXT_PROTOCOL = 1,
	ERROR = 2,
	WARNING = 3,
	AEAD_ALGORITHM = 4,
	NEW_COOKIE = 5,
	SERVER_NEGOTIATION = 6,
	PORT_NEGOTIATION = 7,
};
constexpr uint16_t CRITICAL = 0x8000;
enum ke_error : uint16_t { UNRECOGNIZED_CRITICAL = 0, BAD_REQUEST = 1, INTERNAL_ERROR = 2 };

struct ke_options {
	const char *key_file, *cert, *tls_key, *server;
	unsigned port; // 0: NTP is on 123, no Port Negotiation
	bool debug;
};

static char peer[INET6_ADDRSTRLEN + 16] = "?";
// Standard error is read by a person (no socket): asked once, at the start.
static bool stderr_read;

// One line to the logger and, where standard error is no socket, there.
static void say(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void say(int priority, const char *format, ...)
{
	char text[300];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	syslog(priority, "%s", text);
	// Written whole, without stdio: its buffering would ask what the
	// descriptor is, which the filter refuses.
	char line[sizeof text + 16];
	int n = snprintf(line, sizeof line, "sntp-nts-ke: %s\n", text);
	if (stderr_read && n > 0) {
		ssize_t ignored = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
		(void)ignored;
	}
}

// The client as the log names it: "ADDRESS port PORT".
static void name_peer(int s)
{
	struct sockaddr_storage ss = {};
	socklen_t len = sizeof ss;
	char host[INET6_ADDRSTRLEN] = "?";
	unsigned port = 0;
	if (getpeername(s, (struct sockaddr *)&ss, &len) < 0)
		return;
	if (ss.ss_family == AF_INET) {
		const struct sockaddr_in *in = (const struct sockaddr_in *)&ss;
		inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
		port = ntohs(in->sin_port);
	} else if (ss.ss_family == AF_INET6) {
		const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&ss;
		inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
		port = ntohs(in6->sin6_port);
	}
	snprintf(peer, sizeof peer, "%s port %u", host, port);
}

[[noreturn]] static void usage_error(const char *why)
{
	say(LOG_ERR, "%s; %s", why, USAGE);
	_exit(2);
}

static struct ke_options parse(int argc, char **argv)
{
	struct ke_options o = {};
	int c;
	while ((c = getopt(argc, argv, "+c:dhK:k:p:S:V")) != -1) {
		if (c == 'c')
			o.cert = optarg;
		else if (c == 'd')
			o.debug = true;
		else if (c == 'K')
			o.key_file = optarg;
		else if (c == 'k')
			o.tls_key = optarg;
		else if (c == 'S' && strlen(optarg) > 255)
			usage_error("bad value for -S: want the NTP server's name or address, at most "
			            "255 bytes");
		else if (c == 'S')
			o.server = optarg;
		else if (c == 'p') {
			char *end;
			unsigned long v = strtoul(optarg, &end, 10);
			if (*end || v == 0 || v > 65535)
				usage_error("bad value for -p: want the NTP port, 1 to 65535");
			o.port = v == 123 ? 0 : (unsigned)v;
		} else if (c == 'V' || c == 'h') {
			dprintf(1, "%s\n", c == 'V' ? "sntp-nts-ke " SNTP_VERSION : USAGE);
			_exit(0);
		} else
			usage_error("unknown option");
	}
	if (!o.key_file || !o.cert || !o.tls_key)
		usage_error("-K, -c and -k are needed");
	return o;
}

// ---- Records ----

struct out {
	unsigned char b[2048];
	size_t n;
};

static void record(struct out &o, uint16_t type, const void *body, size_t len)
{
	o.b[o.n] = (unsigned char)(type >> 8);
	o.b[o.n + 1] = (unsigned char)type;
	o.b[o.n + 2] = (unsigned char)(len >> 8);
	o.b[o.n + 3] = (unsigned char)len;
	if (len)
		memcpy(o.b + o.n + 4, body, len);
	o.n += 4 + len;
}

static void record16(struct out &o, uint16_t type, uint16_t v)
{
	const unsigned char body[2] = {(unsigned char)(v >> 8), (unsigned char)v};
	record(o, type, body, 2);
}

// What the client asked, as its records say.
struct ke_request {
	bool complete;              // ended by End of Message, with nothing after
	bool next_protocol, ntpv4;  // a Next Protocol record; NTPv4 in it
	bool aead, siv;             // an AEAD record; AES-SIV-CMAC-256 in it
	int error;                  // -1, or the Error record's code to send
	const char *why;            // for the log
};

static struct ke_request read_records(const unsigned char *b, size_t n)
{
	struct ke_request r = {};
	r.error = -1;
	size_t off = 0;
	while (off + 4 <= n && !r.complete) {
		uint16_t type = (uint16_t)(b[off] << 8 | b[off + 1]);
		size_t len = (size_t)(b[off + 2] << 8 | b[off + 3]);
		if (len > n - off - 4)
			return r; // not all here yet
		const unsigned char *body = b + off + 4;
		bool critical = type & CRITICAL;
		off += 4 + len;
		switch (type & ~CRITICAL) {
		case END_OF_MESSAGE:
			r.complete = true;
			if (len || off != n) {
				r.error = BAD_REQUEST;
				r.why = "bytes in or after End of Message";
			}
			break;
		case NEXT_PROTOCOL:
		case AEAD_ALGORITHM: {
			bool np = (type & ~CRITICAL) == NEXT_PROTOCOL;
			bool &seen = np ? r.next_protocol : r.aead;
			if (seen || len % 2) {
				r.error = BAD_REQUEST;
				r.why = np ? "a second or odd Next Protocol record"
				           : "a second or odd AEAD Algorithm record";
			}
			seen = true;
			for (size_t i = 0; i + 1 < len; i += 2) {
				uint16_t id = (uint16_t)(body[i] << 8 | body[i + 1]);
				if (np && id == NTS_PROTOCOL_NTPV4)
					r.ntpv4 = true;
				if (!np && id == NTS_AEAD_AES_SIV_CMAC_256)
					r.siv = true;
			}
			break;
		}
		case ERROR:
		case WARNING:
			r.error = BAD_REQUEST;
			r.why = "an Error or Warning record from the client";
			break;
		case NEW_COOKIE:
		case SERVER_NEGOTIATION:
		case PORT_NEGOTIATION:
			break; // a client's hints: the server says where NTP is
		default:
			if (critical && r.error < 0) {
				r.error = UNRECOGNIZED_CRITICAL;
				r.why = "an unrecognised critical record";
			}
		}
	}
	if (r.complete && r.error < 0 && !r.next_protocol) {
		r.error = BAD_REQUEST;
		r.why = "no Next Protocol record";
	} else if (r.complete && r.error < 0 && r.ntpv4 && !r.aead) {
		r.error = BAD_REQUEST;
		r.why = "no AEAD Algorithm record";
	}
	return r;
}

// ---- The exchange ----

static bool exported(gnutls_session_t s, unsigned char direction, unsigned char *key)
{
	const unsigned char context[5] = {0, NTS_PROTOCOL_NTPV4, 0, NTS_AEAD_AES_SIV_CMAC_256,
	                                  direction};
	return gnutls_prf_rfc5705(s, sizeof NTS_EXPORTER_LABEL - 1, NTS_EXPORTER_LABEL,
	                          sizeof context, (const char *)context, NTS_KEY_SIZE,
	                          (char *)key) == GNUTLS_E_SUCCESS;
}

// The answer to r: the protocol, the AEAD, the cookies and where NTP is;
// or an Error record. Returns false where the exchange is refused.
static bool answer(gnutls_session_t s, const struct ke_request &r, const struct nts_keys &keys,
                   const struct ke_options &opt, struct out &o)
{
	if (r.error >= 0) {
		record16(o, CRITICAL | ERROR, (uint16_t)r.error);
		record(o, CRITICAL | END_OF_MESSAGE, nullptr, 0);
		say(LOG_NOTICE, "refused %s: %s (Error %d sent)", peer, r.why, r.error);
		return false;
	}
	if (!r.ntpv4 || !r.siv) {
		// Nothing in common: an empty record says so.
		record(o, CRITICAL | NEXT_PROTOCOL, "\0", r.ntpv4 ? 2 : 0);
		if (r.ntpv4)
			record(o, CRITICAL | AEAD_ALGORITHM, nullptr, 0);
		record(o, CRITICAL | END_OF_MESSAGE, nullptr, 0);
		say(LOG_NOTICE, "refused %s: %s", peer,
		    r.ntpv4 ? "no AEAD it offers is AES-SIV-CMAC-256 (15)"
		            : "no protocol it offers is NTPv4 (0)");
		return false;
	}
	struct nts_master m;
	struct nts_session keys_of = {};
	time_t now = time(nullptr);
	bool have = now > 0 && nts_master_for(keys, nts_period_of(keys, (uint64_t)now), m);
	unsigned char random[NTS_COOKIES * NTS_NONCE_SIZE];
	if (!have || getrandom(random, sizeof random, 0) != (ssize_t)sizeof random ||
	    !exported(s, 0, keys_of.c2s) || !exported(s, 1, keys_of.s2c)) {
		record16(o, CRITICAL | ERROR, INTERNAL_ERROR);
		record(o, CRITICAL | END_OF_MESSAGE, nullptr, 0);
		say(LOG_ERR, "refused %s: %s (Error 2 sent)", peer,
		    have ? "no keys from TLS, or no randomness"
		         : "no master key for this time: the clock is before the key file's "
		           "period, or the file is stale (sntp-nts-keys rotate)");
		return false;
	}
	record16(o, CRITICAL | NEXT_PROTOCOL, NTS_PROTOCOL_NTPV4);
	record16(o, CRITICAL | AEAD_ALGORITHM, NTS_AEAD_AES_SIV_CMAC_256);
	for (int i = 0; i < NTS_COOKIES; i++) {
		unsigned char cookie[NTS_COOKIE_SIZE];
		nts_cookie_seal(m, keys_of, random + NTS_NONCE_SIZE * (size_t)i, cookie);
		record(o, NEW_COOKIE, cookie, sizeof cookie);
	}
	if (opt.server)
		record(o, CRITICAL | SERVER_NEGOTIATION, opt.server, strlen(opt.server));
	if (opt.port)
		record16(o, CRITICAL | PORT_NEGOTIATION, (uint16_t)opt.port);
	record(o, CRITICAL | END_OF_MESSAGE, nullptr, 0);
	memset(&m, 0, sizeof m);
	memset(&keys_of, 0, sizeof keys_of);
	return true;
}

// Reads records until End of Message, within REQUEST_MAX bytes.
static bool read_request(gnutls_session_t s, struct ke_request &r)
{
	unsigned char b[REQUEST_MAX];
	size_t n = 0;
	for (;;) {
		ssize_t got = gnutls_record_recv(s, b + n, sizeof b - n);
		if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED)
			continue;
		if (got <= 0) {
			say(LOG_NOTICE, "refused %s: the request ended before End of Message (%s)",
			    peer, got == 0 ? "closed" : gnutls_strerror((int)got));
			return false;
		}
		n += (size_t)got;
		r = read_records(b, n);
		if (r.complete)
			return true;
		if (n == sizeof b) {
			say(LOG_NOTICE, "refused %s: a request of more than %zu bytes", peer, sizeof b);
			return false;
		}
	}
}

static int exchange(const struct ke_options &opt, const struct nts_keys &keys)
{
	gnutls_certificate_credentials_t cred;
	gnutls_priority_t prio;
	gnutls_session_t s;
	int e = GNUTLS_E_MEMORY_ERROR;
	if (gnutls_certificate_allocate_credentials(&cred) < 0 ||
	    (e = gnutls_certificate_set_x509_key_file(cred, opt.cert, opt.tls_key,
	                                              GNUTLS_X509_FMT_PEM)) < 0) {
		say(LOG_ERR, "cannot load the certificate %s and its key %s: %s", opt.cert,
		    opt.tls_key, gnutls_strerror(e));
		return 2;
	}
	const gnutls_datum_t alpn = {(unsigned char *)const_cast<char *>(ALPN), sizeof ALPN - 1};
	if (gnutls_priority_init(&prio, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) < 0 ||
	    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0 ||
	    gnutls_priority_set(s, prio) < 0 ||
	    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred) < 0 ||
	    gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) {
		say(LOG_ERR, "cannot set up TLS");
		return 2;
	}
	gnutls_transport_set_int(s, 0);
	gnutls_handshake_set_timeout(s, TLS_TIMEOUT_MS);
	gnutls_record_set_timeout(s, TLS_TIMEOUT_MS);
	const char *why = "";
	if (!ke_filter_enter(&why))
		say(LOG_WARNING, "no system-call filter: %s; going on without it", why);

	do
		e = gnutls_handshake(s);
	while (e < 0 && !gnutls_error_is_fatal(e));
	gnutls_datum_t chosen = {nullptr, 0};
	if (e < 0) {
		say(LOG_NOTICE, "refused %s: TLS handshake failed: %s (TLS 1.3 and ALPN %s only)", peer,
		    gnutls_strerror(e), ALPN);
		return 1;
	}
	if (gnutls_alpn_get_selected_protocol(s, &chosen) < 0 || chosen.size != sizeof ALPN - 1 ||
	    memcmp(chosen.data, ALPN, chosen.size) != 0) {
		say(LOG_NOTICE, "refused %s: no ALPN %s", peer, ALPN);
		gnutls_bye(s, GNUTLS_SHUT_WR);
		return 1;
	}
	struct ke_request r;
	if (!read_request(s, r))
		return 1;
	struct out o = {};
	bool ok = answer(s, r, keys, opt, o);
	for (size_t sent = 0; sent < o.n;) {
		ssize_t n = gnutls_record_send(s, o.b + sent, o.n - sent);
		if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
			continue;
		if (n < 0) {
			say(LOG_NOTICE, "%s went away before the answer was sent: %s", peer,
			    gnutls_strerror((int)n));
			return 1;
		}
		sent += (size_t)n;
	}
	memset(o.b, 0, sizeof o.b);
	gnutls_bye(s, GNUTLS_SHUT_WR);
	if (ok && opt.debug)
		say(LOG_INFO, "%s: %d cookies given", peer, NTS_COOKIES);
	return ok ? 0 : 1;
}

int main(int argc, char **argv)
{
	openlog("sntp-nts-ke", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	// The logger's time zone, read now: under the filter no file opens.
	tzset();
	struct stat st;
	stderr_read = fstat(2, &st) == 0 && !S_ISSOCK(st.st_mode);
	const struct ke_options opt = parse(argc, argv);
	alarm(HARD_LIMIT_S);
	int type = 0;
	socklen_t len = sizeof type;
	if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM) {
		say(LOG_ERR, "descriptor 0 is not a TCP connection: sntp-nts-ke answers the "
		             "connection a super-server passes it; see docs/nts.md");
		return 2;
	}
	name_peer(0);
	// Each record is one small write: without this the answer's last
	// segment waits for the client's delayed acknowledgement.
	int on = 1;
	setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	struct nts_keys keys;
	enum nts_load got = nts_keys_read(opt.key_file, keys);
	if (got != NTS_LOADED) {
		say(LOG_ERR, "refused %s: the key file %s %s", peer, opt.key_file,
		    got == NTS_UNREADABLE ? "cannot be read" : "is malformed");
		return 2;
	}
	int status = exchange(opt, keys);
	memset(&keys, 0, sizeof keys);
	_exit(status);
}
