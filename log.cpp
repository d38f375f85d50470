// SPDX-License-Identifier: ISC
// The system logger: the -d trace and the configuration errors.
//
// One message is sent to the logger's socket the way syslog(3) sends it but
// without the timestamp, which the logger puts on as the message arrives.
// syslog(3) itself drags time zone and scanf code into the static program:
// a fifth more resident memory on every request, -d or not.
#include "responder.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

// The longest a line waits for a logger that has fallen behind.
constexpr long LOG_WAIT_US = 50000;

static int log_fd = -1;   // the logger's socket, kept open from log_open
static int log_type;      // its type
static bool log_kept;     // log_open was called: no socket is made after it
static bool log_behind;   // the last line waited for the logger in vain

// A socket connected to the logger, a datagram one as a rule and a stream
// one where the logger has that; -1 if there is none.
static int log_connect(int &type)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, "/dev/log", sizeof "/dev/log");
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int t : types) {
		int fd = socket(AF_UNIX, t | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return -1;
		if (connect(fd, (struct sockaddr *)&sun, sizeof sun) == 0) {
			// The longest a line waits for a logger that has fallen behind.
			struct timeval wait = {0, LOG_WAIT_US};
			setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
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
	return log_fd;
}

void log_message(int priority, const char *text)
{
	char msg[SNTP_DUMP_SIZE + 64];
	int len = snprintf(msg, sizeof msg, "<%d>%s: %s", LOG_USER | priority,
	                   program_invocation_short_name, text);
	if (len < 0)
		return;
	if ((size_t)len >= sizeof msg)
		len = (int)sizeof msg - 1;
	int type = log_type, fd = log_fd;
	if (fd < 0 && (log_kept || (fd = log_connect(type)) < 0))
		return;
	// On a stream the terminating NUL ends the message. A logger that
	// keeps up loses nothing; one that has fallen behind (a trace under a
	// flood outruns any) loses lines rather than stalling the service:
	// after one wait, no more waits until a line goes through.
	ssize_t sent = send(fd, msg, (size_t)len + (type == SOCK_STREAM),
	                    MSG_NOSIGNAL | (log_behind ? MSG_DONTWAIT : 0));
	log_behind = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
	if (fd != log_fd)
		close(fd);
}

// Its buffer stays off the stack of a request served without -d.
__attribute__((noinline)) void log_trace(const char *dump, const char *why)
{
	char text[SNTP_DUMP_SIZE + 128];
	snprintf(text, sizeof text, "%s%s", dump, why);
	log_message(LOG_DEBUG, text);
}
