// SPDX-License-Identifier: ISC
// sntp-responder: answers the SNTP request waiting on descriptor 0, and with
// -t every further one that comes while clients keep it busy. This file
// holds the command line and the serving loop, which decides each
// datagram's outcome in order; the reply's bytes are written in reply.cpp,
// every socket call is in net.cpp, every clock reading in clock.cpp, and
// who is answered under load in clients.cpp.
//
// Started by a super-server (inetd, xinetd, systemd) with a bound UDP socket
// as descriptors 0, 1 and 2; nothing is ever written to stdout or stderr on
// the request path. The exit status says whether the reply went out, or with
// -t whether descriptor 0 gave a datagram at all.
#include "responder.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

// SIGTERM ends a lingering run at once, but not between a batch's replies
// and their trace: a stop waits for the batch at hand (its trace's wait is
// bounded), so that no reply sent goes untraced.
static volatile sig_atomic_t serving, stop_asked;

// The outcome of slot's datagram, decided in order: whether it is a
// request, whether its sender is let through (a refusal costs no clock
// reading, no reply and no trace), and what its reply claims.
static struct outcome decide(const struct slot &sl, const struct options &opt)
{
	struct outcome o = {};
	o.verdict = reply_verdict(sl.buf, sl.len);
	o.admission = opt.lingering ? clients_admit(sl, o.verdict == ANSWER) : ADMIT;
	if (o.admission == KISS) {
		o.claim = CLAIM_KISS;
	} else if (o.verdict == ANSWER && o.admission == ADMIT && opt.clock_state) {
		o.asked_kernel = true;
		o.kernel = clock_kernel();
		o.claim = reply_claim(o.kernel);
	} else {
		o.claim = CLAIM_PRIMARY;
	}
	return o;
}

// Decides the got datagrams received into b, traces them with -d, and
// sends the replies. Returns how many replies could not be sent.
static int serve(int s, struct batch &b, int got, const struct options &opt)
{
	serving = 1;
	// The trace waits for the replies.
	if (opt.debug)
		log_hold();
	// Only a full batch asks how much more is waiting.
	if (opt.lingering)
		clients_batch(b, got, got == BATCH ? net_queue_fill(s) : 0.0);
	int replies[BATCH], n = 0;
	for (int i = 0; i < got; i++) {
		struct slot &sl = b.slot[i];
		sl.outcome = decide(sl, opt);
		if (opt.debug && sl.outcome.admission == ADMIT)
			log_trace(sl, sl.outcome);
		if (outcome_sends(sl.outcome))
			replies[n++] = i;
	}
	// Each reply is written whole just before the send, its transmit time
	// read as late as it can be. Without -k (or for a kiss, which gives no
	// time to take) the reply is that one reading throughout.
	for (int k = 0; k < n; k++) {
		struct slot &sl = b.slot[replies[k]];
		double now = clock_now();
		bool stamped = sl.arrival != SNTP_NO_TIME && sl.outcome.admission != KISS;
		reply_make(sl.buf, sl.outcome.claim, stamped ? sl.arrival : now, now);
	}
	int failed = n ? net_send(s, b, replies, n, !opt.lingering) : 0;
	if (opt.debug)
		log_flush();
	serving = 0;
	if (stop_asked)
		_exit(0);
	return failed;
}

// Serves descriptor s: the waiting datagram, then with -t a batch per
// system call until none has come for the window. Returns the exit status.
static int respond(int s, const struct options &opt)
{
	// Static: a one-shot start touches only the first slot's pages.
	static struct batch b;
	if (net_kind(s) != NET_UDP)
		return 1;
	net_start(s, opt);
	if (opt.lingering)
		clients_start(opt);
	// Everything that takes a file or a new socket is done: from here on,
	// only the calls that serving makes.
	int log_fd = opt.debug ? log_open() : -1;
	const char *why = "";
	if (!sandbox_enter(opt, log_fd, &why)) {
		char text[128];
		snprintf(text, sizeof text, "no system-call filter: %s; serving without it", why);
		log_message(LOG_WARNING, text);
	}

	// The datagram that woke us, alone.
	bool shut;
	if (net_receive(s, b, 1, shut) <= 0)
		return 1;
	int failed = serve(s, b, 1, opt);
	if (!opt.lingering)
		return failed ? 1 : 0;

	// Then batches, until the socket has been quiet for the window.
	struct timespec window;
	window.tv_sec = (time_t)opt.linger;
	window.tv_nsec = (long)((opt.linger - (double)window.tv_sec) * 1e9);
	while (!shut && net_await(s, window) == NET_READY) {
		int got = net_receive(s, b, BATCH, shut);
		if (got < 0)
			break;
		if (got > 0)
			serve(s, b, got, opt);
	}
	return 0;
}

// -t's and -r's values: digits with an optional decimal fraction, above 0
// and at most max. Parsed by hand: strtod would link locale code into the
// program.
static bool parse_decimal(const char *text, double max, double &value)
{
	double v = 0;
	int digits = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++, digits++) {
		v = v * 10 + (*p - '0');
		if (v > max)
			return false;
	}
	if (*p == '.') {
		double scale = 0.1;
		for (p++; *p >= '0' && *p <= '9'; p++, digits++, scale *= 0.1)
			v += (*p - '0') * scale;
	}
	if (*p != '\0' || digits == 0 || !(v > 0) || v > max)
		return false;
	value = v;
	return true;
}

// A launcher configured wrongly: says so to the logger and on standard error
// (the journal under systemd) and exits 2. The waiting datagram is read
// first, or a wait-mode super-server would start the program again for it
// at once, thousands of times a second. value is the option's bad value, or
// null for -r without -t.
[[noreturn]] static void config_error(int option, const char *value)
{
	net_drop(0);
	char text[160];
	int len;
	if (option == 't')
		len = snprintf(text, sizeof text,
		               "bad value \"%.40s\" for -t: want seconds, above 0 and at most %d",
		               value, (int)LINGER_MAX);
	else if (value)
		len = snprintf(text, sizeof text,
		               "bad value \"%.40s\" for -r: want replies a second, at least %.6f "
		               "and at most %d",
		               value, RATE_MIN, (int)RATE_MAX);
	else
		len = snprintf(text, sizeof text,
		               "-r needs -t: a run that answers one request has no rate to keep");
	if (len < 0)
		_exit(2);
	if ((size_t)len >= sizeof text)
		len = (int)sizeof text - 1;
	// The value is the launcher's text: keep it on one printable line.
	for (int i = 0; i < len; i++)
		if ((unsigned char)text[i] < 0x20 || (unsigned char)text[i] == 0x7F)
			text[i] = '?';
	log_message(LOG_ERR, text);
	text[len] = '\n';
	ssize_t ignored = write(2, text, (size_t)len + 1);
	(void)ignored;
	_exit(2);
}

// Unknown options are complained about by getopt and otherwise ignored, as
// are operands: a launcher's extra words must not cost the service. Options
// end at the first operand under every C library ("+": glibc's getopt would
// reorder them). -V prints the version and exits, descriptor 0 untouched.
static struct options parse_options(int argc, char **argv)
{
	struct options opt = {};
	int c;
	while ((c = getopt(argc, argv, "+dkr:st:V")) != -1) {
		if (c == 'V') {
			static const char version[] = "sntp-responder " SNTP_VERSION "\n";
			ssize_t n = write(1, version, sizeof version - 1);
			_exit(n == (ssize_t)sizeof version - 1 ? 0 : 1);
		}
		if (c == 'd')
			opt.debug = true;
		else if (c == 'k')
			opt.kernel_stamp = true;
		else if (c == 's')
			opt.clock_state = true;
		else if (c == 't' && !parse_decimal(optarg, LINGER_MAX, opt.linger))
			config_error(c, optarg);
		else if (c == 'r' &&
		         (!parse_decimal(optarg, RATE_MAX, opt.rate) || opt.rate < RATE_MIN))
			config_error(c, optarg);
		else if (c == '?' && (optopt == 't' || optopt == 'r'))
			config_error(optopt, ""); // last, with no value
	}
	opt.lingering = opt.linger > 0;
	if (opt.rate > 0 && !opt.lingering)
		config_error('r', nullptr);
	return opt;
}

static void stop(int)
{
	if (!serving)
		_exit(0);
	stop_asked = 1;
}

int main(int argc, char **argv)
{
	const struct options opt = parse_options(argc, argv);
	if (opt.lingering) {
		// Stopping the service ends it at once; nothing is left half-done
		// that a later start would miss.
		struct sigaction sa = {};
		sa.sa_handler = stop;
		sigaction(SIGTERM, &sa, nullptr);
	}
	// Straight out: nothing is buffered and no exit handler is registered,
	// so the C library's exit processing would only cost time per request.
	_exit(respond(0, opt));
}
