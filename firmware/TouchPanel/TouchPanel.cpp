// The touch panel: converter sampling over SPI3, touch points and marks, bitmap glyphs.
#include "TouchPanel/TouchPanel.h"

#include "lcd/lcd.h"
#include "stm32f4xx.h"

pix_ Tp_pix;

namespace {

// What one pass of DelayUS's inner loop costs on the chip, in CPU cycles.
constexpr uint32_t kWaitPassCycles = 6;

// Converter control bytes: start, channel, 12-bit, differential, power down between
// conversions with the pen interrupt left on.
constexpr uint8_t kReadX = 0x90;
constexpr uint8_t kReadY = 0xD0;

// Two samples of a pair agree when they differ by at most this on both axes.
constexpr uint32_t kAcceptWindow = 9;
// point returns once this many polls in a row have found the panel released.
constexpr double kIdleLimit = 65000.0;

constexpr uint32_t kTextColor = 0xF800;
constexpr uint32_t kTextBack = 0xFFFF;
constexpr uint16_t kMarkColor = 0x00FF;

void TP_PinsAF(GPIO_TypeDef* port, uint16_t pin) {
  GPIO_InitTypeDef init;
  init.GPIO_Pin = pin;
  init.GPIO_Mode = GPIO_Mode_AF;
  init.GPIO_Speed = GPIO_Speed_100MHz;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(port, &init);
}

uint8_t SPI_Transfer(uint8_t out) {
  while (SPI_I2S_GetFlagStatus(SPI3, SPI_I2S_FLAG_TXE) == RESET) {
  }
  SPI_I2S_SendData(SPI3, out);
  while (SPI_I2S_GetFlagStatus(SPI3, SPI_I2S_FLAG_RXNE) == RESET) {
  }
  return uint8_t(SPI_I2S_ReceiveData(SPI3));
}

int32_t Read_Channel(uint8_t cmd) {
  GPIO_ResetBits(GPIOA, GPIO_Pin_15);
  DelayUS(1);
  WR_CMD(cmd);
  DelayUS(1);
  int32_t v = RD_AD();
  GPIO_SetBits(GPIOA, GPIO_Pin_15);
  return v;
}

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

// ---- sampling

void TP_Init(void) {
  GPIO_InitTypeDef init;

  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOB | RCC_AHB1Periph_GPIOC, ENABLE);
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_GPIOC, ENABLE);
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI3, ENABLE);

  GPIO_PinAFConfig(GPIOB, GPIO_PinSource3, GPIO_AF_SPI3);
  GPIO_PinAFConfig(GPIOB, GPIO_PinSource4, GPIO_AF_SPI3);
  GPIO_PinAFConfig(GPIOC, GPIO_PinSource12, GPIO_AF_SPI3);
  TP_PinsAF(GPIOB, GPIO_Pin_3);   // SCK
  TP_PinsAF(GPIOB, GPIO_Pin_4);   // MISO
  TP_PinsAF(GPIOC, GPIO_Pin_12);  // MOSI

  // Chip select.
  init.GPIO_Pin = GPIO_Pin_15;
  init.GPIO_Mode = GPIO_Mode_OUT;
  init.GPIO_OType = GPIO_OType_PP;
  init.GPIO_Speed = GPIO_Speed_100MHz;
  init.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(GPIOA, &init);
  // Pen-down line.
  init.GPIO_Pin = GPIO_Pin_5;
  init.GPIO_Mode = GPIO_Mode_IN;
  init.GPIO_PuPd = GPIO_PuPd_UP;
  GPIO_Init(GPIOC, &init);

  GPIO_SetBits(GPIOA, GPIO_Pin_15);
  ADS7843_SPI_Init();
}

void ADS7843_SPI_Init(void) {
  SPI_InitTypeDef init;

  RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI3, ENABLE);
  SPI_I2S_DeInit(SPI3);
  init.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
  init.SPI_Mode = SPI_Mode_Master;
  init.SPI_DataSize = SPI_DataSize_8b;
  init.SPI_CPOL = SPI_CPOL_Low;
  init.SPI_CPHA = SPI_CPHA_1Edge;
  init.SPI_NSS = SPI_NSS_Soft;
  init.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_32;  // 42 MHz / 32: 1.3125 MHz
  init.SPI_FirstBit = SPI_FirstBit_MSB;
  init.SPI_CRCPolynomial = 7;
  SPI_Init(SPI3, &init);
  SPI_Cmd(SPI3, ENABLE);
}

void DelayUS(uint32_t cnt) {
  volatile uint32_t n = cnt;
  volatile uint16_t i = 0;
  while (i < n) {
    volatile uint8_t t = 12;
    for (;;) {
      platform_wait_hint(kWaitPassCycles);
      uint8_t v = t;
      t = uint8_t(v - 1);
      if (v == 0) break;
    }
    i = uint16_t(i + 1);
  }
}

void WR_CMD(uint8_t cmd) { (void)SPI_Transfer(cmd); }

int32_t RD_AD(void) {
  uint16_t buf = uint16_t(SPI_Transfer(0x00) << 8);
  DelayUS(1);
  uint8_t lo = SPI_Transfer(0x00);
  // Sixteen bits after the control byte: a busy bit, the 12-bit result, three zeros.
  buf = uint16_t(((buf | lo) >> 3) & 0x0FFF);
  return buf;
}

int32_t Read_X(void) { return Read_Channel(kReadX); }

int32_t Read_Y(void) { return Read_Channel(kReadY); }

uint8_t status_touch(void) { return GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_5) == 0 ? 1 : 0; }

// ---- points and marks

pix_ AD7843(void) {
  pix_ p;
  p.y = uint32_t(Read_Y());
  p.x = uint32_t(Read_X());
  return p;
}

uint8_t Getpix(void) {
  pix_ pix1 = AD7843();
  pix_ pix2 = AD7843();
  return Makpix(pix1, pix2);
}

uint8_t Makpix(pix_ pix1, pix_ pix2) {
  if (Distance(pix1.x, pix2.x) > kAcceptWindow || Distance(pix1.y, pix2.y) > kAcceptWindow)
    return 0;
  Tp_pix = pix1;
  return 1;
}

void point(void) {
  double t = 0.0;
  char ss[6];
  uint32_t lx, ly;

  for (;;) {
    if (status_touch()) {
      t = 0.0;
      if (Getpix() == 1) {
        inttostr(int32_t(Tp_pix.x), ss);
        showzifustr(10, 250, "X:", kTextColor, kTextBack);
        showzifustr(25, 250, ss, kTextColor, kTextBack);
        inttostr(int32_t(Tp_pix.y), ss);
        showzifustr(80, 250, "Y:", kTextColor, kTextBack);
        showzifustr(95, 250, ss, kTextColor, kTextBack);
        // Unsigned on purpose: raw values off either end wrap high and hit the clamp.
        lx = 800u - (10u * Tp_pix.x - 1400u) / 47u;
        if (lx > 799) lx = 799;
        ly = 480u - (10u * Tp_pix.y - 1900u) / 75u;
        if (ly > 479) ly = 479;
        Address_set(lx, ly, lx + 2, ly + 2);
        for (int n = 0; n < 9; ++n) LCD_WriteRAM(kMarkColor);
      }
    } else {
      t = t + 1.0;
      if (t > kIdleLimit) return;
    }
  }
}

void Pant(uint8_t VH, uint8_t VL) {
  Address_set(0, 0, 799, 479);
  auto color = uint16_t((VH << 8) + VL);
  for (uint32_t n = 0; n < 800u * 480u; ++n) LCD_WriteRAM(color);
}

void inttostr(int32_t dd, char* str) {
  str[0] = char(dd / 10000 + '0');
  str[1] = char(dd / 1000 - 10 * (dd / 10000) + '0');
  str[2] = char(dd / 100 - 10 * (dd / 1000) + '0');
  str[3] = char(dd / 10 - 10 * (dd / 100) + '0');
  str[4] = char(dd % 10 + '0');
  str[5] = 0;
}

// ---- glyphs

namespace {

// Streams one-bit rows into the window just set: a set bit in the foreground colour.
// A null glyph (an index outside the table) draws the cell in the background colour.
void TP_Stream(const uint8_t* p, uint32_t bytes, uint32_t dcolor, uint32_t bgcolor) {
  for (uint32_t n = 0; n < bytes; ++n) {
    uint8_t b = p != nullptr ? p[n] : 0;
    for (int bit = 7; bit >= 0; --bit) LCD_WriteRAM(uint16_t((b >> bit) & 1 ? dcolor : bgcolor));
  }
}

}  // namespace

void showhanzi(uint32_t x, uint32_t y, uint8_t index, uint32_t dcolor, uint32_t bgcolor) {
  Address_set(x, y, x + 31, y + 32);
  TP_Stream(index < kHanziGlyphs ? hanzi + index * kHanziBytes : nullptr, kHanziBytes, dcolor,
            bgcolor);
}

void showzifu(uint32_t x, uint32_t y, uint8_t value, uint32_t dcolor, uint32_t bgcolor) {
  Address_set(x, y, x + 7, y + 11);
  bool inTable = value >= kZifuFirst && value <= kZifuLast;
  TP_Stream(inTable ? zifu + (value - kZifuFirst) * kZifuBytes : nullptr, kZifuBytes, dcolor,
            bgcolor);
}

void showzifustr(uint32_t x, uint32_t y, const char* str, uint32_t dcolor, uint32_t bgcolor) {
  // Cells are 8 wide but 7 apart: each overwrites its neighbour's blank last column.
  for (uint32_t column = x; *str != 0; column += 7, ++str)
    showzifu(column, y, uint8_t(*str), dcolor, bgcolor);
}
