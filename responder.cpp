// sntp-responder: answers the one SNTP request waiting on descriptor 0.
//
// Started by a super-server (inetd, xinetd, systemd) with a bound UDP socket
// as descriptors 0, 1 and 2; nothing is ever written to stdout or stderr on
// the request path. The exit status says whether the reply went out.
#include "sntp.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

static int debug;
static int kernel_stamp;

// One debug message to the system logger at LOG_DEBUG, facility user, sent
// to its socket the way syslog(3) sends it but without the timestamp, which
// the logger puts on as the message arrives. syslog(3) itself drags time
// zone and scanf code into the static program: a fifth more resident memory
// on every request, -d or not.
static void log_debug(const char *text)
{
	char msg[SNTP_DUMP_SIZE + 64];
	int len = snprintf(msg, sizeof msg, "<%d>%s: %s", LOG_USER | LOG_DEBUG,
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
			// On a stream the terminating NUL ends the message.
			send(fd, msg, (size_t)len + (type == SOCK_STREAM), MSG_NOSIGNAL);
			close(fd);
			return;
		}
		int err = errno;
		close(fd);
		if (err != EPROTOTYPE)
			return;
	}
}

// When the kernel says the last datagram on s arrived, or fallback. The first
// ask on a socket switches stamping on, a moment later, for the datagrams
// after it; one that came before then gets the time of the ask.
static double arrival_time(int s, double fallback)
{
	struct timeval tv;
	if (ioctl(s, SIOCGSTAMP, &tv) < 0)
		return fallback;
	return sntp_tvtots(tv);
}

// Requests in these modes are themselves answers; replying to them would let
// two servers bounce one forged packet between each other forever.
static bool is_reply_mode(int mode)
{
	return mode == SNTP_MODE_SYMMETRIC_PASSIVE || mode == SNTP_MODE_SERVER;
}

// Only a UDP socket carries requests: a stream would block the receive on a
// quiet peer and take the reply as bytes, and a local socket has no client.
static bool is_udp_socket(int s)
{
	int protocol;
	socklen_t len = sizeof protocol;
	return getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
	       protocol == IPPROTO_UDP;
}

static int respond(int s)
{
	unsigned char buf[SNTP_HEADER_SIZE];
	unsigned char origin[8];
	struct sntp sntp;
	struct sockaddr_storage ss;
	socklen_t size = sizeof ss;

	if (!is_udp_socket(s))
		return -1;
	ssize_t n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&ss, &size);
	// A socket shut down for reading gives 0 with no sender: no datagram.
	if (n < 0 || size == 0)
		return -1;
	// Answering a short datagram with 48 bytes would amplify traffic.
	if (n < SNTP_HEADER_SIZE) {
		if (debug) {
			char text[64];
			snprintf(text, sizeof text, "short request of %d bytes, not answered",
			         (int)n);
			log_debug(text);
		}
		return 0;
	}

	sntp_unpack(sntp, buf);
	if (debug)
		log_debug(sntp_inspect(sntp));
	if (is_reply_mode(sntp.mode))
		return 0;
	// Clients match the reply by these exact bytes; the decoded value has
	// lost the low fraction bits.
	memcpy(origin, buf + SNTP_OFF_TRANSMIT, sizeof origin);

	sntp.li = 0;
	sntp.mode = sntp.mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	sntp.stratum = 1;
	sntp.precision = -6;
	sntp.delay = 0.0;
	sntp.dispersion = 0.0;
	memcpy(sntp.identifier, "LOCL", 4);
	double now = sntp_now();
	double received = kernel_stamp ? arrival_time(s, now) : now;
	sntp.reference = received;
	sntp.originate = sntp.transmit;
	sntp.receive = received;
	sntp.transmit = now;

	sntp_pack(buf, sntp);
	memcpy(buf + SNTP_OFF_ORIGINATE, origin, sizeof origin);
	// With the arrival time known, the transmit time is read as late as it can be.
	if (kernel_stamp)
		pack_ts(buf + SNTP_OFF_TRANSMIT, sntp_now());
	if (sendto(s, buf, sizeof buf, 0, (struct sockaddr *)&ss, size) < 0)
		return -1;
	return 0;
}

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "dk")) != -1) {
		if (c == 'd')
			debug = 1;
		else if (c == 'k')
			kernel_stamp = 1;
	}
	// Straight out: nothing is buffered and no exit handler is registered,
	// so the C library's exit processing would only cost time per request.
	_exit(respond(0) < 0 ? 1 : 0);
}
