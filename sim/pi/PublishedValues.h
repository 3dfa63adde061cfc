// The PI values the module and the firmware around it share: status codes, boot modes,
// memory types, descriptor flags, HOB types, resource types and SMBus operations, as
// the PEI Foundation, the other modules and the next phase know them from the published
// definitions.
// The bench returns, reads and names every one of them by these, and the tests expect
// them by these, never by the module's own declarations: a status the module gets wrong
// is then a status no caller recognises, a HOB type no walker reads.
#pragma once

#include <cstdint>

namespace published {

// Status codes: the high bit marks an error.
inline constexpr uint32_t EFI_SUCCESS = 0;
inline constexpr uint32_t EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr uint32_t EFI_UNSUPPORTED = 0x80000003;
inline constexpr uint32_t EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr uint32_t EFI_DEVICE_ERROR = 0x80000007;
inline constexpr uint32_t EFI_OUT_OF_RESOURCES = 0x80000009;
inline constexpr uint32_t EFI_NOT_FOUND = 0x8000000E;
inline constexpr uint32_t EFI_NO_RESPONSE = 0x80000012;

constexpr bool EFI_ERROR(uint32_t Status) { return (Status & 0x80000000u) != 0; }

// Boot modes.
inline constexpr uint32_t BOOT_ON_S3_RESUME = 0x11;
inline constexpr uint32_t BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr uint32_t BOOT_IN_RECOVERY_MODE = 0x20;

// Memory types of AllocatePages and of memory allocation HOBs.
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesData = 6;

// Flags of PPI and notification descriptors.
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// "PEI SERV", the signature of the PEI services table.
inline constexpr uint64_t PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;

// HOB types.
inline constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr uint16_t EFI_HOB_TYPE_FV = 0x0005;
inline constexpr uint16_t EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr uint16_t EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr uint16_t EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// Resource types and attributes of resource descriptor HOBs.
inline constexpr uint32_t EFI_RESOURCE_SYSTEM_MEMORY = 0;
inline constexpr uint32_t EFI_RESOURCE_MEMORY_MAPPED_IO = 1;
inline constexpr uint32_t EFI_RESOURCE_IO = 2;
inline constexpr uint32_t EFI_RESOURCE_FIRMWARE_DEVICE = 3;
inline constexpr uint32_t EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 4;
inline constexpr uint32_t EFI_RESOURCE_MEMORY_RESERVED = 5;

inline constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x001;
inline constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x002;
inline constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x400;

// Operations of the SMBus PPI's Execute.
inline constexpr uint32_t EfiSmbusReadByte = 4;
inline constexpr uint32_t EfiSmbusReadBlock = 8;
inline constexpr uint32_t EfiSmbusWriteBlock = 9;

}  // namespace published
