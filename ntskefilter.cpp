// SPDX-License-Identifier: ISC
// sntp-nts-ke's system-call filter, installed once the key file, the
// certificate and its key are loaded and before the client's first byte
// is read: what a TLS handshake, the records and the log take (GnuTLS's
// memory, the clock, randomness, reads and writes, the logger's socket),
// and nothing that opens a file. Anything else kills the process.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

bool ke_filter_enter(const char **why);

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr uint32_t AUDIT_ARCH = 62 | 0x80000000U | 0x40000000U; // EM_X86_64
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr uint32_t AUDIT_ARCH = 183 | 0x80000000U | 0x40000000U; // EM_AARCH64
#else
#define NO_KE_FILTER
#endif

#ifndef NO_KE_FILTER
struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct fprog {
	unsigned short len;
	const struct insn *filter;
};
constexpr uint16_t LD_W_ABS = 0x20, JEQ_K = 0x15, RET_K = 0x06;
constexpr uint32_t RET_KILL_PROCESS = 0x80000000U, RET_ALLOW = 0x7fff0000U;

static const long ALLOWED[] = {
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_recvfrom, SYS_sendto, SYS_recvmsg,
    SYS_sendmsg, SYS_ppoll, SYS_pselect6, SYS_close, SYS_shutdown, SYS_clock_gettime,
    SYS_gettimeofday, SYS_getrandom, SYS_brk, SYS_mmap, SYS_munmap, SYS_mremap, SYS_madvise,
    SYS_futex, SYS_getpid, SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_exit, SYS_exit_group,
    SYS_restart_syscall,
#ifdef SYS_poll
    SYS_poll,
#endif
#ifdef SYS_select
    SYS_select,
#endif
    // The logger's socket, made again where syslog(3) lost it.
    SYS_connect,
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' run-time: its memory's protection and, at the exit,
    // the signal stack it put up.
    SYS_mprotect, SYS_sigaltstack,
#endif
};
constexpr int COUNT = (int)(sizeof ALLOWED / sizeof ALLOWED[0]);
// The architecture check, the number's load, one comparison per call, the
// kill, the allow; and socket(2) for AF_UNIX alone.
static struct insn program[4 + COUNT + 5];

bool ke_filter_enter(const char **why)
{
	int at = 0;
	program[at++] = {LD_W_ABS, 0, 0, 4}; // the architecture
	program[at++] = {JEQ_K, 1, 0, AUDIT_ARCH};
	program[at++] = {RET_K, 0, 0, RET_KILL_PROCESS};
	program[at++] = {LD_W_ABS, 0, 0, 0}; // the call's number
	for (int i = 0; i < COUNT; i++)
		program[at++] = {JEQ_K, (uint8_t)(COUNT - i + 3), 0, (uint32_t)ALLOWED[i]};
	program[at++] = {JEQ_K, 0, 2, (uint32_t)SYS_socket};
	program[at++] = {LD_W_ABS, 0, 0, 16}; // its first argument's low half
	program[at++] = {JEQ_K, 1, 0, AF_UNIX};
	program[at++] = {RET_K, 0, 0, RET_KILL_PROCESS};
	program[at++] = {RET_K, 0, 0, RET_ALLOW};
	struct fprog prog = {(unsigned short)at, program};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		*why = "prctl(PR_SET_NO_NEW_PRIVS) failed";
		return false;
	}
	if (syscall(SYS_seccomp, 1, 0, &prog) == 0)
		return true;
	*why = errno == EINVAL || errno == ENOSYS
	           ? "the kernel (or an emulator) has no system-call filters"
	           : "the kernel refused the system-call filter";
	return false;
}
#else
bool ke_filter_enter(const char **why)
{
	*why = "no filter is written for this architecture";
	return false;
}
#endif
