// Busy waits on the time-stamp counter, whose frequency is measured once per boot
// against the ACPI power-management timer and kept in TSC_FREQUENCY_HOB.
#pragma once

#include <stdint.h>

// Waits at least the given time; returns the count it was given.
uint32_t DelayMicroseconds(uint32_t Microseconds);
uint64_t GetTscFrequency();
uint64_t MeasureTscFrequency();
void WaitTscTicks(uint64_t Ticks);
