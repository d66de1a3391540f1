#pragma once

#include "Libraries/FatFS/ff.h"

// How much of each file the directory dump shows.
constexpr UINT kDumpBytes = 512;

extern FATFS fs;
extern FIL fsrc;
extern BYTE buffer[kDumpBytes + 1];
extern UINT br;
extern char Fs_LongFileName[127];

constexpr uint32_t kImageBytes = 3208;
extern uint8_t image[kImageBytes];

void NVIC_Configuration(void);
// The panel's test screen, drawn once after LCD_Init; it leaves the text colour red.
void DrawTestScreen(void);
// Lists the card's root directory on the console: names and the first bytes of each file.
void OutPutFile(void);
int main(void);
