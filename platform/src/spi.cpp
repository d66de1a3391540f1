/*
 * Sets up SPI ports and moves single frames; neither sending nor receiving waits, so callers poll
 * the status flags first.
 */
#include "platform/spi.h"

#include "platform/rcc.h"

void SPI_I2S_DeInit(SPI_TypeDef* SPIx) {
  // Only SPI3 has a reset here; for another port the call does nothing.
  if (SPIx == SPI3) {
    RCC->APB1RSTR |= RCC_APB1Periph_SPI3;
    RCC->APB1RSTR &= ~RCC_APB1Periph_SPI3;
  }
}

void SPI_Init(SPI_TypeDef* SPIx, const SPI_InitTypeDef* init) {
  // Everything but SPE and the CRC control bits comes from the set-up.
  constexpr uint32_t kKeep = SPI_CR1_SPE | SPI_CR1_CRCNEXT | SPI_CR1_CRCEN;
  // The set-up values are ORed in unmasked, so each must already be at its register position.
  SPIx->CR1 = (SPIx->CR1 & kKeep) | init->SPI_Direction | init->SPI_Mode | init->SPI_DataSize |
              init->SPI_CPOL | init->SPI_CPHA | init->SPI_NSS | init->SPI_BaudRatePrescaler |
              init->SPI_FirstBit;
  // SPI mode, not I2S.
  SPIx->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;
  SPIx->CRCPR = init->SPI_CRCPolynomial;
}

void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState state) {
  if (state != DISABLE)
    SPIx->CR1 |= SPI_CR1_SPE;
  else
    SPIx->CR1 &= ~SPI_CR1_SPE;
}

FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t flag) {
  return (SPIx->SR & flag) != 0 ? SET : RESET;
}

void SPI_I2S_SendData(SPI_TypeDef* SPIx, uint16_t data) { SPIx->DR = data; }

// Reading DR also clears the receive-not-empty flag.
uint16_t SPI_I2S_ReceiveData(SPI_TypeDef* SPIx) { return uint16_t(SPIx->DR); }
