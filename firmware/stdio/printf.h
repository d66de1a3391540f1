#pragma once
// Formatted output to the console: a small printf family and the character sink under it.
// On the board these take the place of the C library's functions of the same names.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#if defined(PLATFORM_HOST) && !defined(printf)
#error \
    "on the PC the firmware's names are set apart by platform/host/host_names.h: include it first"
#endif

// Length bound of one formatted output, its terminator included.
constexpr int MAX_STRING_SIZE = 100;

// The C library's standard streams: output handle 1, input and error handle 0.
extern struct _reent r;

extern "C" {
// Sends one byte on the console and waits until it has gone out.
void PrintChar(char c);
int fputc(int c, FILE* pStream);
int fputs(const char* pStr, FILE* pStream);

int vsnprintf(char* pStr, size_t length, const char* pFormat, va_list ap);
int vsprintf(char* pString, const char* pFormat, va_list ap);
int vfprintf(FILE* pStream, const char* pFormat, va_list ap);
int vprintf(const char* pFormat, va_list ap);
int printf(const char* pFormat, ...) __attribute__((__format__(__printf__, 1, 2)));
}

// The formatter's building blocks: each stores what it produces at pStr (no terminator) and
// returns how many characters that was.
int PutChar(char* pStr, char c);
int PutString(char* pStr, const char* pSource);
int PutUnsignedInt(char* pStr, char fill, int width, unsigned int value);
int PutSignedInt(char* pStr, char fill, int width, int value);
int PutHexa(char* pStr, char fill, int width, unsigned char maj, unsigned int value);
