/*
 * Maps the SPI registers of SPI3 and names their bits. The frame format and clock are set in CR1
 * before SPE turns the port on; after that data moves through DR, paced by TXE and RXNE in SR. The
 * static asserts pin each register to its offset.
 */
#pragma once
// SPI (with its I2S mode): control, status, data, CRC and the two I2S registers.
#include <cstddef>

#include "platform/reg.h"

struct SPI_TypeDef {
  reg32 CR1;      // 0x00
  reg32 CR2;      // 0x04
  reg32 SR;       // 0x08
  // One address for two buffers: a write queues a frame to send, a read takes the received one and
  // clears RXNE.
  reg32 DR;       // 0x0C
  reg32 CRCPR;    // 0x10
  reg32 RXCRCR;   // 0x14
  reg32 TXCRCR;   // 0x18
  reg32 I2SCFGR;  // 0x1C
  reg32 I2SPR;    // 0x20
};
static_assert(offsetof(SPI_TypeDef, CR1) == 0x00);
static_assert(offsetof(SPI_TypeDef, CR2) == 0x04);
static_assert(offsetof(SPI_TypeDef, SR) == 0x08);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, CRCPR) == 0x10);
static_assert(offsetof(SPI_TypeDef, RXCRCR) == 0x14);
static_assert(offsetof(SPI_TypeDef, TXCRCR) == 0x18);
static_assert(offsetof(SPI_TypeDef, I2SCFGR) == 0x1C);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);

constexpr uint32_t SPI3_BASE = 0x40003C00;  // APB1
#define SPI3 PLATFORM_AT(SPI_TypeDef, SPI3_BASE)

// SPI_CR1
constexpr uint32_t SPI_CR1_CPHA = 1u << 0;
constexpr uint32_t SPI_CR1_CPOL = 1u << 1;
constexpr uint32_t SPI_CR1_MSTR = 1u << 2;
// Code n divides the bus clock by 2 to the power n + 1, so 3 gives a division by 16.
constexpr uint32_t SPI_CR1_BR = 7u << 3;
constexpr uint32_t SPI_CR1_SPE = 1u << 6;
constexpr uint32_t SPI_CR1_LSBFIRST = 1u << 7;
// Stands in for the NSS pin level while SSM is set. A master that sees it low raises MODF and
// falls back to slave mode.
constexpr uint32_t SPI_CR1_SSI = 1u << 8;
constexpr uint32_t SPI_CR1_SSM = 1u << 9;
constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
constexpr uint32_t SPI_CR1_DFF = 1u << 11;
constexpr uint32_t SPI_CR1_CRCNEXT = 1u << 12;
constexpr uint32_t SPI_CR1_CRCEN = 1u << 13;
constexpr uint32_t SPI_CR1_BIDIOE = 1u << 14;
constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;
// SPI_SR
constexpr uint32_t SPI_SR_RXNE = 1u << 0;
constexpr uint32_t SPI_SR_TXE = 1u << 1;
constexpr uint32_t SPI_SR_CHSIDE = 1u << 2;
constexpr uint32_t SPI_SR_UDR = 1u << 3;
constexpr uint32_t SPI_SR_CRCERR = 1u << 4;
constexpr uint32_t SPI_SR_MODF = 1u << 5;
constexpr uint32_t SPI_SR_OVR = 1u << 6;
// TXE only says that DR can take another frame; BSY shows that one is still being shifted out.
constexpr uint32_t SPI_SR_BSY = 1u << 7;
constexpr uint32_t SPI_SR_FRE = 1u << 8;
// SPI_I2SCFGR
constexpr uint32_t SPI_I2SCFGR_I2SMOD = 1u << 11;
