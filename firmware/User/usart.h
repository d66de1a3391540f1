#pragma once

// The console port: USART1 on PA9 (TX) and PA10 (RX), 115200 baud 8N1, receive interrupt on.
void USART_Configuration(void);
