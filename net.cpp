// The socket side: datagrams read from the service socket a batch at a
// time, each with its sender and the control messages that came with it,
// and the replies sent back the same way. A batch of one is one recvmsg
// and one sendmsg.
#include "responder.h"

#include <string.h>

// The batch calls' flags: an int in glibc, an unsigned int in musl.
#ifdef __GLIBC__
typedef int mmsg_flags;
#else
typedef unsigned mmsg_flags;
#endif

bool net_is_udp(int s)
{
	// A stream would block the receive on a quiet peer and take the reply
	// as bytes, and a local socket has no client.
	int protocol;
	socklen_t len = sizeof protocol;
	return getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
	       protocol == IPPROTO_UDP;
}

// The arrival time in a receive's control messages, once the socket stamps
// its datagrams (SO_TIMESTAMPNS or SO_TIMESTAMP), or SNTP_NO_TIME.
static double carried_stamp(const struct msghdr &msg)
{
	// Walked by hand: musl's CMSG_NXTHDR does its sums in signed types.
	size_t size = msg.msg_control ? msg.msg_controllen : 0;
	for (size_t off = 0; off + sizeof(struct cmsghdr) <= size;) {
		const struct cmsghdr *c =
		    (const struct cmsghdr *)((const unsigned char *)msg.msg_control + off);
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
	if (count == 1) {
		ssize_t n = recvmsg(s, &b.in[0].msg_hdr, flags);
		if (n < 0)
			return -1;
		b.in[0].msg_len = (unsigned)n;
		got = 1;
	} else {
		got = recvmmsg(s, b.in, (unsigned)count, (mmsg_flags)flags, nullptr);
		if (got < 0)
			return -1;
	}
	for (int i = 0; i < got; i++) {
		struct slot &sl = b.slot[i];
		const struct msghdr &m = b.in[i].msg_hdr;
		sl.len = b.in[i].msg_len;
		sl.peer_len = m.msg_namelen;
		sl.arrival = carried_stamp(m);
	}
	return got;
}

int net_send(int s, struct batch &b, const int *which, int count, int flags)
{
	// The request's header, with the sender's address, carries the reply.
	if (count == 1) {
		struct msghdr &m = b.in[which[0]].msg_hdr;
		m.msg_namelen = b.slot[which[0]].peer_len;
		m.msg_control = nullptr;
		m.msg_controllen = 0;
		return sendmsg(s, &m, flags) < 0;
	}
	for (int k = 0; k < count; k++) {
		struct msghdr &m = b.out[k].msg_hdr;
		m = b.in[which[k]].msg_hdr;
		m.msg_namelen = b.slot[which[k]].peer_len;
		m.msg_control = nullptr;
		m.msg_controllen = 0;
	}
	int failed = 0;
	for (int done = 0; done < count;) {
		int sent = sendmmsg(s, b.out + done, (unsigned)(count - done), (mmsg_flags)flags);
		// A failure is the first remaining reply's own: skip it.
		if (sent <= 0) {
			failed++;
			sent = 1;
		}
		done += sent;
	}
	return failed;
}
