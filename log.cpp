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

void log_message(int priority, const char *text)
{
	char msg[SNTP_DUMP_SIZE + 64];
	int len = snprintf(msg, sizeof msg, "<%d>%s: %s", LOG_USER | priority,
	                   program_invocation_short_name, text);
	if (len < 0)
		return;
	if ((size_t)len >= sizeof msg)
		len = (int)sizeof msg - 1;
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, "/dev/log", sizeof "/dev/log");
	// A datagram socket as a rule; a stream one where the logger has that.
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int type : types) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return;
		if (connect(fd, (struct sockaddr *)&sun, sizeof sun) == 0) {
			// On a stream the terminating NUL ends the message. A logger
			// that keeps up loses nothing; one that has fallen behind (a
			// trace under a flood outruns any) loses lines rather than
			// stalling the service: after one wait, no more waits until a
			// line goes through.
			static bool behind;
			if (!behind) {
				struct timeval wait = {0, LOG_WAIT_US};
				setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
			}
			ssize_t sent = send(fd, msg, (size_t)len + (type == SOCK_STREAM),
			                    MSG_NOSIGNAL | (behind ? MSG_DONTWAIT : 0));
			behind = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
			close(fd);
			return;
		}
		int err = errno;
		close(fd);
		if (err != EPROTOTYPE)
			return;
	}
}

// Its buffer stays off the stack of a request served without -d.
__attribute__((noinline)) void log_trace(const char *dump, const char *why)
{
	char text[SNTP_DUMP_SIZE + 128];
	snprintf(text, sizeof text, "%s%s", dump, why);
	log_message(LOG_DEBUG, text);
}
