// The ACPI power-management I/O block: the PM1 event and control registers, the PM
// timer and the general-purpose event registers, at the I/O base that LPC_ACPI_IO_BAR
// sets. Registers are offsets from ACPI_BASE.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint16_t ACPI_BASE = 0x0400;  // the I/O base the module gives the block

// 16-bit. PM1 status; each bit is write-one-to-clear.
constexpr uint16_t ACPI_PM1_STS = 0x00;
constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_STS_PWRBTN{8, 1};  // the power button was pressed
constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_STS_BIT11{11, 1};  // set: a pending S3 is handled as S5
constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_STS_WAKE{15, 1};   // WAK_STS: the system woke from a sleep state
constexpr uint16_t ACPI_PM1_STS_ALL = 0xFFFF;                  // every status bit, to clear them all

// 16-bit. PM1 enables: which PM1 status bits raise a wake or an interrupt.
constexpr uint16_t ACPI_PM1_EN = 0x02;

// 16-bit read, 16- or 32-bit write. PM1 control: the sleep type, and SLP_EN to enter it.
constexpr uint16_t ACPI_PM1_CNT = 0x04;
constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_CNT_SLP_TYP{10, 3};              // the sleep type
constexpr uint16_t ACPI_PM1_CNT_SLP_TYP_S3 = ACPI_PM1_CNT_SLP_TYP.Place(5);  // suspend to RAM
constexpr uint16_t ACPI_PM1_CNT_SLP_TYP_S4 = ACPI_PM1_CNT_SLP_TYP.Place(6);  // suspend to disk
constexpr uint16_t ACPI_PM1_CNT_SLP_TYP_S5 = ACPI_PM1_CNT_SLP_TYP.Place(7);  // soft off
constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_CNT_SLP_EN{13, 1};  // writing 1 enters the sleep type in SLP_TYP

// 32-bit, read-only. The PM timer: a 24-bit counter at 3.579545 MHz.
constexpr uint16_t ACPI_PM_TMR = 0x08;
constexpr REGISTER_FIELD<uint32_t> ACPI_PM_TMR_BIT23{23, 1};  // the top bit of the 24-bit count

// 32-bit. General-purpose event status; write one to clear.
constexpr uint16_t ACPI_GPE0_STS = 0x20;
constexpr REGISTER_FIELD<uint32_t> ACPI_GPE0_STS_UPPER{16, 16};  // events that count as a wake cause
constexpr uint32_t ACPI_GPE0_STS_CLEARED = 0xFFFF2636;           // the status bits cleared on a cold boot
constexpr uint32_t ACPI_GPE0_STS_ALL = 0xFFFFFFFF;

// 32-bit. General-purpose event enables.
constexpr uint16_t ACPI_GPE0_EN = 0x28;

// 16-bit read, 32-bit write. Enables of the further wake sources whose status is ACPI_ALT_STS.
constexpr uint16_t ACPI_ALT_EN = 0x30;
constexpr REGISTER_FIELD<uint16_t> ACPI_ALT_EN_BIT4{4, 1};  // cleared before S5 is entered

// 32-bit. Status of the further wake sources; write one to clear.
constexpr uint16_t ACPI_ALT_STS = 0x34;
constexpr uint32_t ACPI_ALT_STS_CLEARED = 0x00006074;  // the status bits cleared on a cold boot
constexpr uint32_t ACPI_ALT_STS_ALL = 0xFFFFFFFF;

// 32-bit, read-only. A chipset status register, read once during the legacy set-up.
constexpr uint16_t ACPI_STATUS_64 = 0x64;

// 16-bit. A chipset control register.
constexpr uint16_t ACPI_CONTROL_68 = 0x68;
constexpr REGISTER_FIELD<uint16_t> ACPI_CONTROL_68_BIT11{11, 1};  // set during the legacy set-up
