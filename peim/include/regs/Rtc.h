// The real-time clock and CMOS ports: the standard RTC bank through two index/data
// pairs, the extended CMOS bank, and the NMI status and control port.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

// 8-bit I/O. Index and data of the standard bank; the index selects the register the
// data port reaches.
constexpr uint16_t RTC_INDEX = 0x70;
constexpr uint16_t RTC_DATA = 0x71;
// 8-bit I/O. A second index/data pair onto the same standard bank.
constexpr uint16_t RTC_INDEX2 = 0x74;
constexpr uint16_t RTC_DATA2 = 0x75;

// Registers of the standard bank (indexes), each 8 bits.
constexpr uint8_t RTC_DAY_OF_WEEK = 0x06;
constexpr uint8_t RTC_DAY_OF_MONTH = 0x07;
constexpr uint8_t RTC_MONTH = 0x08;
constexpr uint8_t RTC_YEAR = 0x09;

// Register A: update-in-progress flag, divider and periodic rate.
constexpr uint8_t RTC_REGISTER_A = 0x0A;
constexpr REGISTER_FIELD<uint8_t> RTC_REGISTER_A_RS{0, 4};                // periodic rate
constexpr uint8_t RTC_REGISTER_A_RS_1024HZ = RTC_REGISTER_A_RS.Place(6);  // 976.562 us
constexpr REGISTER_FIELD<uint8_t> RTC_REGISTER_A_DV{4, 3};                // divider
constexpr uint8_t RTC_REGISTER_A_DV_NORMAL = RTC_REGISTER_A_DV.Place(2);  // 32.768 kHz time base, divider running
constexpr uint8_t RTC_REGISTER_A_DV_RESET = RTC_REGISTER_A_DV.Place(6);   // divider held in reset
constexpr REGISTER_FIELD<uint8_t> RTC_REGISTER_A_UIP{7, 1};               // an update cycle is in progress; read-only

// Register B: SET stops the update cycle so that the time can be written.
constexpr uint8_t RTC_REGISTER_B = 0x0B;
constexpr REGISTER_FIELD<uint8_t> RTC_REGISTER_B_SET{7, 1};

// 8-bit I/O. Index and data of the extended CMOS bank (128 bytes that survive a reset).
constexpr uint16_t XCMOS_INDEX = 0x72;
constexpr uint16_t XCMOS_DATA = 0x73;

// Extended CMOS bytes (indexes) that carry values to later phases and later boots.
constexpr uint8_t XCMOS_10 = 0x10;  // "Setup" choice
constexpr uint8_t XCMOS_12 = 0x12;  // "Setup" choice
constexpr uint8_t XCMOS_13 = 0x13;  // "Setup" choice, with bit 7 added when "Setup" asks
constexpr REGISTER_FIELD<uint8_t> XCMOS_13_BIT7{7, 1};
constexpr uint8_t XCMOS_15 = 0x15;  // "Setup" choice
constexpr uint8_t XCMOS_16 = 0x16;  // "Setup" choice
constexpr uint8_t XCMOS_17 = 0x17;  // state of the firmware image: 1 recovery, 0 failed its digest check
constexpr uint8_t XCMOS_2E = 0x2E;  // wake cause: 1 the power button or an upper GPE started the boot

// 8-bit I/O. NMI status and control (port B): the two NMI sources' disables.
constexpr uint16_t NMI_STATUS_CONTROL = 0x61;
constexpr REGISTER_FIELD<uint8_t> NMI_STATUS_CONTROL_SERR_NMI_DISABLE{2, 1};   // SERR# does not raise an NMI
constexpr REGISTER_FIELD<uint8_t> NMI_STATUS_CONTROL_IOCHK_NMI_DISABLE{3, 1};  // IOCHK# does not raise an NMI
