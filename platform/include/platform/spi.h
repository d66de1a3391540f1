#pragma once
// SPI set-up, enable, status flags and data.
#include "platform/types.h"
#include "regs/spi.h"

struct SPI_InitTypeDef {
  uint16_t SPI_Direction;          // SPI_Direction_x (CR1 BIDIMODE, BIDIOE, RXONLY)
  uint16_t SPI_Mode;               // SPI_Mode_x (CR1 MSTR, SSI)
  uint16_t SPI_DataSize;           // SPI_DataSize_x (CR1 DFF)
  uint16_t SPI_CPOL;               // SPI_CPOL_x (CR1 CPOL)
  uint16_t SPI_CPHA;               // SPI_CPHA_x (CR1 CPHA)
  uint16_t SPI_NSS;                // SPI_NSS_x (CR1 SSM)
  uint16_t SPI_BaudRatePrescaler;  // SPI_BaudRatePrescaler_x (CR1 BR)
  uint16_t SPI_FirstBit;           // SPI_FirstBit_x (CR1 LSBFIRST)
  uint16_t SPI_CRCPolynomial;      // CRCPR
};

constexpr uint16_t SPI_Direction_2Lines_FullDuplex = 0x0000;
constexpr uint16_t SPI_Direction_2Lines_RxOnly = 0x0400;
constexpr uint16_t SPI_Direction_1Line_Rx = 0x8000;
constexpr uint16_t SPI_Direction_1Line_Tx = 0xC000;
constexpr uint16_t SPI_Mode_Master = 0x0104;  // MSTR with SSI, so software NSS stays high
constexpr uint16_t SPI_Mode_Slave = 0x0000;
constexpr uint16_t SPI_DataSize_8b = 0x0000;
constexpr uint16_t SPI_DataSize_16b = 0x0800;
constexpr uint16_t SPI_CPOL_Low = 0x0000;
constexpr uint16_t SPI_CPOL_High = 0x0002;
constexpr uint16_t SPI_CPHA_1Edge = 0x0000;
constexpr uint16_t SPI_CPHA_2Edge = 0x0001;
constexpr uint16_t SPI_NSS_Soft = 0x0200;
constexpr uint16_t SPI_NSS_Hard = 0x0000;
constexpr uint16_t SPI_BaudRatePrescaler_2 = 0x0000;
constexpr uint16_t SPI_BaudRatePrescaler_4 = 0x0008;
constexpr uint16_t SPI_BaudRatePrescaler_8 = 0x0010;
constexpr uint16_t SPI_BaudRatePrescaler_16 = 0x0018;
constexpr uint16_t SPI_BaudRatePrescaler_32 = 0x0020;
constexpr uint16_t SPI_BaudRatePrescaler_64 = 0x0028;
constexpr uint16_t SPI_BaudRatePrescaler_128 = 0x0030;
constexpr uint16_t SPI_BaudRatePrescaler_256 = 0x0038;
constexpr uint16_t SPI_FirstBit_MSB = 0x0000;
constexpr uint16_t SPI_FirstBit_LSB = 0x0080;

// Status flags: the SPI_SR bits.
constexpr uint16_t SPI_I2S_FLAG_RXNE = uint16_t(SPI_SR_RXNE);
constexpr uint16_t SPI_I2S_FLAG_TXE = uint16_t(SPI_SR_TXE);
constexpr uint16_t SPI_I2S_FLAG_OVR = uint16_t(SPI_SR_OVR);
constexpr uint16_t SPI_I2S_FLAG_BSY = uint16_t(SPI_SR_BSY);
constexpr uint16_t SPI_FLAG_MODF = uint16_t(SPI_SR_MODF);
constexpr uint16_t SPI_FLAG_CRCERR = uint16_t(SPI_SR_CRCERR);

// Puts the port back to its reset state through its bit in the clock controller's reset
// register (only SPI3 is on this board).
void SPI_I2S_DeInit(SPI_TypeDef* SPIx);
void SPI_Init(SPI_TypeDef* SPIx, const SPI_InitTypeDef* SPI_InitStruct);
void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState);
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t SPI_I2S_FLAG);
void SPI_I2S_SendData(SPI_TypeDef* SPIx, uint16_t Data);
uint16_t SPI_I2S_ReceiveData(SPI_TypeDef* SPIx);
