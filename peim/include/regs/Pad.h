// The pad-configuration block at 0xFED0C000, placed by LPC_PAD_BAR: one 32-bit
// configuration register per pad, 16 bytes apart.
#pragma once

#include <stdint.h>

constexpr uint32_t PAD_BASE = 0xFED0C000;
constexpr uint32_t PAD_SIZE = 0x4000;

// 32-bit. The configuration of a pad: function, direction, pull and trigger. The pad at
// offset N from PAD_CONF is traced as PAD.CONF[N].
constexpr uint32_t PAD_CONF = 0x000;
