// SPDX-License-Identifier: ISC
// The socket side: every call on the service socket. Datagrams are read a
// batch at a time, each with its sender, its destination and its arrival
// time, and the replies sent back the same way: a batch of one is one
// recvmsg and one sendmsg, a larger one a recvmmsg and a sendmmsg. The
// kernel's reports on earlier replies (ICMP errors, queued where a
// launcher set IP_RECVERR) are dropped here, wherever they turn up.
#include "responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
// musl's <sys/ioctl.h> names the socket's arrival-time request; glibc leaves
// it to the kernel's header.
#ifndef SIOCGSTAMPNS
#include <linux/sockios.h>
#endif

// ioctl's request is an unsigned long in glibc and an int in musl. On a
// 32-bit target with a 64-bit time_t the arrival-time request is above
// INT_MAX, and the kernel reads the request as 32 bits: it is passed in the
// C library's own type.
template <typename R, typename A, typename B> static B request_type(R (*)(A, B, ...));
typedef decltype(request_type(&ioctl)) ioctl_request;

// 4 MiB: about four thousand requests, a few hundredths of a second of a
// flood, kept while its senders are found and throttled.
constexpr int QUEUE_BYTES = 4 << 20;

// Reports on earlier replies dropped at one go; and rounds of them one
// receive goes through before it gives up for now. A report costs its
// sender a packet: the work is bounded per packet, and nothing spins.
constexpr int REPORTS_AT_ONCE = BATCH;
constexpr int REPORT_ROUNDS = 8;

static bool arrival_wanted; // -k
static bool stamping;       // the socket has been asked to stamp its datagrams

enum net_kind net_kind(int s)
{
	// A stream would block the receive on a quiet peer and take the reply
	// as bytes, a local socket has no client, and a raw socket of protocol
	// UDP would hand over IP headers as requests.
	int type, protocol;
	socklen_t len = sizeof type;
	if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) < 0)
		return errno == ENOTSOCK || errno == EBADF ? NET_NO_SOCKET : NET_OTHER;
	if (type != SOCK_DGRAM)
		return NET_OTHER;
	len = sizeof protocol;
	if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0 || protocol != IPPROTO_UDP)
		return NET_OTHER;
	return NET_UDP;
}

// Whether a receive's error is the kernel's report on an earlier reply:
// every error an ICMP or ICMPv6 message can stand for (unreachable of any
// code, time exceeded, a parameter problem, too big), and a local send's
// own where IP_RECVERR queues it. It belongs to that one reply, not to
// the socket.
static bool is_reply_error(int e)
{
	switch (e) {
	case ECONNREFUSED:
	case EHOSTUNREACH:
	case ENETUNREACH:
	case EHOSTDOWN:
	case ENETDOWN:
	case ENONET:
	case ENOPROTOOPT:
	case EOPNOTSUPP:
	case EMSGSIZE:
	case EPROTO:
	case EACCES:
	case EPERM:
	case ETIMEDOUT:
	case ECONNRESET:
		return true;
	default:
		return false;
	}
}

// Asks for a receive queue deep enough to ride out a flood while its
// senders are sorted out (the kernel caps it at net.core.rmem_max).
static void deepen_queue(int s)
{
	// Never smaller than the launcher made it (systemd's ReceiveBuffer=);
	// the kernel reports twice what was asked.
	int have = 0;
	socklen_t len = sizeof have;
	if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have < 2 * QUEUE_BYTES) {
		int want = QUEUE_BYTES;
		setsockopt(s, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
	}
}

// Drops what reports are waiting, at most REPORTS_AT_ONCE. A report is read
// to be dropped: neither its bytes nor its control messages are wanted, and
// the kernel dequeues it all the same. Where the kernel kept the error
// without a queue (a connected socket), a receive that only peeks clears
// it.
static void drop_reports(int s)
{
	unsigned char data[1];
	struct iovec iov = {data, sizeof data};
	struct msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	int dropped = 0;
	while (dropped < REPORTS_AT_ONCE && recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0)
		dropped++;
	if (dropped == 0)
		recvmsg(s, &m, MSG_PEEK | MSG_DONTWAIT);
}

void net_start(int s, const struct options &opt)
{
	// An IPv6 socket (dual-stack ones give IPv4 destinations v4-mapped);
	// failing that, an IPv4 one. The kernel reads the destination from the
	// packet's header at receive time, so the datagram already waiting
	// carries it too.
	int on = 1;
	if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
		setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
	// Stamping is turned on once the datagram that started the run has
	// been read, after the kernel is asked when it came: see
	// arrival_fallback.
	arrival_wanted = opt.kernel_stamp;
	if (opt.lingering) {
		deepen_queue(s);
		// Each datagram then tells how many the kernel has dropped at the
		// full queue: a run that is falling behind shows it so.
		setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
	}
}

// ---- The reply's source address ----
//
// A reply goes out from the address its request was sent to, so that a
// client of a box with several addresses hears from the one it asked:
// the receive's destination (IP_PKTINFO, IPV6_PKTINFO) becomes the send's
// source, in the slot's own control message. Never a broadcast or
// multicast address: for those the kernel's own choice of an address of
// the box where it tells one, else the kernel picks at the send.

// A reply never goes out from a broadcast or multicast address.
static bool is_unicast4(struct in_addr a)
{
	uint32_t h = ntohl(a.s_addr);
	return h != INADDR_ANY && h != INADDR_BROADCAST && !IN_MULTICAST(h);
}

static void *set_source(struct slot &sl, int level, int type, size_t size)
{
	struct cmsghdr *c = (struct cmsghdr *)sl.source;
	memset(sl.source, 0, sizeof sl.source);
	c->cmsg_level = level;
	c->cmsg_type = type;
	c->cmsg_len = (decltype(c->cmsg_len))CMSG_LEN(size);
	sl.source_len = CMSG_SPACE(size);
	return CMSG_DATA(c);
}

// The reply's source from the datagram's destination. The kernel's own
// choice for this datagram (ipi_spec_dst: for a broadcast, an address of
// the box) is taken where it made one; for a datagram queued before the
// option was set it has only the destination itself.
static void source_from4(struct slot &sl, const struct in_pktinfo &in)
{
	struct in_addr from = in.ipi_spec_dst;
	sl.source_guessed = from.s_addr == INADDR_ANY;
	if (sl.source_guessed)
		from = in.ipi_addr;
	if (!is_unicast4(from))
		return;
	struct in_pktinfo out = {};
	out.ipi_spec_dst = from;
	memcpy(set_source(sl, IPPROTO_IP, IP_PKTINFO, sizeof out), &out, sizeof out);
}

// A link-local or multicast destination is answered on its own link.
static void source_from6(struct slot &sl, const struct in6_pktinfo &in)
{
	struct in6_pktinfo out = {};
	const struct in6_addr &to = in.ipi6_addr;
	if (IN6_IS_ADDR_V4MAPPED(&to)) {
		struct in_addr v4;
		memcpy(&v4, to.s6_addr + 12, sizeof v4);
		if (!is_unicast4(v4))
			return;
		// The kernel does not tell its choice for a broadcast here.
		sl.source_guessed = true;
		out.ipi6_addr = to;
	} else if (IN6_IS_ADDR_MULTICAST(&to)) {
		out.ipi6_ifindex = in.ipi6_ifindex;
	} else {
		out.ipi6_addr = to;
		if (IN6_IS_ADDR_LINKLOCAL(&to))
			out.ipi6_ifindex = in.ipi6_ifindex;
	}
	memcpy(set_source(sl, IPPROTO_IPV6, IPV6_PKTINFO, sizeof out), &out, sizeof out);
}

// Whether a send of sl's reply that failed with e is tried again with
// the kernel's choice of source: a source that was only the request's
// destination may be one the kernel will not send from (a subnet
// broadcast, which it refuses with EINVAL or ENETUNREACH).
static bool source_refused(const struct slot &sl, const struct msghdr &m, int e)
{
	return sl.source_guessed && m.msg_control && e != EAGAIN && e != EWOULDBLOCK;
}

// ---- Receiving ----

// What the receive's control messages tell: with -k the arrival time, once
// the socket stamps its datagrams (SO_TIMESTAMPNS or SO_TIMESTAMP), the
// destination address, and while lingering the kernel's count of drops.
static void read_control(struct slot &sl, const struct msghdr &msg, uint32_t &drops)
{
	sl.arrival = SNTP_NO_TIME;
	sl.source_len = 0;
	sl.source_guessed = false;
	// Walked by hand: musl's CMSG_NXTHDR does its sums in signed types.
	size_t size = msg.msg_control ? msg.msg_controllen : 0;
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= size;) {
		const struct cmsghdr *c =
		    (const struct cmsghdr *)((const unsigned char *)msg.msg_control + off);
		if (c->cmsg_len < sizeof *c || c->cmsg_len > size - off)
			break;
		off += CMSG_ALIGN(c->cmsg_len);
		const unsigned char *data = CMSG_DATA(c);
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
		    c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
			memcpy(&drops, data, sizeof drops);
			continue;
		}
		if (!arrival_wanted && c->cmsg_level == SOL_SOCKET)
			continue;
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
		    c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
			struct timespec ts;
			memcpy(&ts, data, sizeof ts);
			sl.arrival = sntp_nstots(ts);
		} else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
		           c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
			struct timeval tv;
			memcpy(&tv, data, sizeof tv);
			sl.arrival = sntp_tvtots(tv);
		} else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
		           c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
			struct in_pktinfo in;
			memcpy(&in, data, sizeof in);
			source_from4(sl, in);
		} else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
		           c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
			struct in6_pktinfo in;
			memcpy(&in, data, sizeof in);
			source_from6(sl, in);
		}
	}
}

// The arrival time of the datagram just read from s, which the socket did
// not stamp; and stamping turned on for the ones after it, in this run and
// in the super-server's later starts. A socket that has never stamped keeps
// no arrival time (on today's kernels the request then answers with the
// time of asking), and turning stamping on cannot stamp a datagram already
// queued: so the first datagram of a new socket has no better time than
// the reply's own reading.
static double arrival_fallback(int s)
{
	double when = SNTP_NO_TIME;
	struct timespec ts;
	if (ioctl(s, (ioctl_request)SIOCGSTAMPNS, &ts) == 0)
		when = sntp_nstots(ts);
	int on = 1;
	setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
	return when;
}

// Points the first count headers at their slots, afresh: the receive
// shortens the lengths to what it filled in, a few stores per slot.
static void aim_headers(struct batch &b, int count)
{
	for (int i = 0; i < count; i++) {
		struct slot &sl = b.slot[i];
		b.iov[i] = {sl.buf, sizeof sl.buf};
		struct msghdr &m = b.in[i].msg_hdr;
		m.msg_name = &sl.peer;
		m.msg_namelen = sizeof sl.peer;
		m.msg_iov = &b.iov[i];
		m.msg_iovlen = 1;
		m.msg_control = sl.control;
		m.msg_controllen = sizeof sl.control;
	}
}

// One receive into the first count slots: the first datagram of a run
// alone, waited for; a batch without waiting. How many, or -1 and errno.
static int receive(int s, struct batch &b, int count)
{
	if (count > 1)
		return recvmmsg(s, b.in, (unsigned)count, MSG_DONTWAIT, nullptr);
	ssize_t n = recvmsg(s, &b.in[0].msg_hdr, 0);
	if (n < 0)
		return -1;
	b.in[0].msg_len = (unsigned)n;
	return 1;
}

// A receive past the reports on earlier replies: one comes back from the
// receive once, and the reports are dropped and the receive tried again,
// for at most REPORT_ROUNDS rounds.
static int receive_past_reports(int s, struct batch &b, int count)
{
	int got = -1;
	for (int round = 0; round < REPORT_ROUNDS; round++) {
		got = receive(s, b, count);
		if (got >= 0 || !is_reply_error(errno))
			break;
		// The receive's error, not the drop's, says what the round met.
		int e = errno;
		drop_reports(s);
		errno = e;
	}
	return got;
}

// What a failed receive (errno e) means. Reports alone past the rounds
// are nothing yet (0), even for the first datagram of a run; so is a
// batch that finds nothing. The first datagram, waited for, is otherwise
// had or not (-1), as is a batch whose receive failed for good.
static int failed_receive(int e, int count)
{
	if (is_reply_error(e))
		return 0;
	bool nothing_yet = e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
	return count > 1 && nothing_yet ? 0 : -1;
}

// The datagrams before the first with no sender: a socket shut down for
// reading gives such a one, and it and what follows it are not served.
static int up_to_shut(const struct batch &b, int got, bool &shut)
{
	for (int i = 0; i < got; i++)
		if (b.in[i].msg_hdr.msg_namelen == 0) {
			shut = true;
			return i;
		}
	return got;
}

// Each datagram's length, its sender's, and what its control messages
// tell.
static void take_datagrams(struct batch &b, int got)
{
	for (int i = 0; i < got; i++) {
		struct slot &sl = b.slot[i];
		const struct msghdr &m = b.in[i].msg_hdr;
		sl.len = b.in[i].msg_len;
		sl.peer_len = m.msg_namelen;
		read_control(sl, m, b.drops);
	}
}

// Once per run, after the first receive that had a datagram: its arrival
// where the socket did not stamp it, and stamping turned on. A socket that
// a launcher set to stamp needs nothing more.
static void first_arrival(int s, struct batch &b, int got)
{
	if (!arrival_wanted || stamping || got <= 0)
		return;
	stamping = true;
	if (b.slot[0].arrival == SNTP_NO_TIME)
		b.slot[0].arrival = arrival_fallback(s);
}

int net_receive(int s, struct batch &b, int count, bool &shut)
{
	aim_headers(b, count);
	int got = receive_past_reports(s, b, count);
	shut = false;
	if (got < 0)
		return failed_receive(errno, count);
	got = up_to_shut(b, got, shut);
	take_datagrams(b, got);
	first_arrival(s, b, got);
	return got;
}

enum net_wait net_await(int s, const struct timespec &window, const sigset_t &mask)
{
	struct timespec left = window;
	// The window is the wait's: a report late in it does not stretch it.
	uint64_t deadline =
	    clock_ms() + (uint64_t)window.tv_sec * 1000u + (uint64_t)window.tv_nsec / 1000000u;
	for (;;) {
		struct pollfd pfd = {s, POLLIN | POLLRDHUP, 0};
		int ready = ppoll(&pfd, 1, &left, &mask);
		if (ready == 0)
			return NET_IDLE;
		if (ready < 0)
			return errno == EINTR ? NET_STOPPED : NET_SHUT;
		if (pfd.revents & (POLLRDHUP | POLLHUP | POLLNVAL))
			return NET_SHUT;
		if (pfd.revents & POLLIN)
			return NET_READY;
		// POLLERR alone: reports, and no datagram. They do not count as
		// one: the window goes on from where it was.
		drop_reports(s);
		uint64_t now = clock_ms();
		if (now >= deadline)
			return NET_IDLE;
		uint64_t ms = deadline - now;
		left.tv_sec = (time_t)(ms / 1000u);
		left.tv_nsec = (long)(ms % 1000u) * 1000000L;
	}
}

// ---- Sending ----

// Points m at slot's reply, its peer and its source address.
static void address_reply(struct msghdr &m, struct slot &sl)
{
	m.msg_namelen = sl.peer_len;
	m.msg_control = sl.source_len ? sl.source : nullptr;
	m.msg_controllen = (decltype(m.msg_controllen))sl.source_len;
}

// Sends one reply, again without its source where the kernel refused
// that; sl's sent says whether it went.
static void send_one(int s, struct msghdr &m, struct slot &sl, int flags)
{
	sl.sent = sendmsg(s, &m, flags) >= 0;
	if (sl.sent || !source_refused(sl, m, errno))
		return;
	m.msg_control = nullptr;
	m.msg_controllen = 0;
	sl.sent = sendmsg(s, &m, flags) >= 0;
}

int net_send(int s, struct batch &b, const int *which, int count, bool wait)
{
	// While lingering, a full send buffer costs a reply, never the wait.
	int flags = wait ? 0 : MSG_DONTWAIT;
	// The request's header, with the sender's address, carries the reply.
	if (count == 1) {
		struct slot &sl = b.slot[which[0]];
		struct msghdr &m = b.in[which[0]].msg_hdr;
		address_reply(m, sl);
		send_one(s, m, sl, flags);
		return !sl.sent;
	}
	// Each header written whole, its padding included: the kernel's own
	// call is made, not the C library's (musl's sends one message at a
	// time, to lay out headers whose padding it cannot trust), and on a
	// 64-bit musl target the kernel reads the padding as the high half of
	// the lengths beside it.
	for (int k = 0; k < count; k++) {
		const struct msghdr &in = b.in[which[k]].msg_hdr;
		struct msghdr &m = b.out[k].msg_hdr;
		m = {};
		m.msg_name = in.msg_name;
		m.msg_iov = in.msg_iov;
		m.msg_iovlen = 1;
		address_reply(m, b.slot[which[k]]);
		b.slot[which[k]].sent = true;
	}
	int failed = 0;
	for (int done = 0; done < count;) {
		long sent = syscall(SYS_sendmmsg, s, b.out + done, (unsigned)(count - done), flags);
		// A failure is the first remaining reply's own: it is tried alone,
		// then skipped.
		if (sent <= 0) {
			struct slot &sl = b.slot[which[done]];
			send_one(s, b.out[done].msg_hdr, sl, flags);
			failed += !sl.sent;
			sent = 1;
		}
		done += (int)sent;
	}
	return failed;
}

// ---- The socket's state ----

bool net_is_socket(int fd)
{
	// Asked of the socket layer, as net_kind asks: fstat would link the
	// C library's whole stat family into the program.
	return net_kind(fd) != NET_NO_SOCKET;
}

void net_drop(int s)
{
	unsigned char drop;
	recv(s, &drop, sizeof drop, MSG_DONTWAIT);
}

// SO_MEMINFO's fields (linux/sock_diag.h's SK_MEMINFO_*): what the queue
// holds against what it may, and the drops.
enum { MEMINFO_RMEM_ALLOC, MEMINFO_RCVBUF, MEMINFO_DROPS = 8, MEMINFO_FIELDS };

// s's SO_MEMINFO fields up to and including want; false if not had.
static bool meminfo(int s, uint32_t (&mem)[MEMINFO_FIELDS], size_t want)
{
	socklen_t len = sizeof mem;
	return getsockopt(s, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
	       len >= (socklen_t)((want + 1) * sizeof mem[0]);
}

double net_queue_fill(int s)
{
	uint32_t mem[MEMINFO_FIELDS];
	if (!meminfo(s, mem, MEMINFO_RCVBUF) || mem[MEMINFO_RCVBUF] == 0)
		return 1.0;
	return (double)mem[MEMINFO_RMEM_ALLOC] / mem[MEMINFO_RCVBUF];
}

uint32_t net_drops(int s)
{
	uint32_t mem[MEMINFO_FIELDS];
	return meminfo(s, mem, MEMINFO_DROPS) ? mem[MEMINFO_DROPS] : 0;
}

void net_name(int s, char *text, size_t size)
{
	struct sockaddr_storage ss = {};
	socklen_t len = sizeof ss;
	char host[INET6_ADDRSTRLEN] = "?";
	unsigned port = 0;
	snprintf(text, size, "?");
	if (getsockname(s, (struct sockaddr *)&ss, &len) < 0)
		return;
	if (ss.ss_family == AF_INET) {
		const struct sockaddr_in *sin = (const struct sockaddr_in *)&ss;
		inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
		snprintf(text, size, "%s:%u", host, (unsigned)ntohs(sin->sin_port));
	} else if (ss.ss_family == AF_INET6) {
		const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&ss;
		inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
		port = ntohs(sin6->sin6_port);
		if (sin6->sin6_scope_id)
			snprintf(text, size, "[%s%%%u]:%u", host, (unsigned)sin6->sin6_scope_id, port);
		else
			snprintf(text, size, "[%s]:%u", host, port);
	}
}
