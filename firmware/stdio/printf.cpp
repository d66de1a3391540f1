// Formatted output to the console. The formatter keeps all its state on the caller's stack,
// so the receive interrupt may print while the main flow is inside printf.
#include "printf.h"

#include <string.h>

#include "stm32f4xx.h"

static_assert(sizeof(int) == 4, "each conversion takes one 32-bit argument");

// Stream handles: printf writes to handle 1, the size-limit message to handle 0. Only these
// three fields matter; everything else starts zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct _reent r = {
    ._errno = 0, ._stdin = nullptr, ._stdout = reinterpret_cast<FILE*>(1), ._stderr = nullptr};
#pragma GCC diagnostic pop
struct _reent* _impure_ptr = &r;

namespace {
// The most characters a number takes without fill: "-2147483648".
constexpr int kNumberDigits = 11;
}  // namespace

void PrintChar(char c) {
  USART_SendData(USART1, uint8_t(c));
  while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {
  }
}

int fputc(int c, FILE* pStream) {
  if (pStream == stdout || pStream == stderr) {
    PrintChar(char(c));
    return c;
  }
  return -1;
}

int fputs(const char* pStr, FILE* pStream) {
  int num = 0;
  for (; *pStr != 0; ++pStr) {
    // As 0..255, so that only a refused stream gives -1.
    if (fputc(static_cast<unsigned char>(*pStr), pStream) == -1) return -1;
    num++;
  }
  return num;
}

int PutChar(char* pStr, char c) {
  *pStr = c;
  return 1;
}

int PutString(char* pStr, const char* pSource) {
  int num = 0;
  while (*pSource != 0) {
    *pStr++ = *pSource++;
    num++;
  }
  return num;
}

// Fill characters for what the digits leave of the width.
static int PutFill(char* pStr, char fill, int width) {
  int num = 0;
  for (; width > 0; --width) num += PutChar(pStr + num, fill);
  return num;
}

int PutUnsignedInt(char* pStr, char fill, int width, unsigned int value) {
  int num = 0;
  width--;  // this digit
  if (value / 10 > 0)
    num = PutUnsignedInt(pStr, fill, width, value / 10);
  else
    num = PutFill(pStr, fill, width);
  return num + PutChar(pStr + num, char('0' + value % 10));
}

int PutSignedInt(char* pStr, char fill, int width, int value) {
  int num = 0;
  // In unsigned arithmetic, so that the most negative value has its magnitude too.
  unsigned int absolute = value < 0 ? 0u - unsigned(value) : unsigned(value);
  width--;  // this digit
  if (absolute / 10 > 0) {
    // The higher digits keep the sign, so the most significant one writes it.
    int higher = int(absolute / 10);
    num = PutSignedInt(pStr, fill, width, value < 0 ? -higher : higher);
  } else {
    if (value < 0) width--;  // the sign takes its place in the width
    num = PutFill(pStr, fill, width);
    if (value < 0) num += PutChar(pStr + num, '-');
  }
  return num + PutChar(pStr + num, char('0' + absolute % 10));
}

int PutHexa(char* pStr, char fill, int width, unsigned char maj, unsigned int value) {
  int num = 0;
  width--;  // this digit
  if ((value >> 4) > 0)
    num = PutHexa(pStr, fill, width, maj, value >> 4);
  else
    num = PutFill(pStr, fill, width);
  unsigned int digit = value & 0xF;
  char c = digit < 10 ? char('0' + digit) : char((maj ? 'A' : 'a') + digit - 10);
  return num + PutChar(pStr + num, c);
}

int vsnprintf(char* pStr, size_t length, const char* pFormat, va_list ap) {
  if (length == 0) return 0;  // no room even for the terminator
  char* const pStart = pStr;
  size_t size = 0;  // characters produced so far; those below `length` are stored

  *pStr = 0;
  while (*pFormat != 0 && size < length) {
    if (*pFormat != '%') {
      *pStr++ = *pFormat++;
      size++;
      continue;
    }
    if (pFormat[1] == '%') {
      *pStr++ = '%';
      pFormat += 2;
      size++;
      continue;
    }

    pFormat++;
    char fill = ' ';
    if (*pFormat == '0') {
      fill = '0';
      pFormat++;
    }
    unsigned char width = 0;
    for (; *pFormat >= '0' && *pFormat <= '9'; ++pFormat)
      width = (unsigned char)(width * 10 + (*pFormat - '0'));
    size_t room = length - size;
    if (size + width > length) width = (unsigned char)room;

    // A number goes straight into the buffer when even its longest form fits (the width is
    // at most the room left); otherwise it is made aside and what fits is kept.
    char aside[kNumberDigits];
    char* out = room >= size_t(kNumberDigits) ? pStr : aside;
    int num;
    switch (*pFormat) {
      case 'd':
      case 'i':
        num = PutSignedInt(out, fill, width, va_arg(ap, int));
        break;
      case 'u':
        num = PutUnsignedInt(out, fill, width, va_arg(ap, unsigned int));
        break;
      case 'x':
        num = PutHexa(out, fill, width, 0, va_arg(ap, unsigned int));
        break;
      case 'X':
        num = PutHexa(out, fill, width, 1, va_arg(ap, unsigned int));
        break;
      case 's': {
        const char* pSource = va_arg(ap, const char*);
        size_t n = strlen(pSource);
        if (n <= room) {
          num = PutString(pStr, pSource);
        } else {
          memcpy(pStr, pSource, room);
          num = int(n);
        }
        out = pStr;
        break;
      }
      case 'c':
        num = PutChar(pStr, char(va_arg(ap, int)));  // there is always room for one
        out = pStr;
        break;
      default:
        return -1;
    }
    pFormat++;
    size_t kept = size_t(num) < room ? size_t(num) : room;
    if (out == aside) memcpy(pStr, aside, kept);
    pStr += kept;
    size += size_t(num);
  }

  if (size < length) {
    *pStr = 0;
    return int(size);
  }
  pStart[length - 1] = 0;  // cut: the terminator takes the last place
  return int(size - 1);
}

int vsprintf(char* pString, const char* pFormat, va_list ap) {
  return vsnprintf(pString, MAX_STRING_SIZE, pFormat, ap);
}

int vfprintf(FILE* pStream, const char* pFormat, va_list ap) {
  // Cleared, so that what an unrecognised conversion leaves unterminated still ends here.
  char pStr[MAX_STRING_SIZE] = {};
  char pError[] = "stdio: increase MAX_STRING_SIZE\n\r";

  if (vsprintf(pStr, pFormat, ap) < MAX_STRING_SIZE) return fputs(pStr, pStream);
  // Too long for the buffer: say so and stop; on the board the console's interrupt stays live.
  fputs(pError, stderr);
  platform_halt(HaltReason::FormatterLimit, true);
}

int vprintf(const char* pFormat, va_list ap) { return vfprintf(stdout, pFormat, ap); }

int printf(const char* pFormat, ...) {
  va_list ap;
  va_start(ap, pFormat);
  int result = vprintf(pFormat, ap);
  va_end(ap);
  return result;
}
