// SPDX-License-Identifier: ISC
// The command line end to end: unknown options and operands cost nothing,
// a bad value for -t or -r is a configuration error, said on standard error
// and to the logger; options end at the first operand under both C
// libraries (glibc's getopt would otherwise reorder them), and -V prints the
// version without touching descriptor 0.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// Each case against both builds: the default one (static, against musl
// where the build machine has it) and the dynamic one, against the build
// machine's own C library (glibc), whose getopt reorders unless told not to.
class Options : public ::testing::TestWithParam<std::string>
{
};

INSTANTIATE_TEST_SUITE_P(Builds, Options,
                         ::testing::Values(std::string(RESPONDER_PATH),
                                           std::string(RESPONDER_DYNAMIC_PATH)),
                         [](const ::testing::TestParamInfo<std::string> &build) {
	                         return build.index == 0 ? "default" : "dynamic";
                         });

#ifdef SNTP_NTS
const std::string usage = "usage: sntp-responder [-dhksV] [-K key] [-t seconds [-r rate]]";
#else
const std::string usage = "usage: sntp-responder [-dhksV] [-t seconds [-r rate]]";
#endif

// What standard error and the logger say of an unknown option, whichever
// C library the program was built with.
std::string unknown(const std::string &option)
{
	return "unknown option " + option + ", ignored; " + usage;
}

TEST_P(Options, UnknownOptionComplainsAndStillAnswers)
{
	exchange x = serve(request(0x23), AF_INET, {"-x"}, nullptr, GetParam());
	EXPECT_EQ(x.run.status, 0);
	EXPECT_EQ(x.run.out, "sntp-responder: " + unknown("-x") + "\n");
	EXPECT_EQ(x.reply_len, SNTP_HEADER_SIZE);
}

// Only --help and --version are long options. Any other word of two
// dashes is one unknown option, said once, whole: never read as letters
// (--debug is not -d, --verbose not -v -e -r bose) nor as an option's
// value; the options after it still count.
TEST_P(Options, OtherLongWordsAreRefusedWhole)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const std::string no_t = "no value for -t: want seconds, above 0 and at most 3600";
	const struct {
		std::vector<std::string> args;
		int status;
		std::vector<std::string> says; // the lines, on standard error and in the log
	} cases[] = {
	    {{"--verbose"}, 0, {unknown("--verbose")}},
	    {{"--debug"}, 0, {unknown("--debug")}},
	    {{"--rate=1"}, 0, {unknown("--rate=1")}},
	    {{"--t", "5"}, 0, {unknown("--t")}},
	    {{"-k", "--verbose", "-t", "abc"}, 2,
	     {unknown("--verbose"), "bad value \"abc\" for -t: want seconds, above 0 and at most 3600"}},
	    {{"-t", "--verbose"}, 2, {no_t}},
	    {{"-t", "--help"}, 2, {no_t}},
	    {{"-t", "1", "-r", "--"}, 2,
	     {"no value for -r: want replies a second, at least 0.000001 and at most 10000"}},
	};
	for (const auto &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		exchange x = serve(request(0x23), AF_INET, c.args, log.path.c_str(), GetParam());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, c.status);
		EXPECT_EQ(x.reply_len, c.status == 0 ? SNTP_HEADER_SIZE : -1);
		std::string lines;
		for (const std::string &l : c.says)
			lines += "sntp-responder: " + l + "\n";
		EXPECT_EQ(x.run.out, lines);
		// And nothing else in the log: --debug did not turn the trace on.
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), c.says.size());
		for (size_t k = 0; k < got.size(); k++)
			EXPECT_NE(got[k].find(": " + c.says[k]), std::string::npos) << got[k];
	}
}

TEST_P(Options, BadValueIsAConfigurationError)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	struct bad {
		std::vector<std::string> args;
		const char *says; // in the line, with the option it is about
	};
	const char *value = "bad value";
	std::vector<bad> cases = {
	    {{"-k", "-t"}, "no value for -t"},
	    {{"-t", "1", "-r"}, "no value for -r"},
	    // -r counts replies a second, only where a run lingers to count them.
	    {{"-r", "1"}, "-r needs -t"},
	    {{"-r", "1", "-k", "-d"}, "-r needs -t"},
	};
	// -t's seconds; the last four are a launcher's text that must not break
	// the line it is quoted in.
	for (const char *v : {"abc", "-1", "0", "0.0", "99999", "", "3600.5", "1e3", "0x10", " 5",
	                      "5s", ".", "inf", "5\n<9>forged: line", "\x1b[2J5", "5\r", "\x7f"})
		cases.push_back({{"-t", v}, value});
	// -r's replies a second.
	for (const char *v : {"0", "-1", "abc", "", "1e3", "10000.5"})
		cases.push_back({{"-t", "1", "-r", v}, value});
	auto has_control = [](const std::string &text) {
		for (char ch : text)
			if ((unsigned char)ch < 0x20 || ch == 0x7F)
				return true;
		return false;
	};
	for (const bad &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		// The option the line is about: the last one given.
		std::string option = c.args.size() > 2 || c.args[0] == "-r" ? "-r" : "-t";
		exchange x = serve(request(0x23), AF_INET, c.args, log.path.c_str(), GetParam());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 2);
		EXPECT_EQ(x.reply_len, -1);
		EXPECT_TRUE(x.consumed);
		// Standard error: the program's one line, after its name, ended by
		// its newline and by nothing else.
		std::string line = x.run.out;
		EXPECT_EQ(line.find("sntp-responder: "), 0u) << line;
		EXPECT_NE(line.find(c.says), std::string::npos) << line;
		ASSERT_FALSE(line.empty());
		EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
		EXPECT_FALSE(has_control(line.substr(0, line.size() - 1))) << x.run.out;
		EXPECT_NE(line.find(option), std::string::npos) << line;
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].compare(0, 4, "<11>"), 0) << got[0]; // LOG_USER | LOG_ERR
		EXPECT_NE(got[0].find(option), std::string::npos) << got[0];
		EXPECT_FALSE(has_control(got[0])) << got[0];
	}
}

struct outcome {
	launch_result run;
	bool replied = false;
	bool left_waiting = false; // the request is still queued on the socket
};

// Runs program with args on a fresh socket with a request waiting.
outcome run_with(const std::string &program, const std::vector<std::string> &args)
{
	outcome o;
	udp_pair p;
	Bytes req = request(0x23);
	EXPECT_TRUE(udp_pair_open(p, AF_INET) &&
	            send(p.client, req.data(), req.size(), 0) == (ssize_t)req.size());
	std::vector<std::string> argv = {program};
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

TEST_P(Options, OptionsEndAtTheFirstOperand)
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
		outcome o = run_with(GetParam(), c.args);
		EXPECT_EQ(o.run.status, c.status) << o.run.out;
		EXPECT_EQ(o.replied, c.replied);
		EXPECT_EQ(o.run.out.find(version_line), std::string::npos) << o.run.out;
	}
}

TEST_P(Options, VersionIsPrintedAndDescriptor0LeftAlone)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-V"}, {"-k", "-t", "10", "-V"}, {"-V", "-t", "abc"}}) {
		SCOPED_TRACE(args.size());
		outcome o = run_with(GetParam(), args);
		EXPECT_EQ(o.run.status, 0);
		EXPECT_EQ(o.run.out, version_line);
		EXPECT_FALSE(o.replied);
		EXPECT_TRUE(o.left_waiting);
	}
}

const std::string usage_line = usage + "\n";
#ifdef SNTP_NTS
// What -K with a key file that is not there says.
constexpr char NO_KEY_FILE[] = "cannot read the NTS key file \"/nonexistent\" given by -K";
#else
constexpr char NO_KEY_FILE[] = "-K needs NTS, which this build of sntp-responder lacks";
#endif

// -h and the only long options, each as -V is: said on standard output,
// status 0, descriptor 0 untouched.
TEST_P(Options, HelpAndTheLongOptions)
{
	const struct {
		std::vector<std::string> args;
		const std::string &says;
	} cases[] = {
	    {{"-h"}, usage_line},
	    {{"--help"}, usage_line},
	    {{"-k", "-h"}, usage_line},
	    {{"--version"}, version_line},
	    {{"-d", "--version"}, version_line},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		outcome o = run_with(GetParam(), c.args);
		EXPECT_EQ(o.run.status, 0);
		EXPECT_EQ(o.run.out, c.says);
		EXPECT_FALSE(o.replied);
		EXPECT_TRUE(o.left_waiting);
	}
	// After an operand, not an option.
	outcome o = run_with(GetParam(), {"word", "--help"});
	EXPECT_EQ(o.run.status, 0);
	EXPECT_TRUE(o.replied);
}

// An unknown option is said to the logger too, as a warning: under inetd
// standard error is the socket and under busybox inetd /dev/null. The
// option's byte is the launcher's text: one that is no printable
// character is shown as '?', so that the warning stays one clean line.
TEST_P(Options, UnknownOptionIsLogged)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		const char *arg;
		const char *shown; // as the line gives it
	} cases[] = {
	    {"-Q", "-Q"},  {"-\x01", "-?"}, {"-\x1b", "-?"},
	    {"- ", "-?"},  {"-\x7f", "-?"}, {"-\xff", "-?"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex((const unsigned char *)c.arg + 1, 1));
		exchange x = serve(request(0x23), AF_INET, {c.arg}, log.path.c_str(), GetParam());
		if (x.run.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(x.run.status, 0);
		EXPECT_EQ(x.reply_len, SNTP_HEADER_SIZE);
		EXPECT_EQ(x.run.out, "sntp-responder: " + unknown(c.shown) + "\n");
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].compare(0, 4, "<12>"), 0) << got[0]; // LOG_USER | LOG_WARNING
		EXPECT_NE(got[0].find(": " + unknown(c.shown)), std::string::npos) << got[0];
		for (char ch : got[0])
			EXPECT_TRUE(ch >= 0x20 && ch < 0x7F)
			    << hex(Bytes(got[0].begin(), got[0].end()));
	}
}

// Descriptors 0, 1 and 2 the one connected UDP socket, as a launcher may
// pass them: what the program says goes to the logger, and the client
// gets replies and nothing else.
TEST_P(Options, NothingButRepliesGoesToTheSocket)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "the shell that sets the descriptors up is the build machine's";
#endif
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		std::vector<std::string> args;
		int status;
		bool replied;
		const char *logged;
	} cases[] = {
	    {{"-Q"}, 0, true, "unknown option -Q, ignored"},
	    // An option's value as a word of its own is no operand: the
	    // options after it are still read, an unknown one among them.
	    {{"-t", "0.1", "-Q"}, 0, true, "unknown option -Q, ignored"},
	    {{"-r", "1", "-t", "0.1", "-Q"}, 0, true, "unknown option -Q, ignored"},
	    // Bytes that mean something in a list of options, and are no
	    // options.
	    {{"-:"}, 0, true, "unknown option -:, ignored"},
	    {{"-+"}, 0, true, "unknown option -+, ignored"},
	    {{"-K", "/nonexistent"}, 2, false, NO_KEY_FILE},
	    {{"-t", "abc"}, 2, false, "bad value \"abc\" for -t"},
	    {{"-V"}, 0, false, "sntp-responder " SNTP_VERSION},
	    {{"-h"}, 0, false, "usage: sntp-responder"},
	};
	for (const auto &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		ASSERT_TRUE(connect_to(p.server, p.client));
		std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&0 2>&0",
		                                 GetParam()};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		launch_result r = launch(argv, opt);
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, "");
		unsigned char buf[2048];
		int replies = 0, others = 0;
		for (int n; (n = recv_within(p.client, buf, sizeof buf, 0)) >= 0;)
			(n == SNTP_HEADER_SIZE && (buf[0] & 7) == 4 ? replies : others)++;
		EXPECT_EQ(replies, c.replied ? 1 : 0);
		EXPECT_EQ(others, 0);
		std::vector<std::string> got = log.messages();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_NE(got[0].find(c.logged), std::string::npos) << got[0];
		udp_pair_close(p);
	}
}

} // namespace
