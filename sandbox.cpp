// SPDX-License-Identifier: ISC
// The program's own sandbox: no new privileges, and a system-call filter
// that allows only what serving takes, installed after everything that
// needs a file or a new socket is set up and before the first datagram is
// read. Anything else kills the process.
//
// The filter is written out here (classic BPF, as seccomp takes it) rather
// than taken from the kernel's headers, which a musl toolchain may lack;
// the constants are the kernel's ABI.
#include "responder.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// <linux/seccomp.h>, <linux/filter.h>, <linux/audit.h>
constexpr unsigned SECCOMP_SET_MODE_FILTER_OP = 1;
constexpr unsigned SECCOMP_MODE_FILTER_PRCTL = 2;
constexpr uint32_t RET_KILL_PROCESS = 0x80000000U;
constexpr uint32_t RET_ALLOW = 0x7fff0000U;
constexpr uint16_t BPF_LD_W_ABS = 0x00 | 0x00 | 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr uint16_t BPF_JEQ_K = 0x05 | 0x10 | 0x00;     // BPF_JMP | BPF_JEQ | BPF_K
constexpr uint16_t BPF_JGE_K = 0x05 | 0x30 | 0x00;     // BPF_JMP | BPF_JGE | BPF_K
constexpr uint16_t BPF_RET_K = 0x06 | 0x00;            // BPF_RET | BPF_K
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
#if defined(SNTP_BENCH_UNFILTERED) && !defined(NO_FILTER_FOR_THIS_ARCH)
// The benchmarks' build that measures what installing the filter costs.
#define NO_FILTER_FOR_THIS_ARCH
#endif

struct sock_filter_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct sock_fprog_prog {
	unsigned short len;
	struct sock_filter_insn *filter;
};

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

#ifndef NO_FILTER_FOR_THIS_ARCH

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

constexpr int ANY = -1;

// One allowed call: its arguments a0 to a2 must have the values given (ANY:
// whatever it is), and the last one checked may have the value also instead.
struct rule {
	long nr;
	long long arg[3];
	long long also;
};

constexpr int MAX_RULES = 32;

struct rules {
	struct rule r[MAX_RULES];
	int n;
	bool overflow;
};

static void allow(struct rules &l, long nr, long long a0 = ANY, long long a1 = ANY,
                  long long a2 = ANY, long long also = ANY)
{
	for (int i = 0; i < l.n; i++)
		if (l.r[i].nr == nr)
			return; // one number under two names
	if (l.n == MAX_RULES) {
		l.overflow = true;
		return;
	}
	l.r[l.n++] = {nr, {a0, a1, a2}, also};
}

static void collect(struct rules &l, const struct options &opt, int log_fd)
{
	l.n = 0;
	l.overflow = false;
	const int s = 0; // the service socket
	// Every run: the request and its reply, the clock, the end.
	allow(l, SYS_recvmsg, s);
	allow(l, SYS_sendmsg, s);
	// The clock: behind the vDSO, which can fall back to the calls. musl
	// names the 32-bit targets' old-time calls for what they are.
#ifdef SYS_clock_gettime
	allow(l, SYS_clock_gettime);
#endif
#ifdef SYS_clock_gettime32
	allow(l, SYS_clock_gettime32);
#endif
#ifdef SYS_clock_gettime64
	allow(l, SYS_clock_gettime64);
#endif
#ifdef SYS_gettimeofday
	allow(l, SYS_gettimeofday);
#endif
#ifdef SYS_gettimeofday_time32
	allow(l, SYS_gettimeofday_time32);
#endif
	allow(l, SYS_exit_group);
	allow(l, SYS_exit);
#ifdef SYS_rt_sigreturn
	allow(l, SYS_rt_sigreturn);
#endif
#ifdef SYS_sigreturn
	allow(l, SYS_sigreturn);
#endif
	allow(l, SYS_restart_syscall);
#ifdef SANITIZED
	// The sanitizers' run-time: its memory and, at the exit, the signal
	// stack it put up; and the first lines of a report, on the standard
	// error. The rest of a report (files, a symbolizer) is cut short.
	allow(l, SYS_write, 2);
	allow(l, SYS_sigaltstack);
	allow(l, SYS_munmap);
	allow(l, SYS_mmap);
	allow(l, SYS_madvise);
	allow(l, SYS_mprotect);
#endif
	if (opt.linger > 0) {
		// The wait between batches, the batches, and the queue's depth.
#ifdef SYS_ppoll
		allow(l, SYS_ppoll);
#endif
#ifdef SYS_ppoll_time64
		allow(l, SYS_ppoll_time64);
#endif
#ifdef SYS_recvmmsg
		allow(l, SYS_recvmmsg, s);
#endif
#ifdef SYS_recvmmsg_time64
		allow(l, SYS_recvmmsg_time64, s);
#endif
		allow(l, SYS_sendmmsg, s);
		allow(l, SYS_getsockopt, s, SOL_SOCKET, SO_MEMINFO_NR);
	}
	if (opt.kernel_stamp) {
		// The arrival time of a datagram the socket did not stamp, and
		// stamping turned on.
		allow(l, SYS_ioctl, s, SIOCGSTAMPNS_OLD_NR, ANY, SIOCGSTAMPNS_NEW_NR);
		allow(l, SYS_setsockopt, s, SOL_SOCKET, SO_TIMESTAMPNS_OLD_NR, SO_TIMESTAMPNS_NEW_NR);
	}
	if (opt.clock_state) {
		// Read only (modes 0), which the filter cannot see inside the
		// structure: allowed with -s alone.
#ifdef SYS_adjtimex
		allow(l, SYS_adjtimex);
#endif
		allow(l, SYS_clock_adjtime, CLOCK_REALTIME);
#ifdef SYS_clock_adjtime64
		allow(l, SYS_clock_adjtime64, CLOCK_REALTIME);
#endif
	}
	if (opt.debug && log_fd >= 0) {
		// The logger's socket, opened before: no new socket, no connect.
		allow(l, SYS_sendto, log_fd);
#ifdef SYS_send
		allow(l, SYS_send, log_fd);
#endif
	}
	// In order of number, for the search below.
	for (int i = 1; i < l.n; i++)
		for (int j = i; j > 0 && l.r[j - 1].nr > l.r[j].nr; j--) {
			struct rule t = l.r[j];
			l.r[j] = l.r[j - 1];
			l.r[j - 1] = t;
		}
}

// The kernel runs the filter on every call: the number is found by a
// binary search, and arguments are checked in blocks after it.
constexpr int MAX_INSNS = 256;
constexpr int KILL = 0, ALLOW = 1, BLOCK = 2; // jump targets; BLOCK + i: rule i's arguments

struct program {
	struct sock_filter_insn insn[MAX_INSNS];
	int len;
	bool overflow;
	struct {
		int at, target;
		bool jt;
	} fix[2 * MAX_INSNS];
	int fixes;
	int target_at[BLOCK + MAX_RULES];
};

static void emit(struct program &p, uint16_t code, uint32_t k)
{
	if (p.len >= MAX_INSNS) {
		p.overflow = true;
		return;
	}
	p.insn[p.len++] = {code, 0, 0, k};
}

// A conditional jump to the targets named for the test holding and for it
// failing; -1 for either is the next instruction.
static void jump_to(struct program &p, uint16_t code, uint32_t k, int target_if_true,
                    int target_if_false)
{
	emit(p, code, k);
	if (p.overflow)
		return;
	if (target_if_true >= 0)
		p.fix[p.fixes++] = {p.len - 1, target_if_true, true};
	if (target_if_false >= 0)
		p.fix[p.fixes++] = {p.len - 1, target_if_false, false};
}

// The last argument the rule checks, or -1.
static int last_checked(const struct rule &r)
{
	int last = 2;
	while (last >= 0 && r.arg[last] == ANY)
		last--;
	return last;
}

// Finds the number in rules [lo, hi): three or fewer are compared in turn.
static void search(struct program &p, const struct rules &l, int lo, int hi)
{
	if (hi - lo <= 3) {
		for (int i = lo; i < hi; i++) {
			int found = last_checked(l.r[i]) < 0 ? ALLOW : BLOCK + i;
			jump_to(p, BPF_JEQ_K, (uint32_t)l.r[i].nr, found, i == hi - 1 ? KILL : -1);
		}
		return;
	}
	int mid = (lo + hi) / 2;
	emit(p, BPF_JGE_K, (uint32_t)l.r[mid].nr);
	int at = p.len - 1;
	search(p, l, lo, mid);
	if (p.overflow)
		return;
	// The upper half starts after the lower one.
	p.insn[at].jt = (uint8_t)(p.len - at - 1);
	if (p.len - at - 1 > 255)
		p.overflow = true;
	search(p, l, mid, hi);
}

static void build(struct program &p, const struct rules &l, uint32_t kill)
{
	p.len = 0;
	p.fixes = 0;
	p.overflow = false;
	// At installation the kernel runs a new filter ahead for every call
	// number of the native and the compatible architecture, to cache the
	// ones it always allows: about a thousand runs, a third of the
	// installation's cost, to spare a run that makes a dozen calls. A load
	// of the call's address is where that run ahead stops at once; the
	// filter itself does not use it.
	emit(p, BPF_LD_W_ABS, DATA_IP);
	// Another architecture's numbers mean other calls: killed at once.
	emit(p, BPF_LD_W_ABS, DATA_ARCH);
	jump_to(p, BPF_JEQ_K, AUDIT_ARCH, -1, KILL);
	emit(p, BPF_LD_W_ABS, DATA_NR);
#if defined(__x86_64__)
	// x32 calls share the architecture, with this bit set in the number.
	jump_to(p, BPF_JGE_K, 0x40000000U, KILL, -1);
#endif
	search(p, l, 0, l.n);
	for (int i = 0; i < l.n; i++) {
		const struct rule &r = l.r[i];
		int last = last_checked(r);
		if (last < 0)
			continue;
		p.target_at[BLOCK + i] = p.len;
		for (int a = 0; a <= last; a++) {
			if (r.arg[a] == ANY)
				continue;
			emit(p, BPF_LD_W_ABS, arg_low(a));
			if (a < last)
				jump_to(p, BPF_JEQ_K, (uint32_t)r.arg[a], -1, KILL);
			else if (r.also == ANY)
				jump_to(p, BPF_JEQ_K, (uint32_t)r.arg[a], ALLOW, KILL);
			else {
				jump_to(p, BPF_JEQ_K, (uint32_t)r.arg[a], ALLOW, -1);
				jump_to(p, BPF_JEQ_K, (uint32_t)r.also, ALLOW, KILL);
			}
		}
	}
	p.target_at[KILL] = p.len;
	emit(p, BPF_RET_K, kill);
	p.target_at[ALLOW] = p.len;
	emit(p, BPF_RET_K, RET_ALLOW);
	for (int f = 0; f < p.fixes && !p.overflow; f++) {
		int off = p.target_at[p.fix[f].target] - p.fix[f].at - 1;
		if (off < 0 || off > 255)
			p.overflow = true;
		else if (p.fix[f].jt)
			p.insn[p.fix[f].at].jt = (uint8_t)off;
		else
			p.insn[p.fix[f].at].jf = (uint8_t)off;
	}
}

#endif

bool sandbox_enter(const struct options &opt, int log_fd, const char **why)
{
	// Even where no filter can be had: no set-user-ID gain from here on.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		*why = "prctl(PR_SET_NO_NEW_PRIVS) failed";
		return false;
	}
#if defined(SNTP_BENCH_UNFILTERED)
	(void)opt;
	(void)log_fd;
	(void)why;
	return true;
#elif defined(NO_FILTER_FOR_THIS_ARCH)
	(void)opt;
	(void)log_fd;
	*why = "no filter is written for this architecture";
	return false;
#else
	// Kernels before 4.14 read RET_KILL_PROCESS as killing the thread
	// that made the call: the program has only the one.
	static struct rules l;
	static struct program p;
	collect(l, opt, log_fd);
	build(p, l, RET_KILL_PROCESS);
	if (l.overflow || p.overflow) {
		*why = "the filter outgrew its room";
		return false;
	}
	struct sock_fprog_prog prog = {(unsigned short)p.len, p.insn};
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
