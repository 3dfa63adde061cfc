// PI types the module uses, in their IA-32 binary layout: status values, GUIDs,
// PPI and notification descriptors, the PEI services table and the HOBs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every call across a module boundary uses the IA-32 convention of the PI world:
// arguments on the stack from last to first, removed by the caller, result in EAX.
#define EFIAPI __attribute__((cdecl))

// Fixed at 32 bits to match the IA-32 layout whatever the compiler's own word size. Physical
// addresses are 64 bits even here, so memory above 4 GiB can be described.
typedef uint32_t UINTN;
typedef uint32_t EFI_STATUS;
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef uint32_t EFI_BOOT_MODE;
typedef uint8_t BOOLEAN;
typedef char16_t CHAR16;
typedef void* EFI_PEI_FILE_HANDLE;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003;
constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000E;
constexpr EFI_STATUS EFI_NO_RESPONSE = 0x80000012;

// Bit 31 marks an error, so a nonzero status without it, a warning, does not count as one.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & 0x80000000u) != 0; }

// Boot modes are plain numbers, not flags: 0x11 and 0x12 share bit 4, so compare them with ==.
constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

struct EFI_GUID {
  // The first three fields are integers, stored low byte first, while Data4 is a byte string kept
  // in its written order.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Memory types of AllocatePages.
constexpr uint32_t EfiBootServicesData = 4;
// Unlike boot services data, this type stays reserved after the operating system takes over.
constexpr uint32_t EfiRuntimeServicesData = 6;

//
// PPI and notification descriptors.
//
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
// ORed into the Flags of a list's last descriptor, as in 0x80000010 for a final PPI entry. Without
// it the service would read on past the end of the list.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// The PEI Foundation keeps the address of an installed descriptor, so the descriptor, its GUID and
// the interface must outlive the function that installs them.
struct EFI_PEI_PPI_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);

struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);

// Has the same 12-byte shape as a PPI descriptor, with a callback in the third slot; Flags tells
// the two kinds apart.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);

//
// The PEI services table. Only the services up to SetMem are called by the module;
// the later slots exist so that the table has its full size.
//
struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The slot order is a binary contract with the PEI Foundation. After the 24-byte header come 28
// pointers of 4 bytes, 0x18 + 0x70 = 0x88, so a slot added or removed in the middle would send
// later calls to the wrong service.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                   const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  EFI_STATUS(EFIAPI* LocatePpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI* GetHobList)(const EFI_PEI_SERVICES** PeiServices, void** HobList);
  // Length counts the header as well as the data. HOB lengths are multiples of 8, so a GUID HOB
  // for 241 bytes of data needs 24 + 241 = 265 and becomes 272; a reader may therefore find more
  // room than the data fill.
  EFI_STATUS(EFIAPI* CreateHob)(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length, void** Hob);
  void* FfsFindNextVolume;
  void* FfsFindNextFile;
  void* FfsFindSectionData;
  EFI_STATUS(EFIAPI* InstallPeiMemory)(const EFI_PEI_SERVICES** PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                       uint64_t MemoryLength);
  // Pages counts units of 4 KiB. Memory must point to a 64-bit variable, even though pointers have
  // 32 bits.
  EFI_STATUS(EFIAPI* AllocatePages)(const EFI_PEI_SERVICES** PeiServices, uint32_t MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  // Pool is carved out of the HOB list: there is no service to free it, and the 16-bit HOB length
  // keeps a request below 64 KiB.
  EFI_STATUS(EFIAPI* AllocatePool)(const EFI_PEI_SERVICES** PeiServices, UINTN Size, void** Buffer);
  void(EFIAPI* CopyMem)(void* Destination, const void* Source, UINTN Length);
  // Size comes before Value, the reverse of C's memset; swapped arguments can still compile.
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, uint8_t Value);
  void* ReportStatusCode;
  void* ResetSystem;
  void* CpuIo;
  void* PciCfg;
  void* FfsFindFileByName;
  void* FfsGetFileInfo;
  void* FfsGetVolumeInfo;
  void* RegisterForShadow;
  void* FindSectionData3;
  void* FfsGetFileInfo2;
  void* ResetSystem2;
  void* FreePages;
};
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x48);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 0x50);
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 0x54);
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);

//
// HOBs.
//
constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr uint16_t EFI_HOB_TYPE_FV = 0x0005;
constexpr uint16_t EFI_HOB_TYPE_CPU = 0x0006;
// Marks a HOB that was given up in place; a walk steps over it by its length.
constexpr uint16_t EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength includes this header, so adding it to a HOB's address gives the next one, until the
// end-of-list type is met.
struct EFI_HOB_GENERIC_HEADER {
  uint16_t HobType;
  uint16_t HobLength;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  uint32_t Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);

// The data start at byte 24, and HobLength - 24 bounds their size, alignment padding included.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // The data follow the header directly.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  uint64_t MemoryLength;
  uint32_t MemoryType;
  // Explicit padding: IA-32 may align 64-bit members to 4 bytes, and the structure would then end
  // at 44 instead of 48.
  uint8_t Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, MemoryBaseAddress) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, MemoryType) == 40);

constexpr uint32_t EFI_RESOURCE_SYSTEM_MEMORY = 0;
constexpr uint32_t EFI_RESOURCE_MEMORY_MAPPED_IO = 1;
constexpr uint32_t EFI_RESOURCE_FIRMWARE_DEVICE = 3;

// Attributes are bits to combine, 0x403 for all three, whereas the resource types above are plain
// numbers.
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x001;
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x002;
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x400;

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  uint32_t ResourceType;
  uint32_t ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  uint64_t ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  uint64_t Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // Both sizes are address widths in bits, not byte counts: 36 stands for 64 GiB of memory space.
  uint8_t SizeOfMemorySpace;
  uint8_t SizeOfIoSpace;
  uint8_t Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);

struct EFI_HOB_MEMORY_POOL {
  // The allocated bytes follow this header directly.
  EFI_HOB_GENERIC_HEADER Header;
};
