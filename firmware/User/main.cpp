// The demonstration: clocks, panel and test screen, interrupts, console, SD card dump and
// touch canvas, one phase after the other.
#include "main.h"

#include "lcd/lcd.h"
#include "stm32f4xx.h"
#include "usart.h"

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

int main(void) {
  SystemInit();

  // Test screen
  LCD_Init();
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
  delay(1000);

  NVIC_Configuration();
  USART_Configuration();
  return 0;
}
