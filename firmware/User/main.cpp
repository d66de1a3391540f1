// The demonstration: clocks, panel and test screen, interrupts, console, SD card dump and
// touch canvas, one phase after the other.
#include "main.h"

#include "Libraries/FatFS/diskio.h"
#include "Libraries/FatFS/ff.h"
#include "TouchPanel/TouchPanel.h"
#include "lcd/lcd.h"
#include "stdio/printf.h"
#include "stm32f4xx.h"
#include "usart.h"

FATFS fs;
FIL fsrc;
// A read fills at most 512 bytes; the byte after them is never written and stays 0, so the
// text of a file that fills all 512 still ends inside the array when it is printed.
alignas(4) BYTE buffer[kDumpBytes + 1];
UINT br;
char Fs_LongFileName[127];

// The tile picture: an 8-byte header, then 40 x 40 RGB565 pixels, low byte first.
uint8_t image[kImageBytes] = {
#include "image.inc"
};

void OutPutFile(void) {
  FILINFO finfo;
  DIR dirs;
  char path[16] = {0};
  FRESULT res;
  UINT a;

  finfo.lfname = Fs_LongFileName;
  finfo.lfsize = sizeof(Fs_LongFileName);

  printf(" disk_initialize:%d\r\n", disk_initialize(0));
  printf("f_mount:%d\r\n", f_mount(0, &fs));
  if (f_opendir(&dirs, path) != FR_OK) return;
  for (;;) {
    if (f_readdir(&dirs, &finfo) != FR_OK) return;
    if (!finfo.fname[0]) return;
    if (!(finfo.fattrib & AM_ARC)) continue;  // directories and non-archive files
    printf("finfo:%s\r\n", finfo.fname);
    printf("finfo:%s\r\n", finfo.lfname);
    res = f_open(&fsrc, finfo.fname, FA_READ);
    br = 1;
    printf("fname:");
    for (a = 0; a < kDumpBytes; a++) buffer[a] = 0;
    res = f_read(&fsrc, buffer, kDumpBytes, &br);
    printf("%s\r\n", buffer);
    if (res != FR_OK || br == 0) return;  // an empty file ends the whole dump
    f_close(&fsrc);
  }
}

void NVIC_Configuration(void) {
  NVIC_InitTypeDef NVIC_InitStructure;

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  NVIC_InitStructure.NVIC_IRQChannel = SDIO_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  NVIC_InitStructure.NVIC_IRQChannel = USART1_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);
}

void DrawTestScreen(void) {
  SSD1963_ClearScreen(0x001F);
  SSD1963_FillArea(20, 780, 30, 450, 0xFFE0);
  LCD_DrawLine(40, 60, 720, 0);
  LCD_DrawLine(40, 61, 715, 0);
  LCD_DrawRect(180, 200, 160, 220, 0x0000);
  GLCD_DrawLine(50, 70, 360, 400, 0xF800);
  LCD_DrawCircle(200, 200, 100);
  LCD_DisplayChar(250, 180, 0x40);
  LCD_DisplayStringLine(116, "   Hallo Welt!");
  LCD_SetTextColor(0xF800);
  LCD_DisplayStringLine(240, "*** Lantern ");
}

int main(void) {
  SystemInit();

  LCD_Init();
  DrawTestScreen();
  delay(1000);

  NVIC_Configuration();
  USART_Configuration();
  OutPutFile();

  // Touch canvas: a white screen, the two glyphs, then 20 x 10 tiles of the picture with the
  // panel polled before every pixel.
  TP_Init();
  Pant(255, 255);
  showhanzi(200, 0, 0, 0xF800, 0xFFFF);
  showhanzi(250, 0, 1, 0xF800, 0xFFFF);
  for (int32_t k = 1; k <= 10; k++) {
    for (int32_t j = 0; j < 20; j++) {
      Address_set(uint32_t(j * 40), uint32_t(k * 40), uint32_t(j * 40 + 39), uint32_t(k * 40 + 39));
      // The tile is read from the array's start, so the header's four words are its first
      // pixels. After a touch the rest of the tile goes on in whatever window point() left.
      for (int32_t i = 0; i < 1600; i++) {
        if (status_touch()) {
          Pant(255, 255);
          point();
        }
        LCD_WriteRAM(uint16_t(image[2 * i] + image[2 * i + 1] * 256));
      }
    }
  }
  return 0;
}
