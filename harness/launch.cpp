// SPDX-License-Identifier: ISC
#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long long monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum { NO_NAMESPACE = 125 };

// In the child: a private mount namespace whose /dev holds only "log",
// bind-mounted from the test's socket, so syslog() reaches the test.
static void capture_log(const char *socket_path)
{
	if (unshare(CLONE_NEWNS) < 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
	    mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k") < 0)
		_exit(NO_NAMESPACE);
	int fd = open("/dev/log", O_CREAT | O_WRONLY, 0666);
	if (fd < 0 || close(fd) < 0 ||
	    mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr) < 0)
		_exit(NO_NAMESPACE);
}

launch_child launch_start(const std::vector<std::string> &argv, const launch_options &opt)
{
	launch_child child;
	int out[2];
	if (pipe2(out, O_CLOEXEC) < 0)
		return child;
	std::vector<std::string> words;
#ifdef LAUNCH_EMULATOR
	// A cross build's programs run in the emulator that runs its tests:
	// the emulator and its arguments, separated by semicolons.
	for (const char *w = LAUNCH_EMULATOR; *w;) {
		const char *end = strchr(w, ';');
		words.emplace_back(w, end ? (size_t)(end - w) : strlen(w));
		w = end ? end + 1 : w + strlen(w);
	}
	// A library preloaded into the program, not into the emulator.
	const char *preload = getenv("LD_PRELOAD");
	if (preload) {
		words.insert(words.begin() + 1, {"-E", std::string("LD_PRELOAD=") + preload});
	}
#endif
	words.insert(words.end(), argv.begin(), argv.end());
	std::vector<char *> args;
	for (const auto &a : words)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		if (opt.log_socket)
			capture_log(opt.log_socket);
		if (opt.fd0 >= 0) {
			if (dup2(opt.fd0, 0) < 0)
				_exit(127);
		} else {
			close(0);
		}
		dup2(out[1], 1);
		dup2(out[1], 2);
		if (opt.rlimit_resource >= 0) {
			struct rlimit rl = {opt.rlimit_value, opt.rlimit_value};
			if (setrlimit((__rlimit_resource)opt.rlimit_resource, &rl) < 0)
				_exit(127);
		}
#ifdef LAUNCH_EMULATOR
		if (preload)
			unsetenv("LD_PRELOAD");
#endif
		execvp(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	if (pid < 0) {
		close(out[0]);
		return child;
	}
	child.pid = pid;
	child.out = out[0];
	child.deadline_ms = monotonic_ms() + opt.timeout_ms;
	return child;
}

launch_result launch_finish(launch_child &child, const launch_options &opt)
{
	launch_result r;
	if (child.pid < 0)
		return r;
	pid_t pid = child.pid;
	int out = child.out;
	long long deadline = child.deadline_ms;
	int status = 0;
	bool reaped = false, eof = false;
	while (!reaped) {
		long long left = deadline - monotonic_ms();
		if (left <= 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			r.timed_out = true;
			break;
		}
		if (!eof) {
			struct pollfd pfd = {out, POLLIN, 0};
			if (poll(&pfd, 1, (int)(left < 50 ? left : 50)) > 0) {
				char chunk[512];
				ssize_t n = read(out, chunk, sizeof chunk);
				if (n > 0)
					r.out.append(chunk, (size_t)n);
				else
					eof = true;
			}
		} else {
			struct timespec pause = {0, 1000000};
			nanosleep(&pause, nullptr);
		}
		reaped = waitpid(pid, &status, WNOHANG) == pid;
	}
	// Drain what the child wrote just before exiting.
	char chunk[512];
	fcntl(out, F_SETFL, O_NONBLOCK);
	for (ssize_t n; (n = read(out, chunk, sizeof chunk)) > 0;)
		r.out.append(chunk, (size_t)n);
	close(out);

	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		r.status = 128 + WTERMSIG(status);
	r.no_namespace = opt.log_socket && r.status == NO_NAMESPACE;
	child.pid = child.out = -1;
	return r;
}

launch_result launch(const std::vector<std::string> &argv, const launch_options &opt)
{
	launch_child child = launch_start(argv, opt);
	return launch_finish(child, opt);
}
