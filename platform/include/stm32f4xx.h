#pragma once
// Everything the firmware needs of the chip: register map and peripheral operations.
#include "platform/core.h"
#include "platform/gpio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/system.h"
#include "platform/types.h"
#include "platform/usart.h"
#include "regs/core.h"
#include "regs/gpio.h"
#include "regs/pwr_flash.h"
#include "regs/rcc.h"
#include "regs/usart.h"
