// The microsecond delay: busy waits on the time-stamp counter, whose frequency is
// measured once per boot against the ACPI PM timer and kept in TSC_FREQUENCY_HOB.

#include "Delay.h"

#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Acpi.h"
#include "regs/Lpc.h"

namespace {

// PM_TMR counts at 3.579545 MHz in 24 bits; 3579 ticks are just under a millisecond.
constexpr uint32_t kPmTimerTicksPerMeasurement = 3579;
constexpr uint32_t kMeasurementsPerSecond = 1000;

constexpr uint32_t kMicrosecondsPerSecond = 1000000;

// Dividend / Divisor as a full 64-bit quotient, without the compiler's runtime helper:
// the high half is divided first and its remainder carried into the division of the
// low half, which runs bit by bit.
uint64_t DivideU64ByU32(uint64_t Dividend, uint32_t Divisor) {
  uint32_t High = static_cast<uint32_t>(Dividend >> 32);
  uint32_t Low = static_cast<uint32_t>(Dividend);
  uint32_t QuotientHigh = High / Divisor;
  uint64_t Remainder = High % Divisor;
  uint32_t QuotientLow = 0;
  for (int Bit = 31; Bit >= 0; Bit--) {
    Remainder = (Remainder << 1) | ((Low >> Bit) & 1);
    if (Remainder >= Divisor) {
      Remainder -= Divisor;
      QuotientLow |= 1u << Bit;
    }
  }
  return (static_cast<uint64_t>(QuotientHigh) << 32) | QuotientLow;
}

}  // namespace

// Spins until the counter has moved strictly past now + Ticks, so even a count of 0
// waits for the counter to move.
void WaitTscTicks(uint64_t Ticks) {
  uint64_t Target = ReadTsc() + Ticks;
  while (ReadTsc() <= Target) {
    CpuPause();
  }
}

// The TSC ticks in 3579 PM-timer ticks (0.99985 ms), times 1000: about 0.015 % below
// the true frequency, and the value the whole boot uses.
uint64_t MeasureTscFrequency() {
  // The PM timer needs the ACPI I/O block decoded: placed at ACPI_BASE and enabled
  // unless an earlier stage did so.
  if ((PciRead8(LPC_BASE + LPC_ACPI_IO_BAR) & static_cast<uint8_t>(LPC_ACPI_IO_BAR_ENABLE.Mask)) == 0) {
    PciWrite16(LPC_BASE + LPC_ACPI_IO_BAR, ACPI_BASE | LPC_ACPI_IO_BAR_ENABLE.Mask);
  }
  uint32_t Target = IoRead32(ACPI_BASE + ACPI_PM_TMR) + kPmTimerTicksPerMeasurement;
  uint64_t Start = ReadTsc();
  // Bit 23 of the difference sets once the timer has passed the target, across the
  // wrap of the 24-bit counter as well.
  while (((Target - IoRead32(ACPI_BASE + ACPI_PM_TMR)) & ACPI_PM_TMR_BIT23.Mask) == 0) {
    CpuPause();
  }
  return (ReadTsc() - Start) * kMeasurementsPerSecond;
}

// The measurement is kept in a GUID HOB, so it is made once per boot and seen by
// later modules too; without room for the HOB the next delay measures again.
uint64_t GetTscFrequency() {
  void* Hob = FindFirstGuidHob(&gTscFrequencyHobGuid);
  if (Hob != nullptr) {
    uint64_t Frequency;
    CopyBytes(&Frequency, GuidHobData(Hob), sizeof(Frequency));
    return Frequency;
  }
  uint64_t Frequency = MeasureTscFrequency();
  AddGuidDataHob(&gTscFrequencyHobGuid, &Frequency, sizeof(Frequency));
  return Frequency;
}

uint32_t DelayMicroseconds(uint32_t Microseconds) {
  uint64_t Ticks = DivideU64ByU32(GetTscFrequency() * Microseconds, kMicrosecondsPerSecond);
  WaitTscTicks(Ticks);
  return Microseconds;
}
