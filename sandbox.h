// SPDX-License-Identifier: ISC
// The system-call filter as a program: the classic BPF that sandbox.cpp
// assembles from its tables of rules and installs, open to the tests, which
// run it the way the kernel does.
#ifndef SANDBOX_H
#define SANDBOX_H

#include "responder.h"

#include <stdint.h>

// One instruction, laid out as the kernel's struct sock_filter.
struct sandbox_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};

// The filter a run with opt installs (log_fd: the logger's socket, or -1):
// sets *program to its instructions and returns their count; 0 where no
// filter is written for this architecture.
int sandbox_program(const struct options &opt, int log_fd, const struct sandbox_insn **program);

#endif
