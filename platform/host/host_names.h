// Forced into every firmware source on the PC build: the firmware's own `main` and its
// stand-ins for C library functions get names of their own, so they live beside the host's.
#pragma once
// The host's declarations first, under their own names; later includes of these headers are
// no-ops, so nothing undoes the renaming below.
#include <cstdarg>
#include <cstdio>

#define main firmware_main

// The link layout's bounds: the host linker has symbols of its own called _edata and _end.
#define _sidata firmware_sidata
#define _sdata firmware_sdata
#define _edata firmware_edata
#define _sbss firmware_sbss
#define _ebss firmware_ebss

#define printf firmware_printf
#define vprintf firmware_vprintf
#define vfprintf firmware_vfprintf
#define vsprintf firmware_vsprintf
#define vsnprintf firmware_vsnprintf
#define fputs firmware_fputs
#define fputc firmware_fputc

// The C library's reentrancy record as the firmware uses it: the three standard streams,
// reached through _impure_ptr at every use as on the board. The host's C library has none.
struct firmware_reent {
  int _errno;
  FILE* _stdin;
  FILE* _stdout;
  FILE* _stderr;
};
#define _reent firmware_reent
#define _impure_ptr firmware_impure_ptr
extern struct _reent* _impure_ptr;
#undef stdin
#undef stdout
#undef stderr
#define stdin (_impure_ptr->_stdin)
#define stdout (_impure_ptr->_stdout)
#define stderr (_impure_ptr->_stderr)
