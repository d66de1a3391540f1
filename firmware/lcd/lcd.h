#pragma once
// The panel: the 16-bit bus to its controller, the controller bring-up, drawing and text.
// Every operation writes straight to the bus; the order of calls is the order on the wire.
#include <cstdint>

#include "common/fonts.h"

// The controller's two locations on bank 1 region 4; they differ only in FSMC_A15, which
// drives the register-select input.
constexpr uint32_t LCD_COMMAND_ADDRESS = 0x6F000000;
constexpr uint32_t LCD_DATA_ADDRESS = 0x6F010000;

// Panel timing (SSD1963 set_lcd_mode, set_hori_period, set_vert_period).
extern int32_t HDP, HT, HPS, LPS;
extern uint8_t HPW;
extern int32_t VDP, VT, VPS, FPS;
extern uint8_t VPW;

// Text state.
extern volatile uint16_t TextColor;
extern volatile uint16_t BackColor;
extern sFONT* LCD_Currentfonts;

// Bus and register access.
void LCD_CtrlLinesConfig(void);
void LCD_FSMCConfig(void);
void LCD_Configuration(void);
void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue);
void LCD_WriteCom(uint8_t LCD_Reg);
uint16_t LCD_ReadReg(uint8_t LCD_Reg);
void LCD_WriteRAM_Prepare(void);
void LCD_WriteRAM(uint16_t RGB_Code);
// nCount x 100000 passes of a busy loop (the count is formed in 32 bits).
void delay(uint32_t nCount);

// Controller bring-up.
void LCD_Init(void);

// Drawing. Windows and line end points are inclusive; nothing clips. An 8-bit Xpos reaches
// columns 0-255 only.
void SSD1963_SetArea(uint32_t sx, uint32_t ex, uint32_t sy, uint32_t ey);
void SSD1963_FillArea(uint32_t sx, uint32_t ex, uint32_t sy, uint32_t ey, int32_t color);
void SSD1963_ClearScreen(uint32_t color);
void Address_set(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2);
void GLCD_SetPixel(int32_t x, int32_t y, int32_t color);
void LCD_SetCursor(uint8_t Xpos, uint16_t Ypos);
void LCD_DrawLine(uint8_t Xpos, uint16_t Ypos, uint16_t Length, uint8_t Direction);
void GLCD_DrawLine(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint16_t color);
void LCD_DrawRect(uint8_t Xpos, uint16_t Ypos, uint8_t Height, uint16_t Width, uint16_t color);
void LCD_DrawCircle(uint8_t Xpos, uint16_t Ypos, uint16_t Radius);

// Text.
void LCD_SetTextColor(uint16_t Color);
void LCD_SetFont(sFONT* fonts);
void LCD_DrawChar(uint8_t Xpos, uint16_t Ypos, const uint16_t* c);
void LCD_DisplayChar(uint8_t Line, uint16_t Column, uint8_t Ascii);
void LCD_DisplayStringLine(uint8_t Line, const char* ptr);
