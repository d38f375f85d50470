// SPDX-License-Identifier: ISC
// The program's own sandbox as a run shows it: no new privileges and a
// filter of its own in every lingering mode, and a forbidden call from
// inside the receive ends the run. The filter itself, call by call, is
// sandbox_test.cpp's.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// The kernel's view of a lingering run, whatever its options: no new
// privileges, and a filter of its own (mode 2).
TEST(Sandbox, EveryRunIsFiltered)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const std::vector<std::vector<std::string>> modes = {
	    {"-t", "5"},
	    {"-k", "-t", "5"},
	    {"-s", "-t", "5"},
	    {"-d", "-t", "5"},
	    {"-d", "-k", "-s", "-t", "5", "-r", "4"}};
	for (const auto &args : modes) {
		std::string shown;
		for (const std::string &a : args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		std::vector<std::string> argv = args;
		argv.insert(argv.begin(), responder);
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		launch_child child = launch_start(argv, opt);
		ASSERT_GT(child.pid, 0);
		unsigned char reply[SNTP_HEADER_SIZE];
		bool answered =
		    recv_within(p.client, reply, sizeof reply, 2000) == SNTP_HEADER_SIZE;
		std::string status;
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/status", child.pid);
		if (FILE *f = fopen(path, "r")) {
			char line[256];
			while (fgets(line, sizeof line, f))
				if (!strncmp(line, "NoNewPrivs:", 11) ||
				    !strncmp(line, "Seccomp:", 8))
					status += line;
			fclose(f);
		}
		kill(child.pid, SIGTERM);
		launch_result r = launch_finish(child, opt);
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_TRUE(answered);
		EXPECT_EQ(r.status, 0);
		log.warnings.clear();
		std::vector<std::string> messages = log.messages();
#ifdef LAUNCH_EMULATED
		// The emulator has no filters: the run serves, and says so once.
		EXPECT_EQ(status, "NoNewPrivs:\t1\nSeccomp:\t0\n");
		ASSERT_EQ(log.warnings.size(), 1u);
		EXPECT_EQ(log.warnings[0].compare(0, 4, "<12>"), 0) << log.warnings[0];
#else
		EXPECT_EQ(status, "NoNewPrivs:\t1\nSeccomp:\t2\n");
		// And it did not say that it serves without one.
		for (const std::string &m : messages)
			EXPECT_EQ(m.find("system-call filter"), std::string::npos) << m;
#endif
		udp_pair_close(p);
	}
}

TEST(Sandbox, ForbiddenCallKills)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "an emulator has no system-call filters";
#endif
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{}, std::vector<std::string>{"-k", "-t", "1"}}) {
		setenv("LD_PRELOAD", FORBIDDEN_CALL_PATH, 1);
		setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
		std::vector<std::string> argv = args;
		argv.insert(argv.begin(), RESPONDER_DYNAMIC_PATH);
		udp_pair p;
		Bytes req = request(0x23);
		ASSERT_TRUE(open_with_request(p, AF_INET, req));
		launch_options opt;
		opt.fd0 = p.server;
		launch_result r = launch(argv, opt);
		unsetenv("LD_PRELOAD");
		unsetenv("ASAN_OPTIONS");
		EXPECT_EQ(r.status, 128 + SIGSYS);
		unsigned char reply[SNTP_HEADER_SIZE];
		EXPECT_EQ(recv_within(p.client, reply, sizeof reply, 0), -1);
		udp_pair_close(p);
	}
}

} // namespace
