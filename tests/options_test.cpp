// SPDX-License-Identifier: ISC
// The command line as both C libraries must read it: options end at the
// first operand (glibc's getopt would otherwise reorder them), and -V prints
// the version without touching descriptor 0.
#include "launch.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct outcome {
	launch_result run;
	bool replied = false;
	bool left_waiting = false; // the request is still queued on the socket
};

// Runs the responder with args on a fresh socket with a request waiting.
outcome run_with(const std::vector<std::string> &args)
{
	outcome o;
	udp_pair p;
	Bytes req = request(0x23);
	EXPECT_TRUE(udp_pair_open(p, AF_INET) &&
	            send(p.client, req.data(), req.size(), 0) == (ssize_t)req.size());
	std::vector<std::string> argv = {RESPONDER_PATH};
	argv.insert(argv.end(), args.begin(), args.end());
	launch_options opt;
	opt.fd0 = p.server;
	o.run = launch(argv, opt);
	unsigned char buf[64];
	o.replied = recv_within(p.client, buf, sizeof buf, 0) == SNTP_HEADER_SIZE;
	o.left_waiting = recv(p.server, buf, sizeof buf, MSG_DONTWAIT) > 0;
	udp_pair_close(p);
	return o;
}

const std::string version_line = "sntp-responder " SNTP_VERSION "\n";

TEST(Options, OptionsEndAtTheFirstOperand)
{
	struct line {
		std::vector<std::string> args;
		int status;
		bool replied;
	};
	const std::vector<line> cases = {
	    // After an operand, a bad -t or a lone -r is an operand too.
	    {{"word", "-t", "abc"}, 0, true},
	    {{"-k", "word", "-t", "abc"}, 0, true},
	    {{"word", "-r", "1"}, 0, true},
	    {{"--", "-t", "abc"}, 0, true},
	    {{"word", "-V"}, 0, true},
	    // Before it, they count.
	    {{"-t", "abc", "word"}, 2, false},
	    {{"-r", "1", "word"}, 2, false},
	};
	for (const line &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		outcome o = run_with(c.args);
		EXPECT_EQ(o.run.status, c.status) << o.run.out;
		EXPECT_EQ(o.replied, c.replied);
		EXPECT_EQ(o.run.out.find(version_line), std::string::npos) << o.run.out;
	}
}

TEST(Options, VersionIsPrintedAndDescriptor0LeftAlone)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-V"}, {"-k", "-t", "10", "-V"}, {"-V", "-t", "abc"}}) {
		SCOPED_TRACE(args.size());
		outcome o = run_with(args);
		EXPECT_EQ(o.run.status, 0);
		EXPECT_EQ(o.run.out, version_line);
		EXPECT_FALSE(o.replied);
		EXPECT_TRUE(o.left_waiting);
	}
}

} // namespace
