// SPDX-License-Identifier: ISC
// The socket side: every call on the service socket. Datagrams are read a
// batch at a time, each with its sender, its destination and its arrival
// time, and the replies sent back the same way. A batch of one is one
// recvmsg and one sendmsg.
#include "responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
// musl's <sys/ioctl.h> names the socket's arrival-time request; glibc leaves
// it to the kernel's header.
#ifndef SIOCGSTAMPNS
#include <linux/sockios.h>
#endif

// The batch calls' flags: an int in glibc, an unsigned int in musl.
#ifdef __GLIBC__
typedef int mmsg_flags;
#else
typedef unsigned mmsg_flags;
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

static bool arrival_wanted; // net_ask_arrival was called
static bool stamping;       // the socket has been asked to stamp its datagrams

bool net_is_udp(int s)
{
	// A stream would block the receive on a quiet peer and take the reply
	// as bytes, a local socket has no client, and a raw socket of protocol
	// UDP would hand over IP headers as requests.
	int type, protocol;
	socklen_t len = sizeof type;
	if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_DGRAM)
		return false;
	len = sizeof protocol;
	return getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
	       protocol == IPPROTO_UDP;
}

// Whether a receive's error is the kernel's report on an earlier reply
// (an ICMP message about it, where a launcher set IP_RECVERR or
// IPV6_RECVERR): it belongs to that one reply, not to the socket.
static bool is_reply_error(int e)
{
	return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN ||
	       e == ENETDOWN || e == EMSGSIZE || e == EPROTO || e == EACCES || e == ETIMEDOUT;
}

void net_drain_errors(int s)
{
	// Bounded: a reply's report each, and the queue holds no more than
	// its memory allows. A report is read to be dropped: neither its
	// bytes nor its control messages are wanted, and the kernel dequeues
	// it all the same.
	for (int i = 0; i < BATCH; i++) {
		unsigned char data[1];
		struct iovec iov = {data, sizeof data};
		struct msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		if (recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
			return;
	}
}

void net_ask_destination(int s)
{
	// An IPv6 socket (dual-stack ones give IPv4 destinations v4-mapped);
	// failing that, an IPv4 one. The kernel reads the destination from the
	// packet's header at receive time, so the datagram already waiting
	// carries it too.
	int on = 1;
	if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
		setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void net_ask_arrival()
{
	// Stamping is turned on once the datagram that started the run has
	// been read, after the kernel is asked when it came: see
	// arrival_fallback.
	arrival_wanted = true;
}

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

// What the receive's control messages tell: the arrival time, once the
// socket stamps its datagrams (SO_TIMESTAMPNS or SO_TIMESTAMP), and the
// destination address.
static void read_control(struct slot &sl, const struct msghdr &msg)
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

int net_receive(int s, struct batch &b, int count, int flags)
{
	// The receive shortens the lengths to what it filled in, so all is
	// set afresh: a few stores per slot.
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
	int got;
	// A report on an earlier reply comes back from the receive once: the
	// queue of them is drained and the receive tried again.
	for (int tries = 0;; tries++) {
		if (count == 1) {
			ssize_t n = recvmsg(s, &b.in[0].msg_hdr, flags);
			got = n < 0 ? -1 : 1;
			if (n >= 0)
				b.in[0].msg_len = (unsigned)n;
		} else {
			got = recvmmsg(s, b.in, (unsigned)count, (mmsg_flags)flags, nullptr);
		}
		if (got >= 0)
			break;
		if (!is_reply_error(errno) || tries == 8)
			return -1;
		net_drain_errors(s);
	}
	for (int i = 0; i < got; i++) {
		struct slot &sl = b.slot[i];
		const struct msghdr &m = b.in[i].msg_hdr;
		sl.len = b.in[i].msg_len;
		sl.peer_len = m.msg_namelen;
		read_control(sl, m);
	}
	// Once per run, after the first receive: a socket that a launcher set
	// to stamp needs nothing more.
	if (arrival_wanted && !stamping && got > 0 && b.slot[0].peer_len) {
		stamping = true;
		if (b.slot[0].arrival == SNTP_NO_TIME)
			b.slot[0].arrival = arrival_fallback(s);
	}
	return got;
}

// Points m at slot's reply, its peer and its source address.
static void address_reply(struct msghdr &m, struct slot &sl)
{
	m.msg_namelen = sl.peer_len;
	m.msg_control = sl.source_len ? sl.source : nullptr;
	m.msg_controllen = (decltype(m.msg_controllen))sl.source_len;
}

// Sends one reply. A source that was only the request's destination may be
// one the kernel will not send from (a subnet broadcast, which it refuses
// with EINVAL or ENETUNREACH); then the kernel picks.
static int send_one(int s, struct msghdr &m, const struct slot &sl, int flags)
{
	if (sendmsg(s, &m, flags) >= 0)
		return 0;
	if (!sl.source_guessed || !m.msg_control || errno == EAGAIN || errno == EWOULDBLOCK)
		return 1;
	m.msg_control = nullptr;
	m.msg_controllen = 0;
	return sendmsg(s, &m, flags) < 0;
}

int net_send(int s, struct batch &b, const int *which, int count, int flags)
{
	// The request's header, with the sender's address, carries the reply.
	if (count == 1) {
		struct msghdr &m = b.in[which[0]].msg_hdr;
		address_reply(m, b.slot[which[0]]);
		return send_one(s, m, b.slot[which[0]], flags);
	}
	for (int k = 0; k < count; k++) {
		struct msghdr &m = b.out[k].msg_hdr;
		m = b.in[which[k]].msg_hdr;
		address_reply(m, b.slot[which[k]]);
	}
	int failed = 0;
	for (int done = 0; done < count;) {
		int sent = sendmmsg(s, b.out + done, (unsigned)(count - done), (mmsg_flags)flags);
		// A failure is the first remaining reply's own: it is tried alone,
		// then skipped.
		if (sent <= 0) {
			failed += send_one(s, b.out[done].msg_hdr, b.slot[which[done]], flags);
			sent = 1;
		}
		done += sent;
	}
	return failed;
}

void net_deepen_queue(int s)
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

double net_queue_fill(int s)
{
	// SO_MEMINFO's first two fields (linux/sock_diag.h's SK_MEMINFO_*):
	// what the queue holds against what it may.
	enum { RMEM_ALLOC, RCVBUF, FIELDS = 9 };
	uint32_t mem[FIELDS];
	socklen_t len = sizeof mem;
	if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, mem, &len) < 0 ||
	    len < (RCVBUF + 1) * sizeof mem[0] || mem[RCVBUF] == 0)
		return 1.0;
	return (double)mem[RMEM_ALLOC] / mem[RCVBUF];
}
