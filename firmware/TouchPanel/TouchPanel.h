#pragma once
// The resistive touch panel: sampling the converter on SPI3, validating and marking touch
// points, and the two bitmap glyph sets the touch canvas draws.
#include <cstdint>

// One raw sample pair, converter counts 0-4095.
struct pix_ {
  uint32_t x;
  uint32_t y;
};

// The last accepted sample pair; written only by Makpix.
extern pix_ Tp_pix;

// Two 32 x 33 glyphs, 4 bytes a row, bit 7 leftmost.
constexpr uint32_t kHanziGlyphs = 2;
constexpr uint32_t kHanziBytes = 132;
extern uint8_t hanzi[kHanziGlyphs * kHanziBytes];
// 8 x 12 cells of the codes 0x20-0x7E, one byte a row, bit 7 leftmost.
constexpr uint8_t kZifuFirst = 0x20;
constexpr uint8_t kZifuLast = 0x7E;
constexpr uint32_t kZifuBytes = 12;
extern uint8_t zifu[(kZifuLast - kZifuFirst + 1) * kZifuBytes];

// Sampling.
void TP_Init(void);
void ADS7843_SPI_Init(void);
void DelayUS(uint32_t cnt);  // cnt below 65536
void WR_CMD(uint8_t cmd);
int32_t RD_AD(void);
int32_t Read_X(void);
int32_t Read_Y(void);
uint8_t status_touch(void);  // 1 while the pen-down line is low

// Points and marks.
pix_ AD7843(void);
uint8_t Getpix(void);
uint8_t Makpix(pix_ pix1, pix_ pix2);
void point(void);
void Pant(uint8_t VH, uint8_t VL);
void inttostr(int32_t dd, char* str);  // five digits and a zero byte: str needs 6 bytes

// Glyphs; only the low 16 bits of a colour are written.
void showhanzi(uint32_t x, uint32_t y, uint8_t index, uint32_t dcolor, uint32_t bgcolor);
void showzifu(uint32_t x, uint32_t y, uint8_t value, uint32_t dcolor, uint32_t bgcolor);
void showzifustr(uint32_t x, uint32_t y, const char* str, uint32_t dcolor, uint32_t bgcolor);
