# SPDX-License-Identifier: ISC
# The program's C library and what follows from it: musl or glibc, static
# PIE or plain static, glibc's 64-bit time on 32-bit targets and whether
# its fortified calls can be used. musl makes a static program a fraction of
# glibc's size and start-up. A compiler whose own C library is not glibc (a
# musl cross compiler) needs nothing more; on a glibc system g++ reaches
# musl through musl-gcc's specs file, rewritten here for a static PIE.
#
# Sets SNTP_PROGRAM_LIBC (native or musl) and, for musl, the rewritten
# SNTP_MUSL_STATIC_SPECS; defines sntp_program().
include(CheckCXXSourceCompiles)
# Each check's outcome is said below in words of its own: CMake's
# "Performing Test ... - Failed" would read as an error where a failed
# check is the expected answer (glibc's, on every musl build).
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("#include <stdio.h>
#ifdef __GLIBC__
#error glibc
#endif
int main() { return 0; }" SNTP_COMPILER_LIBC_NOT_GLIBC)
# The target as the compiler names it (x86_64-linux-gnu, arm-linux-gnueabihf),
# and where Debian's musl-dev and the usual installs put musl for it: the
# triplet with "musl" for "gnu" (arm-linux-musleabihf), or the processor's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE SNTP_TARGET OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(REGEX REPLACE "-.*" "" SNTP_TARGET_CPU "${SNTP_TARGET}")
string(REGEX REPLACE "-gnu" "-musl" musl_triplet "${SNTP_TARGET}")
set(musl_dirs /usr/lib/${musl_triplet})
foreach(cpu ${SNTP_TARGET_CPU} ${CMAKE_SYSTEM_PROCESSOR})
  file(GLOB found LIST_DIRECTORIES true /usr/lib/${cpu}-linux-musl*)
  list(APPEND musl_dirs ${found})
endforeach()
# A musl installed for no target in particular is the build machine's.
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND musl_dirs /usr/lib/musl/lib /usr/local/musl/lib)
endif()
find_file(SNTP_MUSL_SPECS musl-gcc.specs PATHS ${musl_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# Debian's name for the target's architecture, for the hint below.
set(debian_arch ${SNTP_TARGET_CPU})
foreach(pair aarch64:arm64 x86_64:amd64 i686:i386 powerpc64le:ppc64el)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 cpu)
  if(SNTP_TARGET_CPU STREQUAL cpu)
    list(GET pair 1 debian_arch)
  endif()
endforeach()
if(SNTP_TARGET MATCHES "^arm.*hf$")
  set(debian_arch armhf)
elseif(SNTP_TARGET MATCHES "^arm")
  set(debian_arch armel)
endif()
set(musl_hint "on Debian: dpkg --add-architecture ${debian_arch}, apt-get update, then apt-get install musl-dev:${debian_arch}")
if(NOT CMAKE_CROSSCOMPILING)
  set(musl_hint "on Debian: apt-get install musl-tools")
endif()

# glibc on a 32-bit target keeps a 32-bit time_t, which ends in 2038, unless
# asked (glibc 2.34 on); musl 1.2 has a 64-bit one everywhere.
if(NOT SNTP_COMPILER_LIBC_NOT_GLIBC AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CMAKE_REQUIRED_DEFINITIONS -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
  check_cxx_source_compiles("#include <time.h>
static_assert(sizeof(time_t) == 8, \"32-bit time_t\");
int main() { return 0; }" SNTP_GLIBC_TIME64)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(SNTP_GLIBC_TIME64)
    add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
    message(STATUS "sntp-responder: glibc on a 32-bit target, with a 64-bit time_t")
    # glibc 2.36's fortified ppoll calls the 32-bit-time ppoll whatever
    # time_t is, which reads a 64-bit timeout as zero (or nanoseconds, big
    # endian): -t would not wait. A glibc with a 64-bit checked ppoll keeps
    # _FORTIFY_SOURCE; any other goes without it.
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2")
    set(CMAKE_REQUIRED_DEFINITIONS -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
    check_cxx_source_compiles("#include <poll.h>
int main() { return &__ppoll64_chk != nullptr; }" SNTP_GLIBC_PPOLL64_CHECKED)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_DEFINITIONS)
    # The tests' glibc builds of the program go without it too; the message
    # is for a program built against glibc (below).
    if(NOT SNTP_GLIBC_PPOLL64_CHECKED)
      set(SNTP_NO_FORTIFY ON)
    endif()
  else()
    message(WARNING "sntp-responder: this glibc has no 64-bit time_t for a 32-bit "
            "target (it needs glibc 2.34): a glibc build tells the wrong time after 2038-01-19")
  endif()
endif()

set(SNTP_PROGRAM_LIBC native)
if(NOT SNTP_STATIC OR SNTP_LIBC STREQUAL "glibc")
  set(SNTP_PROGRAM_LIBC native)
elseif(SNTP_COMPILER_LIBC_NOT_GLIBC)
  set(SNTP_PROGRAM_LIBC native)
elseif(SNTP_MUSL_SPECS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(SNTP_PROGRAM_LIBC musl)
elseif(SNTP_LIBC STREQUAL "musl" OR CMAKE_CROSSCOMPILING)
  # A router's build that silently took glibc would be ten times the size.
  message(FATAL_ERROR "sntp-responder: no musl for ${SNTP_TARGET} (no musl-gcc.specs in "
          "${musl_dirs}), and ${CMAKE_CXX_COMPILER}'s own C library is glibc: ${musl_hint}; "
          "or give a musl cross compiler, or -DSNTP_LIBC=glibc")
endif()
# A static PIE needs the C library's rcrt1.o. Debian's glibc has one on
# x86-64 and aarch64 but not on 32-bit ARM or MIPS: there the program is
# linked static without PIE, which runs as well.
set(SNTP_STATIC_LINK -static-pie)
if(SNTP_STATIC AND SNTP_PROGRAM_LIBC STREQUAL "native" AND NOT SNTP_COMPILER_LIBC_NOT_GLIBC)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" SNTP_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT SNTP_STATIC_PIE)
    set(SNTP_STATIC_LINK -static)
  endif()
endif()

if(SNTP_NO_FORTIFY AND NOT SNTP_PROGRAM_LIBC STREQUAL "musl")
  message(STATUS "sntp-responder: without _FORTIFY_SOURCE: this glibc's checked "
          "ppoll takes a 32-bit time")
endif()

# A static PIE against musl: its start (rcrt1.o) relocates the program and
# applies no RELRO, which would protect nothing there and cost the file
# padding up to the target's largest page (59 KB on aarch64): linked
# without it, whatever the flags asked. Nor may the relocations be packed
# (DT_RELR, binutils' -z pack-relative-relocs): musl before 1.2.4, such as
# Debian 12's 1.2.3, would crash at start on them.
set(SNTP_MUSL_STATIC OFF)
if(SNTP_PROGRAM_LIBC STREQUAL "musl" OR (SNTP_STATIC AND SNTP_COMPILER_LIBC_NOT_GLIBC))
  set(SNTP_MUSL_STATIC ON)
  set(SNTP_MUSL_LINK_OPTIONS LINKER:-z,norelro)
  set(CMAKE_REQUIRED_LINK_OPTIONS LINKER:-z,nopack-relative-relocs)
  # (A linker without packed relocations for the target, MIPS's, warns.)
  check_cxx_source_compiles("int main() { return 0; }" SNTP_LINKER_NOPACK_RELOCS
                            FAIL_REGEX "warning|ignored")
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(SNTP_LINKER_NOPACK_RELOCS)
    list(APPEND SNTP_MUSL_LINK_OPTIONS LINKER:-z,nopack-relative-relocs)
  endif()
endif()

if(SNTP_PROGRAM_LIBC STREQUAL "musl")
  file(READ ${SNTP_MUSL_SPECS} specs)
  # rcrt1.o relocates a static PIE by itself; no program interpreter.
  string(REPLACE "/Scrt1.o" "/rcrt1.o" specs "${specs}")
  string(REGEX REPLACE "-dynamic-linker [^ \n]+" "-static -pie --no-dynamic-linker -z text"
         specs "${specs}")
  set(SNTP_MUSL_STATIC_SPECS ${CMAKE_BINARY_DIR}/musl-static-pie.specs)
  file(WRITE ${SNTP_MUSL_STATIC_SPECS} "${specs}")
  message(STATUS "sntp-responder: musl, static PIE, for ${SNTP_TARGET} (through ${SNTP_MUSL_SPECS})")
elseif(SNTP_COMPILER_LIBC_NOT_GLIBC)
  message(STATUS "sntp-responder: the compiler's own C library (not glibc), "
          "${CMAKE_CXX_COMPILER}")
elseif(SNTP_STATIC AND NOT SNTP_STATIC_PIE)
  message(STATUS "sntp-responder: glibc, static without PIE (this glibc has no "
          "static PIE: no rcrt1.o), for ${SNTP_TARGET}")
elseif(SNTP_STATIC)
  message(STATUS "sntp-responder: glibc, static PIE, for ${SNTP_TARGET}")
else()
  message(STATUS "sntp-responder: glibc, dynamic, for ${SNTP_TARGET}")
endif()

unset(CMAKE_REQUIRED_QUIET)

# sntp_program(NAME STATIC [musl] SOURCES...): a program built the way
# sntp-responder is (the benchmark's floors are too), linked statically or
# not, against the compiler's C library or, given musl, against musl.
function(sntp_program name static)
  set(sources ${ARGN})
  set(libc native)
  if(ARGV2 STREQUAL "musl" OR ARGV2 STREQUAL "native")
    set(libc ${ARGV2})
    list(REMOVE_AT sources 0)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${SNTP_PROGRAM_FLAGS})
  # What the sections of SNTP_PROGRAM_FLAGS let go; and none of a static C
  # library's symbols among the program's dynamic ones.
  target_link_options(${name} PRIVATE LINKER:--gc-sections)
  if(libc STREQUAL "musl")
    target_compile_options(${name} PRIVATE -specs=${SNTP_MUSL_STATIC_SPECS})
    target_link_options(${name} PRIVATE -specs=${SNTP_MUSL_STATIC_SPECS} -static-pie
                        LINKER:--exclude-libs,ALL ${SNTP_MUSL_LINK_OPTIONS})
  elseif(static)
    target_link_options(${name} PRIVATE ${SNTP_STATIC_LINK} LINKER:--exclude-libs,ALL)
    if(SNTP_MUSL_STATIC)
      target_link_options(${name} PRIVATE ${SNTP_MUSL_LINK_OPTIONS})
    endif()
  else()
    target_link_options(${name} PRIVATE -pie)
  endif()
endfunction()
