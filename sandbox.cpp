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

struct sock_filter_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct sock_fprog_prog {
	unsigned short len;
	struct sock_filter_insn *filter;
};

// struct seccomp_data: the call's number, its architecture, then its
// arguments, 64 bits each; a filter compares their low 32 bits.
constexpr uint32_t DATA_NR = 0, DATA_ARCH = 4;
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

constexpr int MAX_INSNS = 200;
constexpr int ANY = -1;

struct program {
	struct sock_filter_insn insn[MAX_INSNS];
	int len;
	bool overflow;
};

static void emit(struct program &p, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k)
{
	if (p.len >= MAX_INSNS) {
		p.overflow = true;
		return;
	}
	p.insn[p.len++] = {code, jt, jf, k};
}

// Allows call nr when its arguments a0 and a1 (ANY: whatever it is) and,
// if given, a2 have the values given. One rule a call: one block that
// loads the number, skips itself when it is another call, checks the
// arguments and allows, or falls through to the next rule.
static void allow(struct program &p, long nr, long a0 = ANY, long a1 = ANY, long a2 = ANY)
{
	const long want[3] = {a0, a1, a2};
	int checks = 0;
	for (long w : want)
		checks += w != ANY;
	// Block: load nr, jeq nr (else skip the rest), [load arg, jeq (else skip)]..., ret allow
	int rest = 2 * checks + 1;
	emit(p, BPF_LD_W_ABS, 0, 0, DATA_NR);
	emit(p, BPF_JEQ_K, 0, (uint8_t)rest, (uint32_t)nr);
	for (int i = 0, left = checks; i < 3; i++) {
		if (want[i] == ANY)
			continue;
		emit(p, BPF_LD_W_ABS, 0, 0, arg_low(i));
		left--;
		emit(p, BPF_JEQ_K, 0, (uint8_t)(2 * left + 1), (uint32_t)want[i]);
	}
	emit(p, BPF_RET_K, 0, 0, RET_ALLOW);
}

static void build(struct program &p, const struct options &opt, int log_fd, uint32_t kill)
{
	p.len = 0;
	p.overflow = false;
	// Another architecture's numbers mean other calls: killed at once.
	emit(p, BPF_LD_W_ABS, 0, 0, DATA_ARCH);
	emit(p, BPF_JEQ_K, 1, 0, AUDIT_ARCH);
	emit(p, BPF_RET_K, 0, 0, kill);
#if defined(__x86_64__)
	// x32 calls share the architecture, with this bit set in the number.
	emit(p, BPF_LD_W_ABS, 0, 0, DATA_NR);
	emit(p, BPF_JGE_K, 0, 1, 0x40000000U);
	emit(p, BPF_RET_K, 0, 0, kill);
#endif
	const int s = 0; // the service socket
	// Every run: the request and its reply, the clock, the end.
	allow(p, SYS_recvmsg, s);
	allow(p, SYS_sendmsg, s);
	allow(p, SYS_clock_gettime);
#ifdef SYS_clock_gettime64
	allow(p, SYS_clock_gettime64);
#endif
#ifdef SYS_gettimeofday
	allow(p, SYS_gettimeofday);
#endif
	allow(p, SYS_exit_group);
	allow(p, SYS_exit);
#ifdef SYS_rt_sigreturn
	allow(p, SYS_rt_sigreturn);
#endif
#ifdef SYS_sigreturn
	allow(p, SYS_sigreturn);
#endif
	allow(p, SYS_restart_syscall);
#ifdef SANITIZED
	// The sanitizers' run-time: its memory and, at the exit, the signal
	// stack it put up. Its reports (files, a symbolizer) are cut short.
	allow(p, SYS_sigaltstack);
	allow(p, SYS_munmap);
	allow(p, SYS_mmap);
	allow(p, SYS_madvise);
	allow(p, SYS_mprotect);
#endif
	if (opt.linger > 0) {
		// The wait between batches, the batches, and the queue's depth.
#ifdef SYS_ppoll
		allow(p, SYS_ppoll);
#endif
#ifdef SYS_ppoll_time64
		allow(p, SYS_ppoll_time64);
#endif
#ifdef SYS_recvmmsg
		allow(p, SYS_recvmmsg, s);
#endif
#ifdef SYS_recvmmsg_time64
		allow(p, SYS_recvmmsg_time64, s);
#endif
		allow(p, SYS_sendmmsg, s);
		allow(p, SYS_getsockopt, s, SOL_SOCKET, SO_MEMINFO_NR);
	}
	if (opt.kernel_stamp) {
		// The arrival time of a datagram the socket did not stamp, and
		// stamping turned on.
		allow(p, SYS_ioctl, s, SIOCGSTAMPNS_OLD_NR);
		allow(p, SYS_ioctl, s, SIOCGSTAMPNS_NEW_NR);
		allow(p, SYS_setsockopt, s, SOL_SOCKET, SO_TIMESTAMPNS_OLD_NR);
		allow(p, SYS_setsockopt, s, SOL_SOCKET, SO_TIMESTAMPNS_NEW_NR);
	}
	if (opt.clock_state) {
		// Read only (modes 0), which the filter cannot see inside the
		// structure: allowed with -s alone.
#ifdef SYS_adjtimex
		allow(p, SYS_adjtimex);
#endif
		allow(p, SYS_clock_adjtime, CLOCK_REALTIME);
#ifdef SYS_clock_adjtime64
		allow(p, SYS_clock_adjtime64, CLOCK_REALTIME);
#endif
	}
	if (opt.debug && log_fd >= 0) {
		// The logger's socket, opened before: no new socket, no connect.
		allow(p, SYS_sendto, log_fd);
#ifdef SYS_send
		allow(p, SYS_send, log_fd);
#endif
	}
	emit(p, BPF_RET_K, 0, 0, kill);
}

#endif

bool sandbox_enter(const struct options &opt, int log_fd, const char **why)
{
	// Even where no filter can be had: no set-user-ID gain from here on.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		*why = "prctl(PR_SET_NO_NEW_PRIVS) failed";
		return false;
	}
#ifdef NO_FILTER_FOR_THIS_ARCH
	(void)opt;
	(void)log_fd;
	*why = "no filter is written for this architecture";
	return false;
#else
	// Kernels before 4.14 read RET_KILL_PROCESS as killing the thread
	// that made the call: the program has only the one.
	static struct program p;
	build(p, opt, log_fd, RET_KILL_PROCESS);
	if (p.overflow) {
		*why = "the filter outgrew its room";
		return false;
	}
	struct sock_fprog_prog prog = {(unsigned short)p.len, p.insn};
	if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER_OP, 0, &prog) == 0)
		return true;
	// The older interface, for kernels without seccomp(2).
	if (errno == ENOSYS && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER_PRCTL, &prog, 0, 0) == 0)
		return true;
	*why = errno == EINVAL ? "the kernel has no system-call filters"
	                       : "the kernel refused the system-call filter";
	return false;
#endif
}
