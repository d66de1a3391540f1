// The panel: FSMC bus set-up, the five bus operations, controller bring-up, drawing and text.
#include "lcd/lcd.h"

#include "stm32f4xx.h"

int32_t HDP = 799, HT = 928, HPS = 46, LPS = 15;
uint8_t HPW = 48;
int32_t VDP = 479, VT = 525, VPS = 16, FPS = 8;
uint8_t VPW = 16;

volatile uint16_t TextColor = 0x0000;
volatile uint16_t BackColor = 0xFFFF;
sFONT* LCD_Currentfonts;

namespace {

// What one pass of a busy loop costs on the chip, in CPU cycles.
constexpr uint32_t kWaitPassCycles = 7;

reg16& LCD_Command() { return *PLATFORM_AT(reg16, LCD_COMMAND_ADDRESS); }
reg16& LCD_Data() { return *PLATFORM_AT(reg16, LCD_DATA_ADDRESS); }

void LCD_PinsAF(GPIO_TypeDef* port, uint16_t mask) {
  for (uint16_t pin = 0; pin < 16; ++pin)
    if (mask & (1u << pin)) GPIO_PinAFConfig(port, pin, GPIO_AF_FSMC);
  GPIO_InitTypeDef init;
  init.GPIO_Pin = mask;
  init.GPIO_Mode = GPIO_Mode_AF;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_PuPd = GPIO_PuPd_NOPULL;
  GPIO_Init(port, &init);
}

// A 16-bit panel timing value as two parameter words, high byte first.
void LCD_WriteParam16(int32_t value) {
  LCD_WriteRAM(uint16_t((value >> 8) & 0xFF));
  LCD_WriteRAM(uint16_t(value & 0xFF));
}

// The ILI932x register sequence, one row per register write or delay.
enum LCD_IliRow : uint8_t { ILI_BOTH, ILI_9320_ONLY, ILI_DELAY };
struct LCD_IliStep {
  LCD_IliRow kind;
  uint8_t reg;
  uint16_t ili9320;  // the delay count in a delay row
  uint16_t ili9325;
};
constexpr LCD_IliStep kIliSteps[] = {
    {ILI_9320_ONLY, 0xE5, 0x8000, 0},
    {ILI_BOTH, 0x00, 0x0001, 0x0001},  // start oscillation
    {ILI_BOTH, 0x01, 0x0100, 0x0100},  // driver output control
    {ILI_BOTH, 0x02, 0x0700, 0x0700},  // driving wave
    {ILI_BOTH, 0x03, 0x1030, 0x1018},  // entry mode
    {ILI_BOTH, 0x04, 0x0000, 0x0000},  // resize
    {ILI_BOTH, 0x08, 0x0202, 0x0202},  // display control 2
    {ILI_BOTH, 0x09, 0x0000, 0x0000},
    {ILI_BOTH, 0x0A, 0x0000, 0x0000},
    {ILI_BOTH, 0x0C, 0x0000, 0x0000},  // RGB interface
    {ILI_BOTH, 0x0D, 0x0000, 0x0000},  // frame marker
    {ILI_BOTH, 0x0F, 0x0000, 0x0000},
    {ILI_BOTH, 0x10, 0x0000, 0x0000},  // power control 1-4 off
    {ILI_BOTH, 0x11, 0x0000, 0x0000},
    {ILI_BOTH, 0x12, 0x0000, 0x0000},
    {ILI_BOTH, 0x13, 0x0000, 0x0000},
    {ILI_DELAY, 0, 20, 20},
    {ILI_BOTH, 0x10, 0x17B0, 0x17B0},  // power up
    {ILI_BOTH, 0x11, 0x0137, 0x0137},
    {ILI_DELAY, 0, 5, 5},
    {ILI_BOTH, 0x12, 0x0139, 0x0139},
    {ILI_DELAY, 0, 5, 5},
    {ILI_BOTH, 0x13, 0x1D00, 0x1D00},
    {ILI_BOTH, 0x29, 0x0013, 0x0013},  // power control 7
    {ILI_DELAY, 0, 5, 5},
    {ILI_BOTH, 0x20, 0x0000, 0x0000},  // GRAM address
    {ILI_BOTH, 0x21, 0x0000, 0x0000},
    {ILI_BOTH, 0x30, 0x0006, 0x0007},  // gamma
    {ILI_BOTH, 0x31, 0x0101, 0x0302},
    {ILI_BOTH, 0x32, 0x0003, 0x0105},
    {ILI_BOTH, 0x35, 0x0106, 0x0206},
    {ILI_BOTH, 0x36, 0x0B02, 0x0808},
    {ILI_BOTH, 0x37, 0x0302, 0x0206},
    {ILI_BOTH, 0x38, 0x0707, 0x0504},
    {ILI_BOTH, 0x39, 0x0007, 0x0007},
    {ILI_BOTH, 0x3C, 0x0600, 0x0105},
    {ILI_BOTH, 0x3D, 0x020B, 0x0808},
    {ILI_BOTH, 0x50, 0x0000, 0x0000},  // window 0-239 x 0-319
    {ILI_BOTH, 0x51, 0x00EF, 0x00EF},
    {ILI_BOTH, 0x52, 0x0000, 0x0000},
    {ILI_BOTH, 0x53, 0x013F, 0x013F},
    {ILI_BOTH, 0x60, 0x2700, 0xA700},  // gate scan
    {ILI_BOTH, 0x61, 0x0001, 0x0001},
    {ILI_BOTH, 0x6A, 0x0000, 0x0000},  // no scrolling
    {ILI_BOTH, 0x80, 0x0000, 0x0000},  // partial images off
    {ILI_BOTH, 0x81, 0x0000, 0x0000},
    {ILI_BOTH, 0x82, 0x0000, 0x0000},
    {ILI_BOTH, 0x83, 0x0000, 0x0000},
    {ILI_BOTH, 0x84, 0x0000, 0x0000},
    {ILI_BOTH, 0x85, 0x0000, 0x0000},
    {ILI_BOTH, 0x90, 0x0010, 0x0010},  // panel interface
    {ILI_BOTH, 0x92, 0x0000, 0x0000},
    {ILI_BOTH, 0x93, 0x0003, 0x0003},
    {ILI_BOTH, 0x95, 0x0110, 0x0110},
    {ILI_BOTH, 0x97, 0x0000, 0x0000},
    {ILI_BOTH, 0x98, 0x0000, 0x0000},
    {ILI_BOTH, 0x03, 0x1018, 0x1018},  // entry mode
    {ILI_BOTH, 0x07, 0x0173, 0x0133},  // display on
};

void LCD_InitIli932x(bool ili9320) {
  for (const LCD_IliStep& s : kIliSteps) {
    if (s.kind == ILI_DELAY)
      delay(s.ili9320);
    else if (ili9320)
      LCD_WriteReg(s.reg, s.ili9320);
    else if (s.kind == ILI_BOTH)
      LCD_WriteReg(s.reg, s.ili9325);
  }
}

void LCD_InitSsd1963() {
  LCD_WriteCom(0xE2);  // set_pll_mn: reference x 36 / 3
  LCD_WriteRAM(0x23);
  LCD_WriteRAM(0x02);
  LCD_WriteRAM(0x04);
  LCD_WriteCom(0xE0);  // set_pll: enable
  LCD_WriteRAM(0x01);
  delay(1);
  LCD_WriteCom(0xE0);  // set_pll: enable and lock
  LCD_WriteRAM(0x03);
  delay(5);
  LCD_WriteCom(0x01);  // soft_reset
  delay(5);
  LCD_WriteCom(0xE6);  // set_lshift_freq
  LCD_WriteRAM(0x03);
  LCD_WriteRAM(0xFF);
  LCD_WriteRAM(0xFF);
  LCD_WriteCom(0xB0);  // set_lcd_mode: 24-bit TFT, polarities, size
  LCD_WriteRAM(0x27);
  LCD_WriteRAM(0x00);
  LCD_WriteParam16(HDP);
  LCD_WriteParam16(VDP);
  LCD_WriteRAM(0x00);
  LCD_WriteCom(0xB4);  // set_hori_period
  LCD_WriteParam16(HT);
  LCD_WriteParam16(HPS);
  LCD_WriteRAM(HPW);
  LCD_WriteParam16(LPS);
  LCD_WriteRAM(0x00);
  LCD_WriteCom(0xB6);  // set_vert_period
  LCD_WriteParam16(VT);
  LCD_WriteParam16(VPS);
  LCD_WriteRAM(VPW);
  LCD_WriteParam16(FPS);
  LCD_WriteCom(0xBA);  // set_gpio_value
  LCD_WriteRAM(0x0F);
  LCD_WriteCom(0xB8);  // set_gpio_conf
  LCD_WriteRAM(0x07);
  LCD_WriteRAM(0x01);
  LCD_WriteCom(0x36);  // set_address_mode: left to right, top to bottom
  LCD_WriteRAM(0x00);
  LCD_WriteCom(0xF0);  // set_pixel_data_interface: RGB565 words
  LCD_WriteRAM(0x03);
  delay(5);
  LCD_WriteCom(0x29);  // set_display_on
  LCD_WriteCom(0xD0);  // set_dbc_conf
  LCD_WriteRAM(0x0D);
}

// Glyphs in a font's table: the 16 x 24 font stops at 0x7E, the others go on to 0x7F.
uint32_t LCD_GlyphCount(const sFONT* font) { return font->table == ASCII16x24_Table ? 95 : 96; }

void LCD_CirclePoint(int32_t x, int32_t y) {
  LCD_SetCursor(uint8_t(x), uint16_t(y));
  LCD_WriteRAM_Prepare();
  LCD_WriteRAM(TextColor);
}

}  // namespace

// ---- bus and register access

void LCD_CtrlLinesConfig(void) {
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD | RCC_AHB1Periph_GPIOE | RCC_AHB1Periph_GPIOG,
                         ENABLE);
  RCC_AHB3PeriphClockCmd(RCC_AHB3Periph_FSMC, ENABLE);
  LCD_PinsAF(GPIOD, 0xC733);  // D0-D3, D13-D15, NOE, NWE
  LCD_PinsAF(GPIOE, 0xFF84);  // A23, D4-D12
  LCD_PinsAF(GPIOG, 0x3020);  // A15 (register select), NE4, A24
}

void LCD_FSMCConfig(void) {
  FSMC_NORSRAMTimingInitTypeDef timing;
  timing.FSMC_AddressSetupTime = 1;
  timing.FSMC_AddressHoldTime = 0;
  timing.FSMC_DataSetupTime = 2;
  timing.FSMC_BusTurnAroundDuration = 0;
  timing.FSMC_CLKDivision = 0;
  timing.FSMC_DataLatency = 0;
  timing.FSMC_AccessMode = FSMC_AccessMode_A;

  FSMC_NORSRAMInitTypeDef init;
  init.FSMC_Bank = FSMC_Bank1_NORSRAM4;
  init.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
  init.FSMC_MemoryType = FSMC_MemoryType_SRAM;
  init.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
  init.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
  init.FSMC_AsynchronousWait = FSMC_AsynchronousWait_Disable;
  init.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
  init.FSMC_WrapMode = FSMC_WrapMode_Disable;
  init.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
  init.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
  init.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
  init.FSMC_ExtendedMode = FSMC_ExtendedMode_Disable;
  init.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
  init.FSMC_ReadWriteTimingStruct = &timing;
  init.FSMC_WriteTimingStruct = &timing;
  FSMC_NORSRAMInit(&init);
  FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, ENABLE);
}

void LCD_Configuration(void) {
  LCD_CtrlLinesConfig();
  // Let the pins and the panel settle before the bank goes live.
  volatile uint32_t wait = 0x1FFFFF;
  while (wait != 0) {
    wait = wait - 1;
    platform_wait_hint(kWaitPassCycles);
  }
  LCD_FSMCConfig();
}

void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue) {
  LCD_Command() = LCD_Reg;
  LCD_Data() = LCD_RegValue;
}

void LCD_WriteCom(uint8_t LCD_Reg) { LCD_Command() = LCD_Reg; }

uint16_t LCD_ReadReg(uint8_t LCD_Reg) {
  LCD_Command() = LCD_Reg;
  return LCD_Data();
}

void LCD_WriteRAM_Prepare(void) { LCD_WriteCom(0x2C); }  // write_memory_start

void LCD_WriteRAM(uint16_t RGB_Code) { LCD_Data() = RGB_Code; }

void delay(uint32_t nCount) {
  volatile uint32_t count = nCount * 100000u;
  while (count != 0) {
    count = count - 1;
    platform_wait_hint(kWaitPassCycles);
  }
}

// ---- controller bring-up

void LCD_Init(void) {
  volatile uint32_t lcdid;

  LCD_Configuration();
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOB | RCC_AHB1Periph_GPIOF, ENABLE);
  GPIO_InitTypeDef init;
  init.GPIO_Mode = GPIO_Mode_OUT;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_PuPd = GPIO_PuPd_NOPULL;
  init.GPIO_Pin = GPIO_Pin_7;
  GPIO_Init(GPIOF, &init);
  init.GPIO_Pin = GPIO_Pin_1;
  GPIO_Init(GPIOB, &init);

  GPIO_SetBits(GPIOF, GPIO_Pin_7);
  GPIO_ResetBits(GPIOB, GPIO_Pin_1);  // panel reset, active low
  delay(10);
  GPIO_SetBits(GPIOB, GPIO_Pin_1);
  delay(5);

  lcdid = LCD_ReadReg(0x00);
  if (lcdid == 0x9320)
    LCD_InitIli932x(true);
  else if (lcdid == 0x9325)
    LCD_InitIli932x(false);
  else
    LCD_InitSsd1963();  // the board's controller, and whatever answers something else
  LCD_SetFont(&Font16x24);
}

// ---- drawing

void SSD1963_SetArea(uint32_t sx, uint32_t ex, uint32_t sy, uint32_t ey) {
  LCD_WriteCom(0x2A);  // set_column_address
  LCD_WriteRAM(uint16_t((sx >> 8) & 0xFF));
  LCD_WriteRAM(uint16_t(sx & 0xFF));
  LCD_WriteRAM(uint16_t((ex >> 8) & 0xFF));
  LCD_WriteRAM(uint16_t(ex & 0xFF));
  LCD_WriteCom(0x2B);  // set_page_address
  LCD_WriteRAM(uint16_t((sy >> 8) & 0xFF));
  LCD_WriteRAM(uint16_t(sy & 0xFF));
  LCD_WriteRAM(uint16_t((ey >> 8) & 0xFF));
  LCD_WriteRAM(uint16_t(ey & 0xFF));
}

void SSD1963_FillArea(uint32_t sx, uint32_t ex, uint32_t sy, uint32_t ey, int32_t color) {
  uint32_t n = (ex - sx + 1) * (ey - sy + 1);
  SSD1963_SetArea(sx, ex, sy, ey);
  LCD_WriteCom(0x2C);
  for (uint32_t i = 0; i < n; ++i) LCD_WriteRAM(uint16_t(color));
}

void SSD1963_ClearScreen(uint32_t color) {
  SSD1963_SetArea(0, 799, 0, 479);
  LCD_WriteCom(0x2C);
  for (uint32_t i = 0; i < 800u * 480u; ++i) LCD_WriteRAM(uint16_t(color));
}

void Address_set(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
  SSD1963_SetArea(x1, x2, y1, y2);
  LCD_WriteCom(0x2C);
}

void GLCD_SetPixel(int32_t x, int32_t y, int32_t color) {
  SSD1963_SetArea(uint32_t(x), uint32_t(x), uint32_t(y), uint32_t(y));
  LCD_WriteCom(0x2C);
  LCD_WriteRAM(uint16_t(color));
  LCD_WriteCom(0x00);  // nop: ends the memory write
}

void LCD_SetCursor(uint8_t Xpos, uint16_t Ypos) { Address_set(Xpos, Ypos, Xpos, Ypos); }

void LCD_DrawLine(uint8_t Xpos, uint16_t Ypos, uint16_t Length, uint8_t Direction) {
  for (uint32_t i = 0; i < Length; ++i) {
    if (Direction == 0)
      GLCD_SetPixel(int32_t(Xpos + i), Ypos, TextColor);
    else
      GLCD_SetPixel(Xpos, int32_t(Ypos + i), TextColor);
  }
}

// Bresenham in 16-bit arithmetic. Each coordinate pair is put in increasing order; a line
// whose ends run in opposite senses (x growing while y falls) keeps its real ends by walking
// y downwards from the larger value.
void GLCD_DrawLine(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint16_t color) {
  bool falling = (x0 > x1) != (y0 > y1);
  if (x0 > x1) {
    uint16_t t = x0;
    x0 = x1;
    x1 = t;
  }
  if (y0 > y1) {
    uint16_t t = y0;
    y0 = y1;
    y1 = t;
  }
  int16_t dx = int16_t(x1 - x0), dy = int16_t(y1 - y0);

  if (dx == 0) {
    for (uint16_t y = y0;; ++y) {
      GLCD_SetPixel(x0, y, color);
      if (y == y1) break;
    }
    return;
  }
  if (dy == 0) {
    for (uint16_t x = x0;; ++x) {
      GLCD_SetPixel(x, y0, color);
      if (x == x1) break;
    }
    return;
  }

  uint16_t x = x0, y = falling ? y1 : y0;
  const uint16_t yEnd = falling ? y0 : y1;
  const int16_t yStep = falling ? -1 : 1;
  if (dx > dy) {
    int16_t error = int16_t(2 * dy - dx);
    while (x != x1) {
      GLCD_SetPixel(x, y, color);
      ++x;
      if (error > 0) {
        y = uint16_t(y + yStep);
        error = int16_t(error + 2 * (dy - dx));
      } else {
        error = int16_t(error + 2 * dy);
      }
    }
  } else {
    int16_t error = int16_t(2 * dx - dy);
    while (y != yEnd) {
      GLCD_SetPixel(x, y, color);
      y = uint16_t(y + yStep);
      if (error > 0) {
        ++x;
        error = int16_t(error + 2 * (dx - dy));
      } else {
        error = int16_t(error + 2 * dx);
      }
    }
  }
  GLCD_SetPixel(x, y, color);
}

void LCD_DrawRect(uint8_t Xpos, uint16_t Ypos, uint8_t Height, uint16_t Width, uint16_t color) {
  uint16_t left = Xpos, right = uint16_t(Xpos + Width);
  uint16_t top = Ypos, bottom = uint16_t(Ypos + Height);
  GLCD_DrawLine(left, top, right, top, color);
  GLCD_DrawLine(left, bottom, right, bottom, color);
  GLCD_DrawLine(left, top, left, bottom, color);
  GLCD_DrawLine(right, top, right, bottom, color);
}

// Midpoint circle; each point goes through the 8-bit x of LCD_SetCursor. CurY is signed:
// with radius 0 it steps below zero, which must end the loop, not wrap to 2^32 - 1.
void LCD_DrawCircle(uint8_t Xpos, uint16_t Ypos, uint16_t Radius) {
  int32_t D = 3 - 2 * int32_t(Radius);
  int32_t CurX = 0, CurY = Radius;
  while (CurX <= CurY) {
    LCD_CirclePoint(Xpos + CurX, Ypos + CurY);
    LCD_CirclePoint(Xpos + CurX, Ypos - CurY);
    LCD_CirclePoint(Xpos - CurX, Ypos + CurY);
    LCD_CirclePoint(Xpos - CurX, Ypos - CurY);
    LCD_CirclePoint(Xpos + CurY, Ypos + CurX);
    LCD_CirclePoint(Xpos + CurY, Ypos - CurX);
    LCD_CirclePoint(Xpos - CurY, Ypos + CurX);
    LCD_CirclePoint(Xpos - CurY, Ypos - CurX);
    if (D < 0) {
      D += 4 * CurX + 6;
    } else {
      D += 4 * (CurX - CurY) + 10;
      CurY--;
    }
    CurX++;
  }
}

// ---- text

void LCD_SetTextColor(uint16_t Color) { TextColor = Color; }

void LCD_SetFont(sFONT* fonts) { LCD_Currentfonts = fonts; }

void LCD_DrawChar(uint8_t Xpos, uint16_t Ypos, const uint16_t* c) {
  const uint32_t width = LCD_Currentfonts->Width, height = LCD_Currentfonts->Height;
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t i = 0; i < width; ++i) {
      // Wide fonts keep the leftmost pixel in bit 0, the narrow ones in their top bit.
      uint32_t mask = width > 12 ? (1u << i) : ((0x80u << ((width / 12) * 8)) >> i);
      GLCD_SetPixel(int32_t(Xpos + i), int32_t(Ypos + r), (c[r] & mask) ? TextColor : BackColor);
    }
  }
}

void LCD_DisplayChar(uint8_t Line, uint16_t Column, uint8_t Ascii) {
  uint32_t index = uint8_t(Ascii - 0x20);
  if (index >= LCD_GlyphCount(LCD_Currentfonts)) index = 0;  // no glyph: a blank cell
  LCD_DrawChar(Line, Column, &LCD_Currentfonts->table[index * LCD_Currentfonts->Height]);
}

void LCD_DisplayStringLine(uint8_t Line, const char* ptr) {
  uint16_t refcolumn = 799;
  // Cells start at 799 and pass through the 8-bit column of LCD_DisplayChar.
  while (*ptr != 0 && uint16_t(refcolumn + 1) >= LCD_Currentfonts->Width) {
    LCD_DisplayChar(uint8_t(refcolumn), Line, uint8_t(*ptr));
    refcolumn = uint16_t(refcolumn + LCD_Currentfonts->Width);
    ++ptr;
  }
}
