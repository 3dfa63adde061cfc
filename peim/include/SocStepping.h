// The SoC stepping, from the revision identifier of the chipset function 0:31.0 (LPC_RID).
#pragma once

#include <stdint.h>

// (revision - 1) / 2 for revisions 1 to 15; 8 for revision 0 and for 16 to 255.
uint8_t GetSocStepping();
