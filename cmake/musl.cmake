# The program's C library. musl makes a static program a fraction of
# glibc's size and start-up. A compiler whose own C library is not glibc (a
# musl cross compiler) needs nothing more; on a glibc system g++ reaches
# musl through musl-gcc's specs file, rewritten here for a static PIE.
#
# Sets SNTP_PROGRAM_LIBC (native or musl) and, for musl, the rewritten
# SNTP_MUSL_STATIC_SPECS; defines sntp_program().
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <stdio.h>
#ifdef __GLIBC__
#error glibc
#endif
int main() { return 0; }" SNTP_COMPILER_LIBC_NOT_GLIBC)
find_file(SNTP_MUSL_SPECS musl-gcc.specs
  PATHS /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib /usr/local/musl/lib
  NO_DEFAULT_PATH)
set(SNTP_PROGRAM_LIBC native)
if(NOT SNTP_STATIC OR SNTP_LIBC STREQUAL "glibc")
  set(SNTP_PROGRAM_LIBC native)
elseif(SNTP_COMPILER_LIBC_NOT_GLIBC)
  set(SNTP_PROGRAM_LIBC native)
elseif(SNTP_MUSL_SPECS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(SNTP_PROGRAM_LIBC musl)
elseif(SNTP_LIBC STREQUAL "musl")
  message(FATAL_ERROR "SNTP_LIBC=musl, but no musl-gcc.specs for g++ was found "
          "(Debian: apt-get install musl-tools), and the compiler's C library is glibc")
endif()
if(SNTP_PROGRAM_LIBC STREQUAL "musl")
  file(READ ${SNTP_MUSL_SPECS} specs)
  # rcrt1.o relocates a static PIE by itself; no program interpreter.
  string(REPLACE "/Scrt1.o" "/rcrt1.o" specs "${specs}")
  string(REGEX REPLACE "-dynamic-linker [^ \n]+" "-static -pie --no-dynamic-linker -z text"
         specs "${specs}")
  set(SNTP_MUSL_STATIC_SPECS ${CMAKE_BINARY_DIR}/musl-static-pie.specs)
  file(WRITE ${SNTP_MUSL_STATIC_SPECS} "${specs}")
  message(STATUS "sntp-responder: musl, static PIE (through ${SNTP_MUSL_SPECS})")
elseif(SNTP_COMPILER_LIBC_NOT_GLIBC)
  message(STATUS "sntp-responder: the compiler's own C library (not glibc), "
          "${CMAKE_CXX_COMPILER}")
elseif(SNTP_STATIC)
  message(STATUS "sntp-responder: glibc, static PIE")
else()
  message(STATUS "sntp-responder: glibc, dynamic")
endif()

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
  if(libc STREQUAL "musl")
    target_compile_options(${name} PRIVATE -specs=${SNTP_MUSL_STATIC_SPECS})
    target_link_options(${name} PRIVATE -specs=${SNTP_MUSL_STATIC_SPECS} -static-pie)
  elseif(static)
    target_link_options(${name} PRIVATE -static-pie)
  else()
    target_link_options(${name} PRIVATE -pie)
  endif()
endfunction()
