/*
 * Programs the control and timing registers of one NOR/SRAM region and switches the region on or
 * off. FSMC_NORSRAMInit builds each register value whole, so nothing from an earlier set-up
 * remains, and FSMC_NORSRAMCmd then sets the enable bit. Both take the region as an index into the
 * register array, not as a region number.
 */
#include "platform/fsmc.h"

void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef* init) {
  uint32_t bcr = init->FSMC_DataAddressMux | init->FSMC_MemoryType | init->FSMC_MemoryDataWidth |
                 init->FSMC_BurstAccessMode | init->FSMC_AsynchronousWait |
                 init->FSMC_WaitSignalPolarity | init->FSMC_WrapMode | init->FSMC_WaitSignalActive |
                 init->FSMC_WriteOperation | init->FSMC_WaitSignal | init->FSMC_ExtendedMode |
                 init->FSMC_WriteBurst;
  // Flash access is only meaningful (and only allowed) for NOR memories.
  if (init->FSMC_MemoryType == FSMC_MemoryType_NOR) bcr |= FSMC_BCR_FACCEN;
  // Control registers sit at even indexes with timing right after: region 3 has index 4, so
  // BTCR[4] and BTCR[5].
  FSMC_Bank1->BTCR[init->FSMC_Bank] = bcr;

  const FSMC_NORSRAMTimingInitTypeDef* t = init->FSMC_ReadWriteTimingStruct;
  // Values are shifted without masking and must fit their fields: an address setup of 16 would
  // land in the hold time. The access mode is not shifted, so it has to arrive already in
  // position.
  FSMC_Bank1->BTCR[init->FSMC_Bank + 1] = (t->FSMC_AddressSetupTime << FSMC_BTR_ADDSET_Pos) |
                                          (t->FSMC_AddressHoldTime << FSMC_BTR_ADDHLD_Pos) |
                                          (t->FSMC_DataSetupTime << FSMC_BTR_DATAST_Pos) |
                                          (t->FSMC_BusTurnAroundDuration << FSMC_BTR_BUSTURN_Pos) |
                                          (t->FSMC_CLKDivision << FSMC_BTR_CLKDIV_Pos) |
                                          (t->FSMC_DataLatency << FSMC_BTR_DATLAT_Pos) |
                                          t->FSMC_AccessMode;

  // The write timing pointer is read only in extended mode and may stay unset otherwise.
  if (init->FSMC_ExtendedMode == FSMC_ExtendedMode_Enable) {
    const FSMC_NORSRAMTimingInitTypeDef* w = init->FSMC_WriteTimingStruct;
    // Unlike the read timing, this leaves out the bus turnaround time.
    FSMC_Bank1E->BWTR[init->FSMC_Bank] = (w->FSMC_AddressSetupTime << FSMC_BTR_ADDSET_Pos) |
                                         (w->FSMC_AddressHoldTime << FSMC_BTR_ADDHLD_Pos) |
                                         (w->FSMC_DataSetupTime << FSMC_BTR_DATAST_Pos) |
                                         (w->FSMC_CLKDivision << FSMC_BTR_CLKDIV_Pos) |
                                         (w->FSMC_DataLatency << FSMC_BTR_DATLAT_Pos) |
                                         w->FSMC_AccessMode;
  } else {
    FSMC_Bank1E->BWTR[init->FSMC_Bank] = FSMC_BWTR_RESET;  // writes use BTR
  }
}

// Changes the enable bit alone; bank must be the same even index as in FSMC_NORSRAMInit, since an
// odd one would alter a timing register.
void FSMC_NORSRAMCmd(uint32_t bank, FunctionalState state) {
  if (state != DISABLE)
    FSMC_Bank1->BTCR[bank] |= FSMC_BCR_MBKEN;
  else
    FSMC_Bank1->BTCR[bank] &= ~FSMC_BCR_MBKEN;
}
