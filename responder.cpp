// sntp-responder: answers the SNTP request waiting on descriptor 0, and with
// -t every further one that comes while clients keep it busy.
//
// Started by a super-server (inetd, xinetd, systemd) with a bound UDP socket
// as descriptors 0, 1 and 2; nothing is ever written to stdout or stderr on
// the request path. The exit status says whether the reply went out, or with
// -t whether descriptor 0 gave a datagram at all.
#include "sntp.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
// musl's <sys/ioctl.h> names the socket's arrival-time request; glibc leaves
// it to the kernel's header.
#ifndef SIOCGSTAMPNS
#include <linux/sockios.h>
#endif

static int debug;
static int kernel_stamp;
// -s: leap indicator, stratum and root dispersion from the kernel's clock state.
static int clock_state;
// -t: seconds to wait for a further datagram before exiting; 0 answers one.
static double linger;

constexpr double MAX_LINGER = 3600.0;
// The kernel's limit on its maximum error (16 s): at or past it the clock is
// unsynchronised, whatever STA_UNSYNC says.
constexpr long KERNEL_MAX_ERROR_US = 16000000;
// Datagrams taken and answered per system call while lingering.
constexpr int BATCH = 32;
// Room for the arrival-time control message, and for the three times of
// SO_TIMESTAMPING should a launcher have set that.
constexpr size_t CONTROL_SIZE = CMSG_SPACE(3 * sizeof(struct timespec));

// One message to the system logger, facility user, sent to its socket the
// way syslog(3) sends it but without the timestamp, which the logger puts on
// as the message arrives. syslog(3) itself drags time zone and scanf code
// into the static program: a fifth more resident memory on every request,
// -d or not.
static void log_message(int priority, const char *text)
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

// The wall clock to the nanosecond, for the timestamps that -k makes exact.
static double precise_now()
{
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts) < 0)
		return SNTP_NO_TIME;
	return sntp_nstots(ts);
}

// The arrival time a receive carries as a control message, once the socket
// stamps its datagrams (SO_TIMESTAMPNS or SO_TIMESTAMP), or SNTP_NO_TIME.
static double carried_stamp(struct msghdr &msg)
{
	// Walked by hand: musl's CMSG_NXTHDR does its sums in signed types.
	size_t size = msg.msg_control ? msg.msg_controllen : 0;
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= size;) {
		struct cmsghdr *c = (struct cmsghdr *)((unsigned char *)msg.msg_control + off);
		if (c->cmsg_len < sizeof *c || c->cmsg_len > size - off)
			break;
		off += CMSG_ALIGN(c->cmsg_len);
		if (c->cmsg_level != SOL_SOCKET)
			continue;
		if (c->cmsg_type == SCM_TIMESTAMPNS &&
		    c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
			struct timespec ts;
			memcpy(&ts, CMSG_DATA(c), sizeof ts);
			return sntp_nstots(ts);
		}
		if (c->cmsg_type == SCM_TIMESTAMP &&
		    c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
			struct timeval tv;
			memcpy(&tv, CMSG_DATA(c), sizeof tv);
			return sntp_tvtots(tv);
		}
	}
	return SNTP_NO_TIME;
}

// When the datagram just received on s arrived, or SNTP_NO_TIME. A socket
// that does not stamp yet is switched to nanosecond stamps for the datagrams
// after this one; it stays so for the super-server's later starts. For this
// one the kernel may still know the time (when something on the machine
// already has stamping on), but only while the socket carries no stamps:
// after that its last-datagram time is stale.
static double arrival_time(int s, struct msghdr &msg, bool only_datagram)
{
	double when = carried_stamp(msg);
	if (when != SNTP_NO_TIME)
		return when;
	if (!only_datagram)
		return SNTP_NO_TIME;
	struct timespec ts;
	if (ioctl(s, SIOCGSTAMPNS, &ts) == 0)
		when = sntp_nstots(ts);
	int on = 1;
	setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
	return when;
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

// With -s: the reply's leap indicator, stratum and root dispersion as the
// kernel sees the clock, read without changing it (modes 0, which needs no
// privilege). why gets one line for the trace.
static void claim_kernel_clock(struct sntp &reply, char *why, size_t size)
{
	struct timex tx = {};
	int r = adjtimex(&tx);
	if (r < 0 || tx.maxerror >= KERNEL_MAX_ERROR_US) {
		reply.li = SNTP_LEAP_ALARM;
		reply.stratum = SNTP_STRATUM_UNSYNC;
		if (r < 0)
			snprintf(why, size, "clock: unsynchronised (adjtimex failed, errno %d)\n",
			         errno);
		else
			snprintf(why, size,
			         "clock: unsynchronised (maximum error %ld us, status 0x%x)\n",
			         (long)tx.maxerror, (unsigned)tx.status);
		return;
	}
	reply.li = tx.status & STA_INS ? 1 : tx.status & STA_DEL ? 2 : 0;
	reply.dispersion = (double)tx.maxerror * 1e-6;
	snprintf(why, size, "clock: synchronised (maximum error %ld us, status 0x%x, leap %d)\n",
	         (long)tx.maxerror, (unsigned)tx.status, reply.li);
}

// The request's dump and the line saying why the clock was claimed so. Its
// buffer stays off the stack of a request served without -d.
__attribute__((noinline)) static void log_trace(const char *dump, const char *why)
{
	char text[SNTP_DUMP_SIZE + 128];
	snprintf(text, sizeof text, "%s%s", dump, why);
	log_message(LOG_DEBUG, text);
}

// Turns the n bytes received in buf into the reply, in place. arrival is
// the kernel's arrival time, or SNTP_NO_TIME for the clock read here.
// Returns false when the datagram gets no reply.
static bool make_reply(unsigned char *buf, ssize_t n, double arrival)
{
	// Answering a short datagram with 48 bytes would amplify traffic.
	if (n < SNTP_HEADER_SIZE) {
		if (debug) {
			char text[64];
			snprintf(text, sizeof text, "short request of %d bytes, not answered",
			         (int)n);
			log_message(LOG_DEBUG, text);
		}
		return false;
	}
	struct sntp sntp;
	sntp_unpack(sntp, buf);
	// The trace shows the request as it came.
	const char *dump = debug ? sntp_inspect(sntp) : nullptr;
	if (is_reply_mode(sntp.mode)) {
		if (dump)
			log_message(LOG_DEBUG, dump);
		return false;
	}
	// Clients match the reply by these exact bytes; the decoded value has
	// lost the low fraction bits.
	unsigned char origin[8];
	memcpy(origin, buf + SNTP_OFF_TRANSMIT, sizeof origin);

	sntp.li = 0;
	sntp.mode = sntp.mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	sntp.stratum = 1;
	sntp.precision = -6;
	sntp.delay = 0.0;
	sntp.dispersion = 0.0;
	memcpy(sntp.identifier, "LOCL", 4);
	char why[128];
	why[0] = '\0';
	if (clock_state)
		claim_kernel_clock(sntp, why, sizeof why);
	if (dump)
		log_trace(dump, why);
	double now = sntp_now();
	double received = arrival != SNTP_NO_TIME ? arrival : now;
	sntp.reference = received;
	sntp.originate = sntp.transmit;
	sntp.receive = received;
	sntp.transmit = now;

	sntp_pack(buf, sntp);
	memcpy(buf + SNTP_OFF_ORIGINATE, origin, sizeof origin);
	return true;
}

// With the arrival time known, the transmit time is read as late as it can
// be: just before the send.
static void stamp_transmit(unsigned char *buf)
{
	pack_ts(buf + SNTP_OFF_TRANSMIT, precise_now());
}

// Receives one datagram on s and answers it. Returns -1 when no datagram
// could be received, 1 when the reply could not be sent, else 0.
static int respond(int s)
{
	unsigned char buf[SNTP_HEADER_SIZE];
	struct sockaddr_storage ss;
	socklen_t size = sizeof ss;

	if (!is_udp_socket(s))
		return -1;
	ssize_t n;
	double arrival = SNTP_NO_TIME;
	if (kernel_stamp) {
		alignas(struct cmsghdr) char control[CONTROL_SIZE];
		struct iovec iov = {buf, sizeof buf};
		struct msghdr msg = {};
		msg.msg_name = &ss;
		msg.msg_namelen = size;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		n = recvmsg(s, &msg, 0);
		size = msg.msg_namelen;
		if (n >= 0)
			arrival = arrival_time(s, msg, true);
	} else {
		n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&ss, &size);
	}
	// A socket shut down for reading gives 0 with no sender: no datagram.
	if (n < 0 || size == 0)
		return -1;
	if (!make_reply(buf, n, arrival))
		return 0;
	if (kernel_stamp)
		stamp_transmit(buf);
	// While lingering, a full send buffer costs this reply, never the wait.
	int flags = linger > 0 ? MSG_DONTWAIT : 0;
	if (sendto(s, buf, sizeof buf, flags, (struct sockaddr *)&ss, size) < 0)
		return 1;
	return 0;
}

// Sends the n replies in out without blocking. A reply that cannot go (no
// route to that client, a full buffer) is dropped and the rest still go.
static void send_replies(int s, struct mmsghdr *out, int n)
{
	for (int done = 0; done < n;) {
		int sent = sendmmsg(s, out + done, (unsigned)(n - done), MSG_DONTWAIT);
		// A failure is the first remaining reply's own: skip it.
		done += sent > 0 ? sent : 1;
	}
}

// After the first request: answers every datagram on s, a batch per system
// call, until none has come for linger seconds or s stops giving datagrams.
static void serve_while_busy(int s)
{
	// On the stack, about 12 KiB: a one-shot run never touches them.
	unsigned char bufs[BATCH][SNTP_HEADER_SIZE];
	struct sockaddr_storage peers[BATCH];
	alignas(struct cmsghdr) char controls[BATCH][CONTROL_SIZE];
	struct iovec iovs[BATCH];
	struct mmsghdr in[BATCH], out[BATCH];

	for (int i = 0; i < BATCH; i++) {
		iovs[i] = {bufs[i], SNTP_HEADER_SIZE};
		struct msghdr &m = in[i].msg_hdr;
		m = {};
		m.msg_name = &peers[i];
		m.msg_iov = &iovs[i];
		m.msg_iovlen = 1;
		if (kernel_stamp)
			m.msg_control = controls[i];
	}
	struct timespec window;
	window.tv_sec = (time_t)linger;
	window.tv_nsec = (long)((linger - (double)window.tv_sec) * 1e9);
	for (int used = BATCH;;) {
		// The receive shortens the lengths of the headers it filled.
		for (int i = 0; i < used; i++) {
			in[i].msg_hdr.msg_namelen = sizeof peers[i];
			in[i].msg_hdr.msg_controllen = kernel_stamp ? CONTROL_SIZE : 0;
		}
		used = 0;
		struct pollfd pfd = {s, POLLIN, 0};
		int ready = ppoll(&pfd, 1, &window, nullptr);
		if (ready == 0 || (ready < 0 && errno != EINTR))
			return;
		if (ready < 0)
			continue;
		if (!(pfd.revents & POLLIN))
			return;
		int got = recvmmsg(s, in, BATCH, MSG_DONTWAIT, nullptr);
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			continue;
		if (got <= 0)
			return;
		used = got;
		int replies = 0;
		bool shut = false;
		for (int i = 0; i < got; i++) {
			struct msghdr &m = in[i].msg_hdr;
			// No sender: the socket was shut down, nothing more will come.
			shut = m.msg_namelen == 0;
			if (shut)
				break;
			double arrival = kernel_stamp ? arrival_time(s, m, false) : SNTP_NO_TIME;
			if (!make_reply(bufs[i], (ssize_t)in[i].msg_len, arrival))
				continue;
			out[replies].msg_hdr = m;
			out[replies].msg_hdr.msg_control = nullptr;
			out[replies].msg_hdr.msg_controllen = 0;
			replies++;
		}
		if (kernel_stamp)
			for (int i = 0; i < replies; i++)
				stamp_transmit((unsigned char *)out[i].msg_hdr.msg_iov->iov_base);
		send_replies(s, out, replies);
		if (shut)
			return;
	}
}

// -t's value: digits with an optional decimal fraction, above 0 and at most
// MAX_LINGER. Parsed by hand: strtod would link locale code into the program.
static bool parse_seconds(const char *text, double &seconds)
{
	double v = 0;
	int digits = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++, digits++) {
		v = v * 10 + (*p - '0');
		if (v > MAX_LINGER)
			return false;
	}
	if (*p == '.') {
		double scale = 0.1;
		for (p++; *p >= '0' && *p <= '9'; p++, digits++, scale *= 0.1)
			v += (*p - '0') * scale;
	}
	if (*p != '\0' || digits == 0 || !(v > 0) || v > MAX_LINGER)
		return false;
	seconds = v;
	return true;
}

// A launcher configured wrongly: says so to the logger and on standard error
// (the journal under systemd) and exits 2. The waiting datagram is read
// first, or a wait-mode super-server would start the program again for it
// at once, thousands of times a second.
static void config_error(const char *value)
{
	unsigned char drop;
	recv(0, &drop, sizeof drop, MSG_DONTWAIT);
	char text[160];
	int len = snprintf(text, sizeof text,
	                   "bad value \"%.40s\" for -t: want seconds, above 0 and at most %d",
	                   value, (int)MAX_LINGER);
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

static void stop(int)
{
	_exit(0);
}

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "dkst:")) != -1) {
		if (c == 'd') {
			debug = 1;
		} else if (c == 's') {
			clock_state = 1;
		} else if (c == 'k') {
			kernel_stamp = 1;
		} else if (c == 't') {
			if (!parse_seconds(optarg, linger))
				config_error(optarg);
		} else if (optopt == 't') {
			config_error(""); // -t last, with no value
		}
	}
	if (linger > 0) {
		// Stopping the service ends it at once; nothing is left half-done
		// that a later start would miss.
		struct sigaction sa = {};
		sa.sa_handler = stop;
		sigaction(SIGTERM, &sa, nullptr);
	}
	int status = respond(0);
	if (status >= 0 && linger > 0) {
		serve_while_busy(0);
		status = 0;
	}
	// Straight out: nothing is buffered and no exit handler is registered,
	// so the C library's exit processing would only cost time per request.
	_exit(status == 0 ? 0 : 1);
}
