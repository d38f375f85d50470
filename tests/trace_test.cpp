// SPDX-License-Identifier: ISC
// The debug trace (-d), caught at the logger's socket in a private mount
// namespace: one message per datagram, and none without the switch.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

TEST(DebugTrace, OneMessageWithTheRequestsDump)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct {
		std::vector<std::string> args;
		unsigned char b0;
		bool answered;
	} cases[] = {
	    {{"-d"}, 0x23, true},
	    {{"-d", "-d"}, 0xE3, true},
	    {{"-dd"}, 0x1B, true},
	    {{"-d"}, 0x24, false}, // a server packet: dumped, not answered
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.size());
		Bytes req = request(c.b0);
		exchange x = serve(req, AF_INET, c.args, log.path.c_str());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 0);
		EXPECT_EQ(x.run.out, "");
		EXPECT_EQ(x.reply_len, c.answered ? SNTP_HEADER_SIZE : -1);
		struct sntp s;
		sntp_unpack(s, req.data());
		std::string want = sntp_inspect(s);
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(debug_text(got[0]), want);
		EXPECT_NE(want.find("mode:" + std::to_string(c.b0 & 7) + "\n"), std::string::npos);
	}
}

TEST(DebugTrace, ShortDatagramIsNamedWithItsLength)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	exchange x = serve(request(0x23, 12), AF_INET6, {"-d"}, log.path.c_str());
	if (x.run.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(x.run.status, 0);
	EXPECT_EQ(x.reply_len, -1);
	std::vector<std::string> got = log.messages();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(debug_text(got[0]), "short request of 12 bytes, not answered");
}

TEST(DebugTrace, SilentWithoutTheSwitch)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	for (size_t size : {12u, 48u}) {
		exchange x = serve(request(0x23, size), AF_INET, {}, log.path.c_str());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 0);
	}
	EXPECT_EQ(log.messages().size(), 0u);
}

} // namespace
