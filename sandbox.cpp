// SPDX-License-Identifier: ISC
// The program's own sandbox: no new privileges, and a system-call filter
// that allows only what serving takes, installed after everything that
// needs a file or a new socket is set up and before the first datagram is
// read. Anything else kills the process.
//
// The filter is data: a table of rules for each need (every run, a
// lingering one, -k, -s, -d), assembled for the options given into a plain
// list of classic BPF, as seccomp takes it. Its constants are written out
// here rather than taken from the kernel's headers, which a musl toolchain
// may lack; the tests check them against those headers.
#include "sandbox.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// <linux/seccomp.h>, <linux/filter.h>, <linux/audit.h>
constexpr unsigned SECCOMP_SET_MODE_FILTER_OP = 1;
constexpr unsigned SECCOMP_MODE_FILTER_PRCTL = 2;
constexpr uint32_t RET_KILL_PROCESS = 0x80000000U;
constexpr uint32_t RET_ALLOW = 0x7fff0000U;
constexpr uint16_t BPF_LD_W_ABS = 0x00 | 0x00 | 0x20; // BPF_LD | BPF_W | BPF_ABS
constexpr uint16_t BPF_JEQ_K = 0x05 | 0x10 | 0x00;    // BPF_JMP | BPF_JEQ | BPF_K
constexpr uint16_t BPF_RET_K = 0x06 | 0x00;           // BPF_RET | BPF_K
constexpr uint32_t ARCH_64 = 0x80000000U, ARCH_LE = 0x40000000U;

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr uint32_t AUDIT_ARCH = 62 | ARCH_64 | ARCH_LE; // EM_X86_64
#elif defined(__i386__)
constexpr uint32_t AUDIT_ARCH = 3 | ARCH_LE; // EM_386
#elif defined(__aarch64__) && defined(__AARCH64EL__) && !defined(__ILP32__)
constexpr uint32_t AUDIT_ARCH = 183 | ARCH_64 | ARCH_LE; // EM_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
constexpr uint32_t AUDIT_ARCH = 40 | ARCH_LE; // EM_ARM
#elif defined(__mips__) && !defined(__LP64__) && _MIPS_SIM == _ABIO32
#if defined(__MIPSEL__)
constexpr uint32_t AUDIT_ARCH = 8 | ARCH_LE; // EM_MIPS
#else
constexpr uint32_t AUDIT_ARCH = 8;
#endif
#else
#define NO_FILTER_FOR_THIS_ARCH
#endif

struct sock_fprog_prog {
	unsigned short len;
	const struct sandbox_insn *filter;
};

#ifndef NO_FILTER_FOR_THIS_ARCH

// struct seccomp_data: the call's number, its architecture, the address
// of the call, then its arguments, 64 bits each; a filter compares their
// low 32 bits.
constexpr uint32_t DATA_NR = 0, DATA_ARCH = 4, DATA_IP = 8;
static constexpr uint32_t arg_low(int i)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	return 16 + 8 * (uint32_t)i + 4;
#else
	return 16 + 8 * (uint32_t)i;
#endif
}

// The socket option and ioctl numbers as the C library passes them: the
// 32-bit targets with a 64-bit time_t use the _NEW forms.
constexpr uint32_t SO_TIMESTAMPNS_OLD_NR = 35, SO_TIMESTAMPNS_NEW_NR = 64;
constexpr uint32_t SO_MEMINFO_NR = 55;
constexpr uint32_t SIOCGSTAMPNS_OLD_NR = 0x8907;
// _IOR(0x89, 0x07, long long[2]), as the kernel's SIOCGSTAMPNS_NEW.
#if defined(__mips__)
constexpr uint32_t SIOCGSTAMPNS_NEW_NR = 0x40000000U | (16U << 16) | (0x89U << 8) | 0x07U;
#else
constexpr uint32_t SIOCGSTAMPNS_NEW_NR = 0x80000000U | (16U << 16) | (0x89U << 8) | 0x07U;
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED
#endif
#endif

// The values an argument may have; none listed: any.
struct values {
	uint8_t n;
	uint32_t v[2];
};
static constexpr struct values is(uint32_t a)
{
	return {1, {a, 0}};
}
static constexpr struct values either(uint32_t a, uint32_t b)
{
	return {2, {a, b}};
}

// One allowed call: its number, and the values its first three arguments
// may have.
struct rule {
	long nr;
	struct values arg[3];
};

constexpr uint32_t SERVICE = 0;          // the service socket, descriptor 0
constexpr uint32_t LOGGER = 0xFFFFFFFFU; // the logger's socket, known at the start

// Every run: the request and its reply, the clock, the end.
static constexpr struct rule EVERY_RUN[] = {
    {SYS_recvmsg, {is(SERVICE)}},
    {SYS_sendmsg, {is(SERVICE)}},
// The clock: behind the vDSO, which can fall back to the calls. musl
// names the 32-bit targets' old-time calls for what they are.
#ifdef SYS_clock_gettime
    {SYS_clock_gettime, {}},
#endif
#ifdef SYS_clock_gettime32
    {SYS_clock_gettime32, {}},
#endif
#ifdef SYS_clock_gettime64
    {SYS_clock_gettime64, {}},
#endif
#ifdef SYS_gettimeofday
    {SYS_gettimeofday, {}},
#endif
#ifdef SYS_gettimeofday_time32
    {SYS_gettimeofday_time32, {}},
#endif
    {SYS_exit_group, {}},
    {SYS_exit, {}},
#ifdef SYS_rt_sigreturn
    {SYS_rt_sigreturn, {}},
#endif
#ifdef SYS_sigreturn
    {SYS_sigreturn, {}},
#endif
    {SYS_restart_syscall, {}},
#ifdef SANITIZED
    // The sanitizers' run-time: its memory and, at the exit, the signal
    // stack it put up; and the first lines of a report, on the standard
    // error. The rest of a report (files, a symbolizer) is cut short.
    {SYS_write, {is(2)}},
    {SYS_sigaltstack, {}},
    {SYS_munmap, {}},
    {SYS_mmap, {}},
    {SYS_madvise, {}},
    {SYS_mprotect, {}},
#endif
};

// -t: the wait between batches, the batches, the queue's depth, and the stop.
static constexpr struct rule LINGERING[] = {
#ifdef SYS_ppoll
    {SYS_ppoll, {}},
#endif
#ifdef SYS_ppoll_time64
    {SYS_ppoll_time64, {}},
#endif
#ifdef SYS_recvmmsg
    {SYS_recvmmsg, {is(SERVICE)}},
#endif
#ifdef SYS_recvmmsg_time64
    {SYS_recvmmsg_time64, {is(SERVICE)}},
#endif
    {SYS_sendmmsg, {is(SERVICE)}},
    {SYS_getsockopt, {is(SERVICE), is(SOL_SOCKET), is(SO_MEMINFO_NR)}},
    // The signals that stop a run blocked from the first datagram on, but
    // for the waits, and looked for between batches.
    {SYS_rt_sigprocmask, {}},
    {SYS_rt_sigpending, {}},
};

// -k: the arrival time of a datagram the socket did not stamp, and
// stamping turned on.
static constexpr struct rule KERNEL_STAMP[] = {
    {SYS_ioctl, {is(SERVICE), either(SIOCGSTAMPNS_OLD_NR, SIOCGSTAMPNS_NEW_NR)}},
    {SYS_setsockopt,
     {is(SERVICE), is(SOL_SOCKET), either(SO_TIMESTAMPNS_OLD_NR, SO_TIMESTAMPNS_NEW_NR)}},
};

// -s: the kernel's clock state, read only (modes 0), which the filter
// cannot see inside the structure: allowed with -s alone.
static constexpr struct rule CLOCK_STATE[] = {
#ifdef SYS_adjtimex
    {SYS_adjtimex, {}},
#endif
    {SYS_clock_adjtime, {is(CLOCK_REALTIME)}},
#ifdef SYS_clock_adjtime64
    {SYS_clock_adjtime64, {is(CLOCK_REALTIME)}},
#endif
};

// A run with a logger (-d, -s, -t): its socket, opened before; and, for a
// logger that went away or came up late, that socket connected again, or
// closed and made anew in its place (a local socket, nothing else).
static constexpr struct rule TO_THE_LOGGER[] = {
    {SYS_sendto, {is(LOGGER)}},
#ifdef SYS_send
    {SYS_send, {is(LOGGER)}},
#endif
    {SYS_connect, {is(LOGGER)}}, {SYS_close, {is(LOGGER)}},
#ifdef SYS_socket
    {SYS_socket, {is(AF_UNIX)}},
#endif
};

#ifdef SNTP_NTS
// -K: the nonces of fresh cookies and of the reply's authenticator.
static constexpr struct rule NTS_KEYS[] = {
    {SYS_getrandom, {}},
};
#endif

struct table {
	const struct rule *rule;
	int n;
};
template <size_t N> static constexpr struct table of(const struct rule (&r)[N])
{
	return {r, (int)N};
}
#ifdef SNTP_NTS
enum need { EVERY, LINGER, STAMP, CLOCK, LOG, NTS, NEEDS };
static constexpr struct table TABLES[NEEDS] = {of(EVERY_RUN),   of(LINGERING),     of(KERNEL_STAMP),
                                               of(CLOCK_STATE), of(TO_THE_LOGGER), of(NTS_KEYS)};
#else
enum need { EVERY, LINGER, STAMP, CLOCK, LOG, NEEDS };
static constexpr struct table TABLES[NEEDS] = {of(EVERY_RUN), of(LINGERING), of(KERNEL_STAMP),
                                               of(CLOCK_STATE), of(TO_THE_LOGGER)};
#endif

static constexpr bool has_arguments(const struct rule &r)
{
	return r.arg[0].n || r.arg[1].n || r.arg[2].n;
}

// A rule with arguments is a block of its own: the number, each argument's
// load and values, an allow and a kill.
static constexpr int block_length(const struct rule &r)
{
	int len = 1 + 2;
	for (const struct values &v : r.arg)
		len += v.n ? 1 + v.n : 0;
	return len;
}

// Any options may come together, and the list compares numbers alone: a
// call in two rules (two names for one number, or two tables) would take
// the first rule's arguments and never the second's.
static constexpr bool each_call_once()
{
	for (int a = 0; a < NEEDS; a++)
		for (int i = 0; i < TABLES[a].n; i++)
			for (int b = a; b < NEEDS; b++)
				for (int j = b == a ? i + 1 : 0; j < TABLES[b].n; j++)
					if (TABLES[a].rule[i].nr == TABLES[b].rule[j].nr)
						return false;
	return true;
}
static_assert(each_call_once(), "a call is listed twice in the filter's tables");

// The opening (the address load, the architecture's check, the number's
// load), the allow after the calls allowed whatever their arguments, the
// blocks, and the kill at the end.
constexpr int OPENING = 5;
static constexpr int longest_program()
{
	int len = OPENING + 1 + 1;
	for (const struct table &t : TABLES)
		for (int i = 0; i < t.n; i++)
			len += has_arguments(t.rule[i]) ? block_length(t.rule[i]) : 1;
	return len;
}
constexpr int MAX_INSNS = longest_program();
// Every jump stays inside the run of plain comparisons or inside a block.
static_assert(MAX_INSNS < 256, "a jump of the filter could outgrow its 8 bits");

static struct sandbox_insn program[MAX_INSNS];

static int emit(int at, uint16_t code, uint32_t k, int jt = 0, int jf = 0)
{
	program[at] = {code, (uint8_t)jt, (uint8_t)jf, k};
	return at + 1;
}

// Rule r's block at at: a call with another number jumps over it; this one
// is allowed if every argument has one of its values, else killed.
static int emit_block(int at, const struct rule &r, int log_fd)
{
	const int len = block_length(r), kill = at + len - 1;
	at = emit(at, BPF_JEQ_K, (uint32_t)r.nr, 0, len - 1);
	for (int a = 0; a < 3; a++) {
		const struct values &v = r.arg[a];
		if (!v.n)
			continue;
		at = emit(at, BPF_LD_W_ABS, arg_low(a));
		const int next = at + v.n; // the next argument's load, or the allow
		for (int j = 0; j < v.n; j++) {
			uint32_t value = v.v[j] == LOGGER ? (uint32_t)log_fd : v.v[j];
			int if_not = j + 1 < v.n ? at + 1 : kill;
			at = emit(at, BPF_JEQ_K, value, next - at - 1, if_not - at - 1);
		}
	}
	at = emit(at, BPF_RET_K, RET_ALLOW);
	return emit(at, BPF_RET_K, RET_KILL_PROCESS);
}

static int assemble(const struct options &opt, int log_fd)
{
	const bool on[NEEDS] = {true, opt.lingering, opt.kernel_stamp, opt.clock_state,
	                        log_fd >= 0,
#ifdef SNTP_NTS
	                        opt.key_file != nullptr
#endif
	};
	int at = 0;
	// At installation the kernel runs a new filter ahead for every call
	// number of the native and the compatible architecture, to cache the
	// ones it always allows: about a thousand runs, a third of the
	// installation's cost, to spare a run that makes a dozen calls. A load
	// of the call's address is where that run ahead stops at once; the
	// filter itself does not use it.
	at = emit(at, BPF_LD_W_ABS, DATA_IP);
	// Another architecture's numbers mean other calls: killed at once. (On
	// x86-64 an x32 call has a bit set in its number, which no rule has.)
	at = emit(at, BPF_LD_W_ABS, DATA_ARCH);
	at = emit(at, BPF_JEQ_K, AUDIT_ARCH, 1, 0);
	at = emit(at, BPF_RET_K, RET_KILL_PROCESS);
	at = emit(at, BPF_LD_W_ABS, DATA_NR);
	// The calls allowed whatever their arguments: a run of comparisons,
	// each jumping to the allow at its end.
	int plain = 0;
	for (int t = 0; t < NEEDS; t++)
		for (int i = 0; on[t] && i < TABLES[t].n; i++)
			plain += !has_arguments(TABLES[t].rule[i]);
	for (int t = 0, left = plain; t < NEEDS; t++)
		for (int i = 0; on[t] && i < TABLES[t].n; i++)
			if (!has_arguments(TABLES[t].rule[i])) {
				left--;
				at = emit(at, BPF_JEQ_K, (uint32_t)TABLES[t].rule[i].nr, left,
				          left == 0);
			}
	if (plain)
		at = emit(at, BPF_RET_K, RET_ALLOW);
	for (int t = 0; t < NEEDS; t++)
		for (int i = 0; on[t] && i < TABLES[t].n; i++)
			if (has_arguments(TABLES[t].rule[i]))
				at = emit_block(at, TABLES[t].rule[i], log_fd);
	// Kernels before 4.14 read RET_KILL_PROCESS as killing the thread
	// that made the call: the program has only the one.
	return emit(at, BPF_RET_K, RET_KILL_PROCESS);
}

#endif

int sandbox_program(const struct options &opt, int log_fd, const struct sandbox_insn **out)
{
#if defined(NO_FILTER_FOR_THIS_ARCH)
	(void)opt;
	(void)log_fd;
	*out = nullptr;
	return 0;
#else
	*out = program;
	return assemble(opt, log_fd);
#endif
}

bool sandbox_enter(const struct options &opt, int log_fd, const char **why)
{
	// Even where no filter can be had: no set-user-ID gain from here on.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		*why = "prctl(PR_SET_NO_NEW_PRIVS) failed";
		return false;
	}
#if defined(SNTP_BENCH_UNFILTERED)
	// The benchmarks' build that measures what installing the filter costs.
	(void)opt;
	(void)log_fd;
	return true;
#else
	struct sock_fprog_prog prog = {0, nullptr};
	prog.len = (unsigned short)sandbox_program(opt, log_fd, &prog.filter);
	if (prog.len == 0) {
		*why = "no filter is written for this architecture";
		return false;
	}
	if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER_OP, 0, &prog) == 0)
		return true;
	// The older interface, for kernels without seccomp(2).
	if (errno == ENOSYS && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER_PRCTL, &prog, 0, 0) == 0)
		return true;
	*why = errno == EINVAL || errno == ENOSYS
	           ? "the kernel (or an emulator) has no system-call filters"
	           : "the kernel refused the system-call filter";
	return false;
#endif
}
