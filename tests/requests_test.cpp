// SPDX-License-Identifier: ISC
// The reply rules end to end: every kind of request, every length, through
// the real binary started as a super-server starts it (a bound loopback UDP
// socket as descriptor 0); and the same under low resource limits.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace
{

TEST(Reply, RulesForEveryKindOfRequest)
{
	struct {
		unsigned char b0;
		int reply_b0; // -1: no reply
		const char *what;
	} cases[] = {
	    {0x23, 0x24, "v4 client -> v4 server"},
	    {0x1B, 0x1C, "v3 client -> v3 server"},
	    {0xE3, 0x24, "leap bits cleared"},
	    {0x63, 0x24, "leap 1 cleared"},
	    {0x0B, 0x0C, "v1 client"},
	    {0x03, 0x04, "v0 client"},
	    {0x3B, 0x3C, "v7 client"},
	    {0x21, 0x22, "symmetric active -> passive"},
	    {0x20, 0x22, "mode 0 -> passive"},
	    {0x25, 0x22, "broadcast -> passive"},
	    {0x26, 0x22, "control -> passive"},
	    {0x27, 0x22, "private -> passive"},
	    {0x22, -1, "symmetric passive is a reply: dropped"},
	    {0x24, -1, "server is a reply: dropped"},
	    {0xE4, -1, "server with leap bits: dropped"},
	    {0x1A, -1, "v3 passive: dropped"},
	};
	for (int family : {AF_INET, AF_INET6}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(family_name(family) + ": " + c.what);
			Bytes req = request(c.b0);
			exchange x = serve(req, family);
			ASSERT_FALSE(x.run.timed_out);
			EXPECT_EQ(x.run.status, 0);
			EXPECT_EQ(x.run.out, "");
			if (c.reply_b0 < 0) {
				EXPECT_EQ(x.reply_len, -1);
				continue;
			}
			ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
			expect_reply(x.reply.data(), req, c.reply_b0, x.before, x.after);
		}
	}
}

TEST(Reply, LongDatagramAnsweredFromItsHeader)
{
	for (size_t size : {49u, 68u, 120u, 1500u}) {
		SCOPED_TRACE(size);
		Bytes req = request(0x23, size);
		exchange x = serve(req);
		EXPECT_EQ(x.run.status, 0);
		ASSERT_EQ(x.reply_len, SNTP_HEADER_SIZE);
		EXPECT_EQ(x.reply[0], 0x24);
		EXPECT_EQ(Bytes(x.reply.begin() + 24, x.reply.begin() + 32),
		          Bytes(req.begin() + 40, req.begin() + 48));
	}
}

TEST(Reply, ShortDatagramsGetNothing)
{
	for (size_t size = 0; size < SNTP_HEADER_SIZE; size++) {
		SCOPED_TRACE(size);
		exchange x = serve(request(0x23, size));
		EXPECT_EQ(x.run.status, 0);
		EXPECT_EQ(x.run.out, "");
		EXPECT_EQ(x.reply_len, -1);
	}
}

// Starved of descriptors, address space or stack, the program still answers:
// it needs no descriptor of its own to serve, and the trace it cannot send is
// only lost. It never dies of a signal.
TEST(ResourceLimits, AnswerOrFailCleanly)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "the limits would bind the emulator, not the program";
#endif
	log_catcher log; // -d runs log here, so the trace is tried for real
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct {
		const char *what;
		int resource;
		rlim_t value;
		bool answered; // else: status 1, no reply
	} cases[] = {
	    // Below about 12 KiB even an empty program dies: the kernel puts the
	    // first frame up to 8 KiB down the stack at random.
	    {"32 KiB of stack", RLIMIT_STACK, 32 * 1024, true},
	    {"64 KiB of stack", RLIMIT_STACK, 64 * 1024, true},
#ifndef __SANITIZE_ADDRESS__
	    // The sanitizer build is linked dynamically: its loader needs a
	    // descriptor of its own, and its runtime reserves terabytes.
	    {"3 descriptors: no room for the log socket", RLIMIT_NOFILE, 3, true},
	    {"no descriptor beyond the open ones", RLIMIT_NOFILE, 0, true},
	    {"4 MiB of address space", RLIMIT_AS, 4 * 1024 * 1024, true},
#ifndef SNTP_NTS
	    // The NTS build is glibc's static program and larger slots.
	    {"3 MiB of address space", RLIMIT_AS, 3 * 1024 * 1024, true},
#endif
#endif
	};
	for (const auto &c : cases) {
		for (const char *opts : {"-k", "-d"}) {
			SCOPED_TRACE(std::string(c.what) + " " + opts);
			udp_pair p;
			Bytes req = request(0x23);
			ASSERT_TRUE(open_with_request(p, AF_INET, req));
			launch_options opt;
			opt.fd0 = p.server;
			opt.rlimit_resource = c.resource;
			opt.rlimit_value = c.value;
			if (strcmp(opts, "-d") == 0)
				opt.log_socket = log.path.c_str();
			double before = sntp_now();
			launch_result r = launch({responder, opts}, opt);
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			unsigned char reply[64];
			int n = recv_within(p.client, reply, sizeof reply, 0);
			udp_pair_close(p);
			EXPECT_FALSE(r.timed_out);
			EXPECT_EQ(r.out, "");
			if (c.answered) {
				EXPECT_EQ(r.status, 0);
				ASSERT_EQ(n, SNTP_HEADER_SIZE);
				expect_reply(reply, req, 0x24, before, sntp_now(),
				             !strcmp(opts, "-k"));
			} else {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(n, -1);
			}
		}
	}
}

} // namespace
