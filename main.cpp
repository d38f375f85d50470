// SPDX-License-Identifier: ISC
// sntp-responder: answers the SNTP request waiting on descriptor 0, and with
// -t every further one that comes while clients keep it busy. This file
// holds the serving loop, which decides each datagram's outcome in order;
// the command line is read in options.cpp, the reply's bytes are written
// in reply.cpp, every socket call is in net.cpp, every clock reading in
// clock.cpp, and who is answered under load in clients.cpp.
//
// Started by a super-server (inetd, xinetd, systemd) with a bound UDP socket
// as descriptors 0, 1 and 2; nothing is ever written to stdout or stderr on
// the request path. The exit status says whether the reply went out, or with
// -t whether descriptor 0 gave a datagram at all; 6, that descriptor 0 is
// no UDP socket.
#include "responder.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

// What a lingering run did, for the line that ends it.
struct tally {
	unsigned long answered;  // replies sent, kisses aside
	unsigned long throttled; // refused under overload
	unsigned long limited;   // refused by -r
	unsigned long kisses;
	unsigned long failed; // replies that could not be sent
	bool warned;          // the unsynchronised clock has been said
	uint64_t started_ms;  // when the run began
	uint32_t drops;       // the kernel's drops at the queue before it began
	char name[NET_NAME_SIZE]; // the socket served: its address and port
};
static struct tally tally;

// Whether a run may have something to say besides misuse: the trace, the
// clock's state, who is refused and the line that ends a lingering run.
// Such a run keeps a socket to the logger, and holds what it says of a
// batch until the batch's replies are out.
static bool says_things(const struct options &opt)
{
	return opt.debug || opt.clock_state || opt.lingering;
}

// What -s tells the logger once a run, without -d: replies that say the
// clock is unsynchronised are refused by every client, which says little
// more than "no reply" about why.
static void warn_unsynchronised(const struct outcome &o)
{
	log_message(LOG_WARNING,
	            "the kernel says the clock is unsynchronised %s: replies say so (stratum %d) "
	            "until an NTP client synchronises it",
	            log_clock_state(o), o.claim.stratum);
	tally.warned = true;
}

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
		o.unsynchronised = reply_unsynchronised(o.claim);
	} else {
		o.claim = CLAIM_PRIMARY;
	}
	return o;
}

// What the sends of a batch's replies come to, reply by reply.
static void count_sends(const struct batch &b, const int *replies, int n)
{
	for (int k = 0; k < n; k++) {
		const struct slot &sl = b.slot[replies[k]];
		if (!sl.sent)
			tally.failed++;
		else if (sl.outcome.admission == KISS)
			tally.kisses++;
		else
			tally.answered++;
	}
}

// Decides the got datagrams received into b, traces them with -d, and
// sends the replies. Returns how many replies could not be sent.
static int answer_batch(int s, struct batch &b, int got, const struct options &opt)
{
	const bool says = says_things(opt);
	if (says)
		log_hold();
	if (opt.lingering)
		clients_batch(s, b, got);
	int replies[BATCH], n = 0;
	for (int i = 0; i < got; i++) {
		struct slot &sl = b.slot[i];
		const struct outcome &o = sl.outcome = decide(sl, opt);
#ifdef SNTP_NTS
		nts_serve_decide(sl);
#endif
		if (opt.debug && o.admission == ADMIT)
			log_trace(sl, o);
		if (o.unsynchronised && !tally.warned)
			warn_unsynchronised(o);
		tally.throttled += o.admission == THROTTLED;
		tally.limited += o.admission == LIMITED;
		if (outcome_sends(o))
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
#ifdef SNTP_NTS
		b.iov[replies[k]].iov_len = nts_serve_reply(sl);
#endif
	}
	int failed = n ? net_send(s, b, replies, n, !opt.lingering) : 0;
	if (says)
		log_flush();
	count_sends(b, replies, n);
	return failed;
}

// What a lingering run is, for the line that ends it: the socket it
// serves, named as its local address and port, and what the kernel had
// dropped at its queue before it began. Read at the start, before the
// filter: a one-shot run has no such line.
static void begin_tally(int s)
{
	tally.started_ms = clock_ms();
	net_name(s, tally.name, sizeof tally.name);
	tally.drops = net_drops(s);
}

// The line that ends a lingering run: at LOG_INFO where its limits bit or
// something was lost (a reply, a datagram at the queue, a trace line),
// else at LOG_DEBUG.
static void summarise(int s)
{
	unsigned long lost = log_lines_lost();
	unsigned long ms = (unsigned long)(clock_ms() - tally.started_ms);
	unsigned long dropped = (uint32_t)(net_drops(s) - tally.drops);
	bool about;
	unsigned long clients = clients_heard(about);
	bool bit =
	    tally.throttled || tally.limited || tally.kisses || tally.failed || dropped || lost;
	log_hold();
	log_message(bit ? LOG_INFO : LOG_DEBUG,
	            "ran %lu.%lu s on %s: %lu requests answered from %s%lu client%s; %lu refused "
	            "under overload, %lu limited by -r, %lu kisses sent, %lu replies not sent, "
	            "%lu dropped by the kernel, %lu trace lines lost",
	            ms / 1000, ms % 1000 / 100, tally.name, tally.answered, about ? "about " : "",
	            clients, clients == 1 ? "" : "s", tally.throttled, tally.limited, tally.kisses,
	            tally.failed, dropped, lost);
	log_flush();
}

// The exit status of a start with no UDP socket on descriptor 0: its own,
// as a launcher then starts the program again at once for the request
// still queued, and the installed service stops its socket on it. systemd
// names it NOTCONFIGURED.
constexpr int EXIT_MISUSE = 6;

// Whether systemd passed this process its sockets the other way, from
// descriptor 3 on (LISTEN_FDS and LISTEN_PID): a service without
// StandardInput=socket.
static bool passed_by_systemd()
{
	const char *fds = getenv("LISTEN_FDS"), *pid = getenv("LISTEN_PID");
	char own[24];
	snprintf(own, sizeof own, "%ld", (long)getpid());
	return fds && *fds && pid && strcmp(pid, own) == 0;
}

// Why descriptor 0 cannot be served. A socket that is no UDP one may be
// standard error too: it is told to the logger alone.
static int misuse(enum net_kind kind)
{
	static const char see[] = "see RUNNING in sntp-responder(8)";
	if (kind == NET_OTHER)
		log_message(LOG_ERR,
		            "descriptor 0 is not a UDP socket: it must be the datagram socket a "
		            "super-server passes (systemd: ListenDatagram=); %s",
		            see);
	else if (passed_by_systemd())
		complain("descriptor 0 is not a socket: systemd passed the socket as descriptor 3; "
		         "the service needs StandardInput=socket; %s",
		         see);
	else
		complain("descriptor 0 is not a socket: it must be the UDP socket a super-server "
		         "passes (systemd: StandardInput=socket); %s",
		         see);
	return EXIT_MISUSE;
}

// SIGTERM, SIGINT and SIGHUP end a lingering run, with its summary: at
// once while it waits for the first datagram or between batches, and
// after the batch at hand while it serves (whose trace's wait is
// bounded), so that every datagram read is answered or counted and no
// reply sent goes untraced. From the first datagram on they are blocked
// but for the waits, and looked for between batches too: under a flood
// the wait finds a datagram at once, and returns without taking them.
// stop_asked keeps one that came before.
static const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
static volatile sig_atomic_t stop_asked;

static void stop(int)
{
	stop_asked = 1;
}

// Whether a signal in stops waits, blocked.
static bool stop_waiting(const sigset_t &stops)
{
	sigset_t pending;
	if (sigpending(&pending) < 0)
		return false;
	for (int sig : STOP_SIGNALS)
		if (sigismember(&stops, sig) && sigismember(&pending, sig))
			return true;
	return false;
}

// Serves descriptor s: the waiting datagram, then with -t a batch per
// system call until none has come for the window, or a signal to stop.
// Returns the exit status.
static int respond(int s, const struct options &opt)
{
	// Static: a one-shot start touches only the first slot's pages.
	static struct batch b;
	enum net_kind kind = net_kind(s);
	if (kind != NET_UDP)
		return misuse(kind);
	net_start(s, opt);
	if (opt.lingering) {
		begin_tally(s);
		clients_start(opt);
	}
#ifdef SNTP_NTS
	if (opt.key_file)
		nts_serve_start(opt.key_file);
#endif
	// Everything that takes a file or a new socket is done: from here on,
	// only the calls that serving makes.
	int log_fd = says_things(opt) ? log_open() : -1;
	const char *why = "";
	if (!sandbox_enter(opt, log_fd, &why))
		log_message(LOG_WARNING, "no system-call filter: %s; serving without it", why);

	// The datagram that woke us, alone. Reports on earlier replies alone
	// do not end a lingering run: it waits its window for a datagram, so
	// that forged reports cannot restart it with fresh buckets.
	bool shut;
	int got = net_receive(s, b, 1, shut);
	if (got < 0 || (got == 0 && !opt.lingering))
		return stop_asked ? 0 : 1;
	if (!opt.lingering)
		return answer_batch(s, b, 1, opt) ? 1 : 0;
	// From here a stop comes between batches: none is cut short, its
	// trace's wait included.
	sigset_t stops, waiting;
	sigemptyset(&stops);
	for (int sig : STOP_SIGNALS)
		sigaddset(&stops, sig);
	sigprocmask(SIG_BLOCK, &stops, &waiting);
	for (int sig : STOP_SIGNALS)
		sigdelset(&waiting, sig);
	if (got > 0)
		answer_batch(s, b, 1, opt);
	bool had = got > 0;

	// Then batches, until the socket has been quiet for the window.
	struct timespec window;
	window.tv_sec = (time_t)opt.linger;
	window.tv_nsec = (long)((opt.linger - (double)window.tv_sec) * 1e9);
	bool stopping = false;
	while (!shut && !(stopping = stop_asked || stop_waiting(stops)) &&
	       net_await(s, window, waiting) == NET_READY) {
		got = net_receive(s, b, BATCH, shut);
		if (got < 0)
			break;
		if (got > 0)
			answer_batch(s, b, got, opt);
		had |= got > 0;
	}
	summarise(s);
	return had || stopping || stop_asked ? 0 : 1;
}

int main(int argc, char **argv)
{
	const struct options opt = parse_options(argc, argv);
	if (opt.lingering) {
		// Stopping the service ends it; nothing is left half-done that a
		// later start would miss.
		struct sigaction sa = {};
		sa.sa_handler = stop;
		for (int sig : STOP_SIGNALS)
			sigaction(sig, &sa, nullptr);
	}
	// Straight out: nothing is buffered and no exit handler is registered,
	// so the C library's exit processing would only cost time per request.
	_exit(respond(0, opt));
}
