// SPDX-License-Identifier: ISC
// The system logger: the -d trace and the configuration errors.
//
// One message is sent to the logger's socket the way syslog(3) sends it but
// without the timestamp, which the logger puts on as the message arrives.
// syslog(3) itself drags time zone and scanf code into the static program:
// a fifth more resident memory on every request, -d or not.
//
// The logger never holds up a reply: connecting to it and every line are
// bounded in time, a batch's lines are held while its replies go out, and
// what does not fit in the wait is dropped and counted. A logger that goes
// away (restarted, rotated) or comes up after the start is connected again,
// at most once a batch, and the first line it then gets says what it lost.
#include "responder.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

// The longest one line, or the connect, waits for a logger that has fallen
// behind or is not accepting; and the longest the held lines of one batch
// wait in all (one line's wait may begin just before the end).
constexpr long LOG_WAIT_US = 10000;
constexpr uint64_t LOG_BATCH_WAIT_MS = 20;
// One message as sent: "<priority>name: text", the name cut to the 32
// characters a syslog tag may have.
constexpr int LOG_NAME_MAX = 32;
constexpr size_t LOG_LINE_SIZE = SNTP_DUMP_SIZE + LOG_NAME_MAX + 64;
// Connections made again per batch, to a logger that went away.
constexpr int LOG_RECONNECTS = 1;
// Room for the lines of a batch held while its replies go out: a full
// batch's traces and a few more.
constexpr size_t LOG_HELD_SIZE = 64 * 1024;

static int log_fd = -1;            // the logger's socket, kept open from log_open
static int log_type;               // its type
static bool log_kept;              // log_open was called: its socket is the one used
static bool log_connected;         // log_fd is connected, or was until the logger left
static int log_reconnects;         // connections that may still be made in this batch
static bool log_behind;            // the last line waited for the logger in vain
static unsigned log_lost;          // lines dropped since the last one that went out
static unsigned long log_lost_run; // lines dropped in the run
static bool log_holding;           // between log_hold and log_flush
static size_t log_held_len;        // bytes of log_held in use
// Held lines, each a size_t length and its bytes.
static char log_held[LOG_HELD_SIZE];

// A socket connected to the logger, a datagram one as a rule and a stream
// one where the logger has that; -1 if there is none. The wait is set
// before the connect: a stream logger whose backlog is full would keep a
// connect waiting for as long as it does not accept.
static struct sockaddr_un log_address()
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, "/dev/log", sizeof "/dev/log");
	return sun;
}

static int log_connect(int &type)
{
	struct sockaddr_un sun = log_address();
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int t : types) {
		int fd = socket(AF_UNIX, t | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return -1;
		struct timeval wait = {0, LOG_WAIT_US};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
		if (connect(fd, (struct sockaddr *)&sun, sizeof sun) == 0) {
			type = t;
			return fd;
		}
		int err = errno;
		close(fd);
		if (err != EPROTOTYPE)
			return -1;
	}
	return -1;
}

int log_open()
{
	log_kept = true;
	log_fd = log_connect(log_type);
	log_connected = log_fd >= 0;
	// No logger yet: a socket kept for when one comes up.
	if (log_fd < 0) {
		log_type = SOCK_DGRAM;
		log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct timeval wait = {0, LOG_WAIT_US};
		if (log_fd >= 0)
			setsockopt(log_fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
	}
	log_reconnects = LOG_RECONNECTS;
	return log_fd;
}

// Whether a send's error says the logger has gone, or was never there.
static bool logger_gone(int e)
{
	return e == ECONNREFUSED || e == ENOTCONN || e == ECONNRESET || e == EPIPE ||
	       e == EDESTADDRREQ;
}

// Connects the kept socket to the logger again, in a sandboxed run: a
// datagram socket connects anew as it is; a stream once connected cannot,
// and a new one takes its place and its number, without a wait (the
// filter allows no new wait to be set). False if the logger is not there.
static bool log_reconnect()
{
	if (!log_kept || log_fd < 0 || log_reconnects <= 0)
		return false;
	log_reconnects--;
	struct sockaddr_un sun = log_address();
	for (int round = 0; round < 2; round++) {
		if (log_type == SOCK_STREAM && log_connected) {
			int fd = log_fd;
			close(fd);
			log_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
			log_connected = false;
			// Not in the old one's place: no logger for the rest of the run.
			if (log_fd != fd) {
				log_fd = -1;
				return false;
			}
		}
		if (connect(log_fd, (struct sockaddr *)&sun, sizeof sun) == 0) {
			log_connected = true;
			log_behind = false;
			return true;
		}
		// A logger that now listens on a stream.
		if (errno != EPROTOTYPE || log_type == SOCK_STREAM)
			return false;
		log_type = SOCK_STREAM;
		log_connected = true;
	}
	return false;
}

// Sends one formatted line; false if it was dropped. A logger that keeps
// up loses nothing; one that has fallen behind (a trace under a flood
// outruns any) loses lines rather than stalling the service: after one
// wait in vain, no more waits until a line goes through, and none past
// the deadline (0: none).
static bool log_send(int fd, int type, const char *msg, size_t len, uint64_t deadline)
{
	bool wait = !log_behind && (deadline == 0 || clock_ms() < deadline);
	// On a stream the terminating NUL ends the message.
	ssize_t sent =
	    send(fd, msg, len + (type == SOCK_STREAM), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
	log_behind = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
	return sent >= 0;
}

// "<priority>name: " and the text format gives, into msg; its length, cut
// to what msg holds, or -1.
static int log_vformat(char *msg, int priority, const char *format, va_list ap)
{
	int head = snprintf(msg, LOG_LINE_SIZE, "<%d>%.*s: ", LOG_USER | priority, LOG_NAME_MAX,
	                    program_invocation_short_name);
	if (head < 0 || head >= (int)LOG_LINE_SIZE)
		return -1;
	int len = vsnprintf(msg + head, LOG_LINE_SIZE - (size_t)head, format, ap);
	if (len < 0)
		return -1;
	len += head;
	return len < (int)LOG_LINE_SIZE ? len : (int)LOG_LINE_SIZE - 1;
}

__attribute__((format(printf, 3, 4))) static int log_format(char *msg, int priority,
                                                            const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int len = log_vformat(msg, priority, format, ap);
	va_end(ap);
	return len;
}

static void lost_one()
{
	log_lost++;
	log_lost_run++;
}

// Sends a formatted line, after the line that says how many were lost
// before it; false if either could not go, errno set.
static bool log_deliver(int fd, int type, const char *msg, size_t len, uint64_t deadline)
{
	if (log_lost) {
		char note[LOG_LINE_SIZE];
		int n = log_format(note, LOG_WARNING, "%u lines lost: the logger did not keep up",
		                   log_lost);
		if (n < 0 || !log_send(fd, type, note, (size_t)n, deadline))
			return false;
		log_lost = 0;
	}
	return log_send(fd, type, msg, len, deadline);
}

// Sends a formatted line to the logger: through the kept socket, connected
// again once where the logger went away; or, before log_open, through a
// connection of its own.
static void log_line(const char *msg, size_t len, uint64_t deadline)
{
	int type = log_type, fd = log_fd;
	if (!log_kept && (fd = log_connect(type)) < 0)
		return;
	bool sent = fd >= 0 && log_deliver(fd, type, msg, len, deadline);
	if (!sent && fd >= 0 && logger_gone(errno) && log_reconnect())
		sent = log_deliver(log_fd, log_type, msg, len, deadline);
	if (!sent)
		lost_one();
	if (!log_kept)
		close(fd);
}

unsigned long log_lines_lost()
{
	return log_lost_run;
}

void log_message(int priority, const char *format, ...)
{
	char msg[LOG_LINE_SIZE];
	va_list ap;
	va_start(ap, format);
	int len = log_vformat(msg, priority, format, ap);
	va_end(ap);
	if (len < 0)
		return;
	if (!log_holding) {
		log_line(msg, (size_t)len, 0);
		return;
	}
	size_t need = sizeof(size_t) + (size_t)len + 1;
	if (LOG_HELD_SIZE - log_held_len < need) {
		lost_one();
		return;
	}
	size_t n = (size_t)len;
	memcpy(log_held + log_held_len, &n, sizeof n);
	memcpy(log_held + log_held_len + sizeof n, msg, n + 1);
	log_held_len += need;
}

void log_hold()
{
	log_holding = true;
	log_held_len = 0;
	log_reconnects = LOG_RECONNECTS;
}

void log_flush()
{
	log_holding = false;
	uint64_t deadline = clock_ms() + LOG_BATCH_WAIT_MS;
	for (size_t off = 0; off < log_held_len;) {
		size_t n;
		memcpy(&n, log_held + off, sizeof n);
		log_line(log_held + off + sizeof n, n, deadline);
		off += sizeof n + n + 1;
	}
	log_held_len = 0;
}

const char *log_clock_state(const struct outcome &o)
{
	static char text[96];
	const struct kernel_clock &k = o.kernel;
	if (k.error)
		snprintf(text, sizeof text, "(adjtimex failed, errno %d)", k.error);
	else if (o.unsynchronised)
		snprintf(text, sizeof text, "(maximum error %ld us, status 0x%x)", k.maxerror,
		         k.status);
	else
		snprintf(text, sizeof text, "(maximum error %ld us, status 0x%x, leap %d)",
		         k.maxerror, k.status, o.claim.li);
	return text;
}

// Its buffers stay off the stack of a request served without -d.
__attribute__((noinline)) void log_trace(const struct slot &sl, const struct outcome &o)
{
	if (o.verdict == TOO_SHORT) {
		log_message(LOG_DEBUG, "short request of %d bytes, not answered", (int)sl.len);
		return;
	}
	// The request as it came, and with -s what the kernel said of the clock.
	struct sntp request;
	sntp_unpack(request, sl.buf);
	if (o.asked_kernel)
		log_message(LOG_DEBUG, "%sclock: %s %s\n", sntp_inspect(request),
		            o.unsynchronised ? "unsynchronised" : "synchronised", log_clock_state(o));
	else
		log_message(LOG_DEBUG, "%s", sntp_inspect(request));
}
