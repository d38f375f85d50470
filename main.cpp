// SPDX-License-Identifier: ISC
// sntp-responder: answers the SNTP request waiting on descriptor 0, and with
// -t every further one that comes while clients keep it busy. This file
// holds the command line and the serving loop, which decides in order;
// the reply's bytes are written in reply.cpp, every socket call is in
// net.cpp, every clock reading in clock.cpp, and who is answered under
// load in clients.cpp.
//
// Started by a super-server (inetd, xinetd, systemd) with a bound UDP socket
// as descriptors 0, 1 and 2; nothing is ever written to stdout or stderr on
// the request path. The exit status says whether the reply went out, or with
// -t whether descriptor 0 gave a datagram at all.
#include "responder.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

constexpr double MAX_LINGER = 3600.0;
constexpr double MAX_RATE = 10000.0;

// SIGTERM ends a lingering run at once, but not between a batch's replies
// and their trace: a stop waits for the batch at hand (its trace's wait is
// bounded), so that no reply sent goes untraced.
static volatile sig_atomic_t serving, stop_asked;

// Decides slot's reply in place and traces it with -d. Returns false when
// the datagram gets no reply.
static bool answer(struct slot &sl, const struct options &opt, bool lingering)
{
	enum verdict v = reply_verdict(sl.buf, sl.len);
	// A lingering run first asks whether the sender is to be answered at
	// all: a refusal costs no clock reading, no reply and no trace.
	if (lingering) {
		enum admission a = clients_admit(sl, v == ANSWER);
		if (a == REFUSE)
			return false;
		if (a == KISS) {
			reply_kiss(sl.buf, clock_now());
			return true;
		}
	}
	if (v == TOO_SHORT) {
		if (opt.debug) {
			char text[64];
			snprintf(text, sizeof text, "short request of %d bytes, not answered",
			         (int)sl.len);
			log_message(LOG_DEBUG, text);
		}
		return false;
	}
	// The trace shows the request as it came.
	const char *dump = nullptr;
	if (opt.debug) {
		struct sntp request;
		sntp_unpack(request, sl.buf);
		dump = sntp_inspect(request);
	}
	if (v == IS_A_REPLY) {
		if (dump)
			log_message(LOG_DEBUG, dump);
		return false;
	}
	struct claim claim = CLAIM_PRIMARY;
	char why[128];
	why[0] = '\0';
	if (opt.clock_state)
		claim = clock_kernel_claim(why, sizeof why);
	if (dump)
		log_trace(dump, why);
	double now = clock_now();
	// Without -k the reply is one reading, whatever the socket carries.
	bool stamped = opt.kernel_stamp && sl.arrival != SNTP_NO_TIME;
	reply_make(sl.buf, claim, stamped ? sl.arrival : now, now);
	return true;
}

// Answers the got datagrams received into b, and sends the replies; shut
// is set when one of them shows the socket shut down. Returns how many
// replies could not be sent.
static int serve(int s, struct batch &b, int got, const struct options &opt, bool lingering,
                 bool &shut)
{
	serving = 1;
	// The trace waits for the replies.
	if (opt.debug)
		log_hold();
	// Only a full batch asks how much more is waiting.
	if (lingering)
		clients_batch(b, got, got == BATCH ? net_queue_fill(s) : 0.0);
	int replies[BATCH], n = 0;
	shut = false;
	for (int i = 0; i < got && !shut; i++) {
		// A socket shut down for reading gives a datagram with no sender.
		shut = b.slot[i].peer_len == 0;
		if (!shut && answer(b.slot[i], opt, lingering))
			replies[n++] = i;
	}
	// With the arrival time known, the transmit time is read as late as
	// it can be: just before the send.
	if (opt.kernel_stamp)
		for (int k = 0; k < n; k++)
			reply_set_transmit(b.slot[replies[k]].buf, clock_now());
	// While lingering, a full send buffer costs a reply, never the wait.
	int failed = n ? net_send(s, b, replies, n, lingering ? MSG_DONTWAIT : 0) : 0;
	if (opt.debug)
		log_flush();
	serving = 0;
	if (stop_asked)
		_exit(0);
	return failed;
}

// Waits up to window for a datagram on s: false when none came, or s can
// give none. A report on an earlier reply (POLLERR alone) is dropped, and
// the wait begins again, a bounded number of times.
static bool await_datagram(int s, const struct timespec &window)
{
	for (int reports = 0; reports < BATCH;) {
		struct pollfd pfd = {s, POLLIN, 0};
		int ready = ppoll(&pfd, 1, &window, nullptr);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready > 0 &&
		    (pfd.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == POLLERR) {
			net_drain_errors(s);
			reports++;
			continue;
		}
		return ready > 0 && (pfd.revents & POLLIN);
	}
	return false;
}

// Serves descriptor s: the waiting datagram, then with -t a batch per
// system call until none has come for the window. Returns the exit status.
static int respond(int s, const struct options &opt)
{
	// Static: a one-shot start touches only the first slot's pages.
	static struct batch b;
	const bool lingering = opt.linger > 0;
	if (!net_is_udp(s))
		return 1;
	net_ask_destination(s);
	if (opt.kernel_stamp)
		net_ask_arrival();
	if (lingering) {
		net_deepen_queue(s);
		clients_start(opt);
	}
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
	if (net_receive(s, b, 1, 0) < 0 || b.slot[0].peer_len == 0)
		return 1;
	int failed = serve(s, b, 1, opt, lingering, shut);
	if (!lingering)
		return failed ? 1 : 0;

	// Then batches, until the socket has been quiet for the window.
	struct timespec window;
	window.tv_sec = (time_t)opt.linger;
	window.tv_nsec = (long)((opt.linger - (double)window.tv_sec) * 1e9);
	while (!shut && await_datagram(s, window)) {
		int got = net_receive(s, b, BATCH, MSG_DONTWAIT);
		if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			break;
		if (got > 0)
			serve(s, b, got, opt, lingering, shut);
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
	unsigned char drop;
	recv(0, &drop, sizeof drop, MSG_DONTWAIT);
	char text[160];
	int len;
	if (option == 't')
		len = snprintf(text, sizeof text,
		               "bad value \"%.40s\" for -t: want seconds, above 0 and at most %d",
		               value, (int)MAX_LINGER);
	else if (value)
		len =
		    snprintf(text, sizeof text,
		             "bad value \"%.40s\" for -r: want replies a second, at least 0.000001 "
		             "and at most %d",
		             value, (int)MAX_RATE);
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
		else if (c == 't' && !parse_decimal(optarg, MAX_LINGER, opt.linger))
			config_error(c, optarg);
		else if (c == 'r' && (!parse_decimal(optarg, MAX_RATE, opt.rate) ||
		                      opt.rate < CLIENTS_MIN_RATE))
			config_error(c, optarg);
		else if (c == '?' && (optopt == 't' || optopt == 'r'))
			config_error(optopt, ""); // last, with no value
	}
	if (opt.rate > 0 && opt.linger <= 0)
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
	if (opt.linger > 0) {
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
