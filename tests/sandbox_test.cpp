// SPDX-License-Identifier: ISC
// The system-call filter, two ways. As a program: the filter the program's
// own build assembles (sandbox_dump) is run here the way the kernel runs
// it, for every option set, with the target's own audit architecture and
// call numbers from the target's kernel headers: every number of the
// architecture's range, the narrowed arguments, other architectures; and
// the same check must catch a wrong jump, a missing call or a wrong
// architecture constant put into that program. As the kernel runs it: in a
// child that drops its privileges and enters the sandbox, every call the
// run does not make ends the child by SIGSYS, and so do the allowed calls
// with another descriptor, option or request than the program's, and a
// call of another architecture. The calls the program does make are the
// end-to-end tests' business: every one of them runs under the filter.
#include "launch.h"
#include "responder.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr int LOG_FD = 3;

// ---- what a run may call, as the target's kernel headers number it ----

struct arg_values {
	int n; // 0: any value
	uint32_t v[2];
};

// One call a run may make: the option that brings it (' ': every run; 'l':
// a run with a logger), and the values each of its first arguments may have.
struct allowed_call {
	const char *name;
	long nr;
	char need;
	arg_values arg[3];
};

#define CALL(name) #name, __NR_##name

const allowed_call ALLOWED[] = {
    {CALL(recvmsg), ' ', {{1, {0}}}},
    {CALL(sendmsg), ' ', {{1, {0}}}},
    {CALL(clock_gettime), ' ', {}},
#ifdef __NR_clock_gettime64
    {CALL(clock_gettime64), ' ', {}},
#endif
#ifdef __NR_gettimeofday
    {CALL(gettimeofday), ' ', {}},
#endif
    {CALL(exit), ' ', {}},
    {CALL(exit_group), ' ', {}},
    {CALL(rt_sigreturn), ' ', {}},
#ifdef __NR_sigreturn
    {CALL(sigreturn), ' ', {}},
#endif
    {CALL(restart_syscall), ' ', {}},
#if defined(__SANITIZE_ADDRESS__)
    {CALL(write), ' ', {{1, {2}}}},
    {CALL(sigaltstack), ' ', {}},
    {CALL(munmap), ' ', {}},
    {CALL(mmap), ' ', {}},
    {CALL(madvise), ' ', {}},
    {CALL(mprotect), ' ', {}},
#endif
    {CALL(ppoll), 't', {}},
#ifdef __NR_ppoll_time64
    {CALL(ppoll_time64), 't', {}},
#endif
    {CALL(recvmmsg), 't', {{1, {0}}}},
#ifdef __NR_recvmmsg_time64
    {CALL(recvmmsg_time64), 't', {{1, {0}}}},
#endif
    {CALL(sendmmsg), 't', {{1, {0}}}},
    {CALL(getsockopt), 't', {{1, {0}}, {1, {SOL_SOCKET}}, {1, {SO_MEMINFO}}}},
    {CALL(rt_sigprocmask), 't', {}},
    {CALL(rt_sigpending), 't', {}},
    {CALL(ioctl), 'k', {{1, {0}}, {2, {SIOCGSTAMPNS_OLD, (uint32_t)SIOCGSTAMPNS_NEW}}}},
    {CALL(setsockopt),
     'k',
     {{1, {0}}, {1, {SOL_SOCKET}}, {2, {SO_TIMESTAMPNS_OLD, SO_TIMESTAMPNS_NEW}}}},
#ifdef __NR_adjtimex
    {CALL(adjtimex), 's', {}},
#endif
    {CALL(clock_adjtime), 's', {{1, {CLOCK_REALTIME}}}},
#ifdef __NR_clock_adjtime64
    {CALL(clock_adjtime64), 's', {{1, {CLOCK_REALTIME}}}},
#endif
    {CALL(sendto), 'l', {{1, {LOG_FD}}}},
#ifdef __NR_send
    {CALL(send), 'l', {{1, {LOG_FD}}}},
#endif
    {CALL(connect), 'l', {{1, {LOG_FD}}}},
    {CALL(close), 'l', {{1, {LOG_FD}}}},
#ifdef __NR_socket
    {CALL(socket), 'l', {{1, {AF_UNIX}}}},
#endif
};

// The target's audit architecture, the ones its kernel may also run (or
// that a wrong constant would name), and the range of its call numbers.
#if defined(__x86_64__)
constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_I386};
#elif defined(__i386__)
constexpr uint32_t ARCH = AUDIT_ARCH_I386;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_X86_64};
#elif defined(__aarch64__)
constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_ARM, AUDIT_ARCH_AARCH64 & ~(uint32_t)__AUDIT_ARCH_LE};
#elif defined(__arm__)
constexpr uint32_t ARCH = AUDIT_ARCH_ARM;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_ARMEB, AUDIT_ARCH_AARCH64};
#elif defined(__mips__) && defined(__MIPSEL__)
constexpr uint32_t ARCH = AUDIT_ARCH_MIPSEL;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_MIPS, AUDIT_ARCH_MIPSEL64, AUDIT_ARCH_MIPSEL64N32};
#elif defined(__mips__)
constexpr uint32_t ARCH = AUDIT_ARCH_MIPS;
const uint32_t OTHER_ARCHS[] = {AUDIT_ARCH_MIPSEL, AUDIT_ARCH_MIPS64, AUDIT_ARCH_MIPS64N32};
#endif
// MIPS numbers each ABI's calls from its own base (o32: 4000).
#ifdef __NR_Linux
constexpr long FIRST_CALL = __NR_Linux;
#else
constexpr long FIRST_CALL = 0;
#endif
// Past the last call of the newest kernels.
constexpr long CALLS = 512;

// Every number a filter must be asked about: all below the first call and
// up to well past the last, and the ranges that mean something else.
std::vector<long> numbers_to_try()
{
	std::vector<long> n;
	for (long nr = 0; nr < FIRST_CALL + 2 * CALLS; nr++)
		n.push_back(nr);
#if defined(__x86_64__)
	for (long nr = 0; nr < CALLS; nr++)
		n.push_back(0x40000000L | nr); // x32's calls
#endif
#ifdef __ARM_NR_BASE
	for (long nr = 0; nr < 16; nr++)
		n.push_back(__ARM_NR_BASE + nr); // ARM's private calls
#endif
	n.push_back(-1L);
	n.push_back(0x7fffffffL);
	return n;
}

struct options mode(const char *flags)
{
	struct options o = {};
	for (const char *f = flags; *f; f++) {
		o.debug |= *f == 'd';
		o.kernel_stamp |= *f == 'k';
		o.clock_state |= *f == 's';
		if (*f == 't') {
			o.lingering = true;
			o.linger = 1.0;
		}
	}
	return o;
}

bool brings(const allowed_call &c, const char *flags, int log_fd)
{
	if (c.need == ' ')
		return true;
	if (c.need == 'l')
		return log_fd >= 0;
	return strchr(flags, c.need) != nullptr;
}

// ---- the filter as a program, run the way the kernel runs it ----

using program = std::vector<struct sock_filter>;

// What the kernel checks when it takes a filter: known instructions, loads
// inside struct seccomp_data, jumps inside the program, a return at its end.
std::string invalid(const program &p)
{
	if (p.empty() || p.size() > BPF_MAXINSNS)
		return "a program of " + std::to_string(p.size()) + " instructions";
	for (size_t pc = 0; pc < p.size(); pc++) {
		const struct sock_filter &i = p[pc];
		const std::string at = " at " + std::to_string(pc);
		switch (i.code) {
		case BPF_LD | BPF_W | BPF_ABS:
			if (i.k % 4 || i.k >= sizeof(struct seccomp_data))
				return "a load of offset " + std::to_string(i.k) + at;
			break;
		case BPF_JMP | BPF_JA:
			if (pc + 1 + i.k >= p.size())
				return "a jump past the end" + at;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_K:
			if (pc + 1 + i.jt >= p.size() || pc + 1 + i.jf >= p.size())
				return "a jump past the end" + at;
			break;
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_RET | BPF_K:
			break;
		default:
			return "instruction code " + std::to_string(i.code) + at;
		}
	}
	if (p.back().code != (BPF_RET | BPF_K))
		return "no return at the end";
	return "";
}

// The filter's verdict on one call (the program checked valid first).
uint32_t run(const program &p, const struct seccomp_data &d)
{
	uint32_t a = 0;
	for (size_t pc = 0; pc < p.size(); pc++) {
		const struct sock_filter &i = p[pc];
		switch (i.code) {
		case BPF_LD | BPF_W | BPF_ABS:
			memcpy(&a, (const char *)&d + i.k, sizeof a);
			break;
		case BPF_JMP | BPF_JA:
			pc += i.k;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			pc += a == i.k ? i.jt : i.jf;
			break;
		case BPF_JMP | BPF_JGT | BPF_K:
			pc += a > i.k ? i.jt : i.jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_K:
			pc += a >= i.k ? i.jt : i.jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_K:
			pc += a & i.k ? i.jt : i.jf;
			break;
		case BPF_ALU | BPF_AND | BPF_K:
			a &= i.k;
			break;
		case BPF_RET | BPF_K:
			return i.k;
		}
	}
	return 0; // not reached in a valid program
}

std::string shown_verdict(uint32_t v)
{
	if (v == SECCOMP_RET_ALLOW)
		return "allowed";
	if (v == SECCOMP_RET_KILL_PROCESS)
		return "killed";
	char text[32];
	snprintf(text, sizeof text, "returned 0x%x", v);
	return text;
}

struct seccomp_data call_data(uint32_t arch, long nr)
{
	struct seccomp_data d = {};
	d.nr = (int)nr;
	d.arch = arch;
	d.instruction_pointer = 0x12345678;
	// What no rule checks is junk; a checked argument's upper half is 0.
	for (int a = 0; a < 6; a++)
		d.args[a] = 0x5a5a5a5a00000000ULL | (uint32_t)(0x1111 * (a + 1));
	return d;
}

void set_arg(struct seccomp_data &d, int a, uint32_t v)
{
	d.args[a] = v;
}

// Checks the filter p of a run with flags and log_fd call by call; returns
// what it gets wrong (only the first thing when first_only).
std::vector<std::string> check(const program &p, const char *flags, int log_fd,
                               bool first_only = false)
{
	std::vector<std::string> wrong;
	std::string bad = invalid(p);
	if (!bad.empty())
		return {"not a valid filter: " + bad};
	auto expect = [&](const struct seccomp_data &d, uint32_t want, const std::string &what) {
		uint32_t got = run(p, d);
		if (got != want)
			wrong.push_back(what + ": " + shown_verdict(got) + ", should be " +
			                shown_verdict(want));
		return !(first_only && !wrong.empty());
	};
	std::map<long, const allowed_call *> allowed;
	for (const allowed_call &c : ALLOWED)
		if (brings(c, flags, log_fd))
			allowed[c.nr] = &c;
	// The calls a run makes first: each value of each checked argument
	// allowed, another value killed; any value of the others allowed.
	for (const auto &[nr, c] : allowed) {
		const std::string name = std::string(c->name) + " (" + std::to_string(nr) + ")";
		struct seccomp_data good = call_data(ARCH, nr);
		for (int a = 0; a < 3; a++)
			if (c->arg[a].n)
				set_arg(good, a, c->arg[a].v[0]);
		if (!expect(good, SECCOMP_RET_ALLOW, name))
			return wrong;
		for (int a = 0; a < 3; a++) {
			const arg_values &v = c->arg[a];
			for (int j = 0; j < v.n; j++) {
				struct seccomp_data d = good;
				set_arg(d, a, v.v[j]);
				if (!expect(d, SECCOMP_RET_ALLOW,
				            name + " with argument " + std::to_string(a) + " " +
				                std::to_string(v.v[j])))
					return wrong;
			}
			for (uint32_t other : {v.v[0] + 1, v.v[0] - 1, 0U, 0xffffffffU}) {
				if (!v.n || other == v.v[0] || (v.n > 1 && other == v.v[1]))
					continue;
				struct seccomp_data d = good;
				set_arg(d, a, other);
				if (!expect(d, SECCOMP_RET_KILL_PROCESS,
				            name + " with argument " + std::to_string(a) + " " +
				                std::to_string(other)))
					return wrong;
			}
		}
		// The same call of another architecture is another call.
		for (uint32_t arch : OTHER_ARCHS) {
			struct seccomp_data d = good;
			d.arch = arch;
			char what[64];
			snprintf(what, sizeof what, " of architecture 0x%x", arch);
			if (!expect(d, SECCOMP_RET_KILL_PROCESS, name + what))
				return wrong;
		}
	}
	// Then every other number, with junk, with zeros, and with each set of
	// arguments an allowed call may have.
	std::set<std::vector<uint32_t>> argument_sets = {{0, 0, 0}};
	for (const auto &[nr, c] : allowed)
		for (int j = 0; j < 2; j++) {
			std::vector<uint32_t> args(3, 0);
			for (int a = 0; a < 3; a++)
				args[(size_t)a] = c->arg[a].n > j ? c->arg[a].v[j] : c->arg[a].v[0];
			argument_sets.insert(args);
		}
	for (long nr : numbers_to_try()) {
		if (allowed.count(nr))
			continue;
		const std::string name = "call " + std::to_string(nr);
		struct seccomp_data d = call_data(ARCH, nr);
		if (!expect(d, SECCOMP_RET_KILL_PROCESS, name))
			return wrong;
		for (const std::vector<uint32_t> &args : argument_sets) {
			for (int a = 0; a < 3; a++)
				set_arg(d, a, args[(size_t)a]);
			if (!expect(d, SECCOMP_RET_KILL_PROCESS,
			            name + " with arguments " + std::to_string(args[0]) + ", " +
			                std::to_string(args[1]) + ", " + std::to_string(args[2])))
				return wrong;
		}
	}
	return wrong;
}

// The filter of a run with flags and log_fd as the program's build
// assembles it.
program dumped(const char *flags, int log_fd, std::string &why)
{
	launch_options opt;
	opt.timeout_ms = 20000;
	launch_result r =
	    launch({SANDBOX_DUMP_PATH, *flags ? flags : "-", std::to_string(log_fd)}, opt);
	program p;
	if (r.status != 0) {
		why = "sandbox_dump exited with " + std::to_string(r.status) + ": " + r.out;
		return p;
	}
	const char *s = r.out.c_str();
	for (;;) {
		unsigned code, jt, jf, k;
		int used;
		if (sscanf(s, "%x %x %x %x\n%n", &code, &jt, &jf, &k, &used) != 4)
			break;
		p.push_back({(uint16_t)code, (uint8_t)jt, (uint8_t)jf, k});
		s += used;
	}
	if (*s)
		why = "sandbox_dump wrote " + std::string(s);
	return p;
}

struct option_set {
	std::string flags;
	int log_fd;
};

// Every combination of the options, each without a logger; and those of a
// run that keeps one (-d, -s, -t) with one too.
std::vector<option_set> every_option_set()
{
	std::vector<option_set> all;
	const char letters[] = "tksd";
	for (int m = 0; m < 16; m++) {
		std::string flags;
		for (int b = 0; b < 4; b++)
			if (m & 1 << b)
				flags += letters[b];
		if (flags.find_first_of("tsd") != std::string::npos)
			all.push_back({flags, LOG_FD});
		all.push_back({flags, -1});
	}
	return all;
}

std::string shown_set(const option_set &s)
{
	return "flags \"" + s.flags + "\"" + (s.log_fd < 0 ? ", no logger" : ", a logger");
}

} // namespace

// The filter as the program's build assembles it, for every option set.
TEST(FilterProgram, EveryCallOfTheArchitecture)
{
	for (const option_set &s : every_option_set()) {
		SCOPED_TRACE(shown_set(s));
		std::string why;
		program p = dumped(s.flags.c_str(), s.log_fd, why);
		ASSERT_TRUE(why.empty()) << why;
		for (const std::string &w : check(p, s.flags.c_str(), s.log_fd))
			ADD_FAILURE() << w;
	}
}

// The check itself: a fault put into the program is caught, whichever
// jump is off by one, whichever comparison names another value (a call
// missing, a _time64 one as much as any), and with another architecture.
TEST(FilterProgram, CheckCatchesEveryFault)
{
	const option_set all = {"tksd", LOG_FD};
	std::string why;
	const program good = dumped(all.flags.c_str(), all.log_fd, why);
	ASSERT_TRUE(why.empty()) << why;
	ASSERT_TRUE(check(good, all.flags.c_str(), all.log_fd).empty());
	int faults = 0;
	// Two faults change nothing: a jump moved from one return to an equal
	// one, and a jump moved from a block's kill to the next block, where
	// the argument that failed is compared with call numbers and the call
	// goes on to the kill at the end (or to a block whose own arguments
	// it fails).
	auto harmless = [&](const program &p) {
		for (size_t i = 0; i < p.size(); i++) {
			if (p[i].jt == good[i].jt && p[i].jf == good[i].jf)
				continue;
			int from = p[i].jt != good[i].jt ? good[i].jt : good[i].jf;
			int to = p[i].jt != good[i].jt ? p[i].jt : p[i].jf;
			if (i + 1 + (size_t)to >= p.size())
				return false;
			const struct sock_filter &a = good[i + 1 + (size_t)from],
			                         &b = p[i + 1 + (size_t)to];
			bool from_kill =
			    a.code == (BPF_RET | BPF_K) && a.k == SECCOMP_RET_KILL_PROCESS;
			return (a.code == (BPF_RET | BPF_K) && b.code == a.code && b.k == a.k) ||
			       (from_kill && to == from + 1 &&
			        b.code == (BPF_JMP | BPF_JEQ | BPF_K));
		}
		return false;
	};
	auto caught = [&](const program &p, const std::string &fault) {
		if (harmless(p))
			return;
		faults++;
		if (check(p, all.flags.c_str(), all.log_fd, true).empty())
			ADD_FAILURE() << "not caught: " << fault;
	};
	for (size_t pc = 0; pc < good.size(); pc++) {
		const std::string at = " at " + std::to_string(pc);
		if (BPF_CLASS(good[pc].code) != BPF_JMP) {
			continue;
		}
		for (int delta : {-1, 1}) {
			program p = good;
			if (p[pc].jt + delta >= 0 && p[pc].jt + delta < 256) {
				p[pc].jt = (uint8_t)(p[pc].jt + delta);
				caught(p, "jump if true off by " + std::to_string(delta) + at);
			}
			p = good;
			if (p[pc].jf + delta >= 0 && p[pc].jf + delta < 256) {
				p[pc].jf = (uint8_t)(p[pc].jf + delta);
				caught(p, "jump if false off by " + std::to_string(delta) + at);
			}
		}
		program p = good;
		p[pc].k = 0x3ffe; // a number no rule has, a value no argument takes
		caught(p, "comparison with " + std::to_string(good[pc].k) + " gone" + at);
	}
	for (uint32_t arch : OTHER_ARCHS) {
		program p = good;
		for (struct sock_filter &i : p)
			if (i.code == (BPF_JMP | BPF_JEQ | BPF_K) && i.k == ARCH)
				i.k = arch;
		caught(p, "architecture " + std::to_string(arch));
	}
	EXPECT_GT(faults, 50);
}

// ---- the filter as the kernel runs it ----

namespace
{

struct call {
	long nr;
	long a[3];
	bool ia32; // made through int 0x80, as i386 makes it
};

#if defined(__x86_64__)
// An i386 call from a 64-bit process: its arguments 32 bits wide, so that
// a pointer must be in the lowest 4 GiB.
long int80(long nr, long a0, long a1)
{
	long ret;
	asm volatile("int $0x80"
	             : "=a"(ret)
	             : "a"(nr), "b"(a0), "c"(a1)
	             : "memory", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15");
	return ret;
}
#endif

// Runs c in a child, sandboxed unless plain; returns its wait status, or -1
// when the kernel has no filter for us (why says so). The child exits 0
// after the call, or 5 if an i386 call returned an error.
int status_of(const struct options &opt, const call &c, std::string &why, bool plain = false)
{
	int pipefd[2];
	if (pipe(pipefd) < 0)
		return -2;
	// A page the i386 call's pointer can reach, with the first argument
	// (a path) in it.
	char *low = nullptr;
#if defined(__x86_64__)
	if (c.ia32) {
		low = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
		                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
		if (low == MAP_FAILED)
			return -2;
		snprintf(low, 4096, "%s", (const char *)c.a[0]);
	}
#endif
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		alarm(5); // a call that waits forever fails the test instead
		// Whatever the filter lets through runs without privileges.
		if (geteuid() == 0 &&
		    (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
			_exit(3);
		const char *reason = "";
		if (!plain && !sandbox_enter(opt, LOG_FD, &reason)) {
			(void)!write(pipefd[1], reason, strlen(reason));
			_exit(4);
		}
#if defined(__x86_64__)
		if (c.ia32)
			_exit(int80(c.nr, (long)(uintptr_t)low, c.a[1]) == 0 ? 0 : 5);
#endif
		syscall(c.nr, c.a[0], c.a[1], c.a[2], 0L, 0L, 0L);
		syscall(SYS_exit_group, 0);
	}
	close(pipefd[1]);
	int status = -2;
	waitpid(pid, &status, 0);
	if (low)
		munmap(low, 4096);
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

bool killed(int status)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

// The numbers a run with these flags may call, whatever their arguments.
std::set<long> allowed_numbers(const char *flags)
{
	std::set<long> n;
	for (const allowed_call &c : ALLOWED)
		if (brings(c, flags, LOG_FD))
			n.insert(c.nr);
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
		for (long nr = FIRST_CALL; nr < FIRST_CALL + CALLS && unexpected < 5; nr++) {
			if (allowed.count(nr))
				continue;
			int status = status_of(opt, {nr, {0, 0, 0}, false}, why);
			if (status == -1)
				GTEST_SKIP() << "no filter here: " << why;
			EXPECT_TRUE(killed(status)) << "call " << nr << ": " << shown(status);
			unexpected += !killed(status);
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
	} rows[] =
	{ {"receive on the service socket", "", {SYS_recvmsg, {0, 0, 0}, false}, false},
	  {"receive on another descriptor", "", {SYS_recvmsg, {4, 0, 0}, false}, true},
	  {"send on another descriptor", "", {SYS_sendmsg, {5, 0, 0}, false}, true},
	  {"batched receive on another descriptor", "t", {SYS_recvmmsg, {4, 0, 0}, false}, true},
	  {"batched send on another descriptor", "t", {SYS_sendmmsg, {4, 0, 0}, false}, true},
	  {"the queue's fill", "t", {SYS_getsockopt, {0, SOL_SOCKET, SO_MEMINFO}, false}, false},
	  {"another socket option read",
	   "t",
	   {SYS_getsockopt, {0, SOL_SOCKET, SO_PEERCRED}, false},
	   true},
	  {"the queue's fill of another socket",
	   "t",
	   {SYS_getsockopt, {4, SOL_SOCKET, SO_MEMINFO}, false},
	   true},
	  {"the arrival time", "k", {SYS_ioctl, {0, 0x8907, 0}, false}, false},
	  {"another ioctl", "k", {SYS_ioctl, {0, FIONREAD, 0}, false}, true},
	  {"the arrival time of another descriptor", "k", {SYS_ioctl, {1, 0x8907, 0}, false}, true},
	  {"stamping on", "k", {SYS_setsockopt, {0, SOL_SOCKET, SO_TIMESTAMPNS}, false}, false},
	  {"another socket option", "k", {SYS_setsockopt, {0, SOL_SOCKET, SO_RCVBUF}, false}, true},
	  {"stamping at another level",
	   "k",
	   {SYS_setsockopt, {0, IPPROTO_IP, SO_TIMESTAMPNS}, false},
	   true},
	  {"the kernel clock, realtime",
	   "s",
	   {SYS_clock_adjtime, {CLOCK_REALTIME, 0, 0}, false},
	   false},
	  {"the kernel clock, another one",
	   "s",
	   {SYS_clock_adjtime, {CLOCK_TAI, 0, 0}, false},
	   true},
	  {"to the logger", "d", {SYS_sendto, {LOG_FD, 0, 0}, false}, false},
	  {"to another descriptor", "d", {SYS_sendto, {0, 0, 0}, false}, true},
	  // A logger that went away, connected again.
	  {"the logger connected again", "d", {SYS_connect, {LOG_FD, 0, 0}, false}, false},
	  {"another descriptor connected", "d", {SYS_connect, {0, 0, 0}, false}, true},
	  {"the logger's socket closed", "d", {SYS_close, {LOG_FD, 0, 0}, false}, false},
	  {"another descriptor closed", "d", {SYS_close, {0, 0, 0}, false}, true},
#ifdef SYS_socket
	  {"a local socket", "d", {SYS_socket, {AF_UNIX, SOCK_STREAM, 0}, false}, false},
	  {"an IP socket", "d", {SYS_socket, {AF_INET, SOCK_DGRAM, 0}, false}, true},
#endif
	  {"a lingering run's wait, in a one-shot run", "", {SYS_ppoll, {0, 0, 0}, false}, true},
#if defined(__x86_64__)
	  {"an x32 call", "tksd", {0x40000000L | SYS_recvmsg, {0, 0, 0}, false}, true},
#endif
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		std::string why;
		int status = status_of(mode(row.flags), row.c, why);
		if (status == -1)
			GTEST_SKIP() << "no filter here: " << why;
		EXPECT_EQ(killed(status), row.kills) << shown(status);
		if (!row.kills) {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown(status);
		}
	}
}

#if defined(__x86_64__)
// From outside the architecture: an i386 call made through int 0x80 by a
// 64-bit process. Its 15 is chmod, and x86-64's 15 (rt_sigreturn) is
// allowed: only the architecture's check stops it changing a file's mode.
TEST(Filter, AnotherArchitecturesCallKills)
{
	char path[] = "/tmp/sntp-ia32-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0) << strerror(errno);
	close(fd);
	// The child runs as nobody when we are root: its own file, then.
	if (geteuid() == 0) {
		ASSERT_EQ(chown(path, 65534, 65534), 0) << strerror(errno);
	}
	auto mode_of = [&]() {
		struct stat st;
		return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
	};
	const call chmod_ia32 = {15, {(long)path, 0644, 0}, true};
	std::string why;
	// Unfiltered, the call does change the mode, where the kernel runs
	// i386 calls at all.
	ASSERT_EQ(chmod(path, 0600), 0);
	int status = status_of({}, chmod_ia32, why, true);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 5) {
		unlink(path);
		GTEST_SKIP() << "this kernel runs no i386 calls";
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown(status);
	EXPECT_EQ(mode_of(), 0644u);
	ASSERT_EQ(chmod(path, 0600), 0);
	for (const char *flags : {"", "tksd"}) {
		SCOPED_TRACE(std::string("flags ") + flags);
		status = status_of(mode(flags), chmod_ia32, why);
		if (status == -1) {
			unlink(path);
			GTEST_SKIP() << "no filter here: " << why;
		}
		EXPECT_TRUE(killed(status)) << shown(status);
		EXPECT_EQ(mode_of(), 0600u);
	}
	unlink(path);
}
#endif
