# SPDX-License-Identifier: ISC
# The flags that harden the program, and the ones its link needs.
#
# With SNTP_HARDENING (the default) the build adds the stack protector,
# _FORTIFY_SOURCE=2 where the code is optimised, and full RELRO. A
# distribution that sets its own (dpkg-buildflags, an OpenWrt SDK) turns it
# off: its CXXFLAGS and LDFLAGS alone then reach the compile and link lines.
# Either way a _FORTIFY_SOURCE already set, by the flags or by the compiler
# itself, is never defined over; and every program gets a GNU Build ID,
# which musl's specs file drops from the link along with the rest of gcc's
# own link line.
#
# Reads SNTP_NO_FORTIFY (set by libc.cmake where fortified calls break -t).

# What the compiler predefines with the build's own flags.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -dM -E -x c++ /dev/null
  OUTPUT_VARIABLE predefined ERROR_QUIET)
string(REGEX MATCH "#define _FORTIFY_SOURCE [^\n]*" fortify_set "${predefined}")
string(FIND "${predefined}" "#define __OPTIMIZE__ " optimised)
string(FIND "${predefined}" "#define __PIE__ " pie)

# A static PIE is made of position-independent code: where the compiler does
# not make it by default, -fPIE belongs to the link, hardening or not.
if(pie EQUAL -1)
  add_compile_options(-fPIE)
endif()

if(SNTP_NO_FORTIFY)
  # Checked calls that break the program on this C library go, whoever set them.
  if(fortify_set)
    add_compile_options(-U_FORTIFY_SOURCE)
  endif()
elseif(fortify_set)
  message(STATUS "sntp-responder: ${fortify_set} from the flags, kept")
elseif(SNTP_HARDENING AND NOT optimised EQUAL -1)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

if(SNTP_HARDENING)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
endif()
add_link_options(LINKER:--build-id=sha1)
