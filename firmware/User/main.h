#pragma once

void NVIC_Configuration(void);
int main(void);
