// SPDX-License-Identifier: ISC
// The system-call filter as the kernel runs it: in a child that drops its
// privileges and enters the sandbox, every call number the run does not
// make ends the child by SIGSYS, and so do the allowed calls with another
// descriptor, option or request than the program's. The calls the program
// does make are the end-to-end tests' business: every one of them runs
// under the filter.
#include "responder.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

constexpr int LOG_FD = 3;

struct call {
	long nr;
	long a[3];
};

// Runs c in a sandboxed child; returns its wait status, or -1 when the
// kernel has no filter for us (why says so).
int status_of(const struct options &opt, const call &c, std::string &why)
{
	int pipefd[2];
	if (pipe(pipefd) < 0)
		return -2;
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		alarm(5); // a call that waits forever fails the test instead
		// Whatever the filter lets through runs without privileges.
		if (geteuid() == 0 && (setgroups(0, nullptr) < 0 || setgid(65534) < 0 ||
		                       setuid(65534) < 0))
			_exit(3);
		const char *reason = "";
		if (!sandbox_enter(opt, LOG_FD, &reason)) {
			(void)!write(pipefd[1], reason, strlen(reason));
			_exit(4);
		}
		syscall(c.nr, c.a[0], c.a[1], c.a[2], 0L, 0L, 0L);
		syscall(SYS_exit_group, 0);
	}
	close(pipefd[1]);
	int status = -2;
	waitpid(pid, &status, 0);
	char text[128] = "";
	ssize_t n = read(pipefd[0], text, sizeof text - 1);
	close(pipefd[0]);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
		why.assign(text, n > 0 ? (size_t)n : 0);
		return -1;
	}
	return status;
}

std::string shown(int status)
{
	if (WIFSIGNALED(status))
		return std::string("killed by ") + strsignal(WTERMSIG(status));
	return "exited with " + std::to_string(WEXITSTATUS(status));
}

struct options mode(const char *flags)
{
	struct options o = {};
	for (const char *f = flags; *f; f++) {
		o.debug |= *f == 'd';
		o.kernel_stamp |= *f == 'k';
		o.clock_state |= *f == 's';
		if (*f == 't')
			o.linger = 1.0;
	}
	return o;
}

// The numbers a run with these flags may call, whatever their arguments.
std::set<long> allowed_numbers(const char *flags)
{
	std::set<long> n = {SYS_recvmsg, SYS_sendmsg, SYS_clock_gettime, SYS_exit_group,
	                    SYS_exit, SYS_restart_syscall};
#ifdef SYS_gettimeofday
	n.insert(SYS_gettimeofday);
#endif
#ifdef SYS_rt_sigreturn
	n.insert(SYS_rt_sigreturn);
#endif
#if defined(__SANITIZE_ADDRESS__)
	n.insert({SYS_write, SYS_sigaltstack, SYS_munmap, SYS_mmap, SYS_madvise, SYS_mprotect});
#endif
	const struct options o = mode(flags);
	if (o.linger > 0)
		n.insert({SYS_ppoll, SYS_recvmmsg, SYS_sendmmsg, SYS_getsockopt});
	if (o.kernel_stamp)
		n.insert({SYS_ioctl, SYS_setsockopt});
	if (o.clock_state)
		n.insert({SYS_adjtimex, SYS_clock_adjtime});
	if (o.debug)
		n.insert(SYS_sendto);
#if defined(__x86_64__)
	// uretprobe and uprobe: the kernel passes them by every filter, and
	// outside a probe's trampoline they kill the caller themselves.
	n.insert({335, 336});
#endif
	return n;
}

} // namespace

// Every other number of the architecture, each in a child of its own.
TEST(Filter, EveryOtherCallKills)
{
	for (const char *flags : {"", "k", "tksd"}) {
		SCOPED_TRACE(std::string("flags ") + flags);
		const std::set<long> allowed = allowed_numbers(flags);
		const struct options opt = mode(flags);
		std::string why;
		int unexpected = 0;
		for (long nr = 0; nr < 512 && unexpected < 5; nr++) {
			if (allowed.count(nr))
				continue;
			int status = status_of(opt, {nr, {0, 0, 0}}, why);
			if (status == -1)
				GTEST_SKIP() << "no filter here: " << why;
			bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
			EXPECT_TRUE(killed) << "call " << nr << ": " << shown(status);
			unexpected += !killed;
		}
	}
}

// The calls the program makes, with arguments it does not use.
TEST(Filter, ArgumentsAreNarrowed)
{
	const struct {
		const char *what, *flags;
		call c;
		bool kills;
	} rows[] = {
	    {"receive on the service socket", "", {SYS_recvmsg, {0, 0, 0}}, false},
	    {"receive on another descriptor", "", {SYS_recvmsg, {4, 0, 0}}, true},
	    {"send on another descriptor", "", {SYS_sendmsg, {5, 0, 0}}, true},
	    {"batched receive on another descriptor", "t", {SYS_recvmmsg, {4, 0, 0}}, true},
	    {"batched send on another descriptor", "t", {SYS_sendmmsg, {4, 0, 0}}, true},
	    {"the queue's fill", "t", {SYS_getsockopt, {0, SOL_SOCKET, SO_MEMINFO}}, false},
	    {"another socket option read", "t", {SYS_getsockopt, {0, SOL_SOCKET, SO_PEERCRED}}, true},
	    {"the queue's fill of another socket", "t", {SYS_getsockopt, {4, SOL_SOCKET, SO_MEMINFO}},
	     true},
	    {"the arrival time", "k", {SYS_ioctl, {0, 0x8907, 0}}, false},
	    {"another ioctl", "k", {SYS_ioctl, {0, FIONREAD, 0}}, true},
	    {"the arrival time of another descriptor", "k", {SYS_ioctl, {1, 0x8907, 0}}, true},
	    {"stamping on", "k", {SYS_setsockopt, {0, SOL_SOCKET, SO_TIMESTAMPNS}}, false},
	    {"another socket option", "k", {SYS_setsockopt, {0, SOL_SOCKET, SO_RCVBUF}}, true},
	    {"stamping at another level", "k", {SYS_setsockopt, {0, IPPROTO_IP, SO_TIMESTAMPNS}},
	     true},
	    {"the kernel clock, realtime", "s", {SYS_clock_adjtime, {CLOCK_REALTIME, 0, 0}}, false},
	    {"the kernel clock, another one", "s", {SYS_clock_adjtime, {CLOCK_TAI, 0, 0}}, true},
	    {"to the logger", "d", {SYS_sendto, {LOG_FD, 0, 0}}, false},
	    {"to another descriptor", "d", {SYS_sendto, {0, 0, 0}}, true},
	    {"a lingering run's wait, in a one-shot run", "", {SYS_ppoll, {0, 0, 0}}, true},
#if defined(__x86_64__)
	    {"an x32 call", "tksd", {0x40000000L | SYS_recvmsg, {0, 0, 0}}, true},
#endif
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		std::string why;
		int status = status_of(mode(row.flags), row.c, why);
		if (status == -1)
			GTEST_SKIP() << "no filter here: " << why;
		bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
		EXPECT_EQ(killed, row.kills) << shown(status);
		if (!row.kills) {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown(status);
		}
	}
}
