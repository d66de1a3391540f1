/*
 * Two-valued, one-byte enums shared by peripheral calls for on/off requests and flag results.
 */
#pragma once
#include <cstdint>

enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : uint8_t { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;
