// The notification callbacks the hooks register: the SMBus device set-up once the
// SMBus service exists, the tidy-up at the end of PEI, and the instance GUID stored in
// the PCD database.
#pragma once

#include "pi/Ppis.h"

extern const EFI_PEI_NOTIFY_DESCRIPTOR gSmbusReadyNotify;
extern const EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotify;
extern const EFI_PEI_NOTIFY_DESCRIPTOR gInstanceGuidNotify;

EFI_STATUS EFIAPI OnSmbusReady(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, void* Ppi);
EFI_STATUS UpdateSmbusDeviceBlock(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_SMBUS_PPI* Smbus, uint32_t Count,
                                  const uint8_t* Bytes);
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, void* Ppi);
void RetireFlashFvHobs(const EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI StoreInstanceGuidCallback(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor,
                                            void* Ppi);

// The 64-byte buffer that receives the GDT at the end of PEI.
constexpr uint32_t kRelocatedGdtSize = 64;
extern uint8_t RelocatedGdt[kRelocatedGdtSize];
