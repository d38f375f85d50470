// SPDX-License-Identifier: ISC
// What descriptor 0 and the kernel may hand the program besides requests:
// a raw socket that looks like UDP, and reports on earlier replies that a
// launcher's IP_RECVERR queues on the service socket.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

const std::string responder = RESPONDER_PATH;

// A raw socket of protocol UDP passes a protocol check: what it reads is
// the IP header, and what the program would send back a malformed packet.
// In a private network namespace, so that the capture sees only this test.
TEST(Descriptor0, RawSocketOfProtocolUdpFailsQuietly)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) < 0)
			_exit(77);
		if (system("ip link set lo up >/dev/null 2>&1") != 0)
			_exit(2);
		int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
		// Raw sockets of protocol UDP see every UDP datagram: one is a
		// capture, one descriptor 0.
		int capture = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
		udp_pair p;
		Bytes req = request(0x23);
		if (raw < 0 || capture < 0 || !udp_pair_open(p, AF_INET) ||
		    send(p.client, req.data(), req.size(), 0) != (ssize_t)req.size())
			_exit(3);
		launch_options opt;
		opt.fd0 = raw;
		launch_result r = launch({responder}, opt);
		if (r.status != 1 || !r.out.empty())
			_exit(4);
		// The capture holds the request, and nothing after it.
		unsigned char buf[2048];
		int datagrams = 0;
		while (recv_within(capture, buf, sizeof buf, 100) > 0)
			datagrams++;
		_exit(datagrams == 1 ? 0 : 5);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "4: not exit status 1; 5: something was sent; else setup";
}

// With IP_RECVERR (IPV6_RECVERR) on the service socket, a reply to a
// client that has gone comes back as an error on the next receive and a
// POLLERR on the wait. Neither belongs to the run: the clients after it
// are answered, and the run ends by its window alone.
TEST(ReplyErrors, AReportOnOneReplyDoesNotEndTheRun)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, family));
		int on = 1;
		ASSERT_EQ(family == AF_INET
		              ? setsockopt(p.server, IPPROTO_IP, IP_RECVERR, &on, sizeof on)
		              : setsockopt(p.server, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on),
		          0);
		struct sockaddr_storage to;
		socklen_t to_len = sizeof to;
		ASSERT_EQ(getsockname(p.server, (struct sockaddr *)&to, &to_len), 0);
		// A client that asks and is gone before the reply: the kernel
		// answers the reply with a port unreachable.
		auto gone = [&](uint32_t n) {
			int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			Bytes req = numbered_request(0x23, n);
			EXPECT_EQ(
			    sendto(fd, req.data(), req.size(), 0, (struct sockaddr *)&to, to_len),
			    (ssize_t)req.size());
			close(fd);
		};
		auto ask = [&](uint32_t n) {
			Bytes req = numbered_request(0x23, n);
			EXPECT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		};
		gone(0);
		launch_options opt;
		opt.fd0 = p.server;
		launch_child child = launch_start({responder, "-t", "0.5"}, opt);
		ASSERT_GT(child.pid, 0);
		sleep_ms(100); // the report on reply 0 is queued
		ask(1);
		gone(2);
		sleep_ms(100);
		ask(3);
		std::vector<uint32_t> got;
		unsigned char reply[64];
		for (int i = 0; i < 2; i++)
			if (recv_within(p.client, reply, sizeof reply, 1000) == SNTP_HEADER_SIZE)
				got.push_back(unpack_ul(reply + SNTP_OFF_ORIGINATE + 4));
		launch_result r = launch_finish(child, opt);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(got, (std::vector<uint32_t>{1, 3}));
		udp_pair_close(p);
	}
}

} // namespace
