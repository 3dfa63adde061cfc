// The check of the firmware image against the SHA-256 digest that the flash holds
// behind the marker "$SH2", and the failure signal.

#include "I2c.h"
#include "ModuleGlobal.h"
#include "PeiSupport.h"
#include "Sha256.h"
#include "hw/Primitives.h"
#include "postmem/PostMemory.h"
#include "regs/Indicator.h"

MODULE_GLOBAL uint8_t FailureSignalReady = 0;

namespace {

// The marker may begin at any byte of this area; the digest follows it at once.
constexpr uint32_t kMarkerSearchStart = 0xFFFE0058;
constexpr uint32_t kMarkerSearchPositions = 0x400;
constexpr uint8_t kMarker[4] = {'$', 'S', 'H', '2'};

// The indicator device on I2C bus 1 shows the failure.
struct INDICATOR_SETTING {
  uint8_t Register;
  uint8_t Value;
};
constexpr INDICATOR_SETTING kIndicatorSetup[] = {{INDICATOR_CONFIG, 0x01}, {INDICATOR_OUTPUT, 0xFF}};
constexpr INDICATOR_SETTING kIndicatorFailure[] = {
    {INDICATOR_PATTERN_20, 0x09},
    {INDICATOR_PATTERN_22, 0x0F},
    {INDICATOR_PATTERN_23, 0x00},
    {INDICATOR_PATTERN_21, 0x00},
};
constexpr uint32_t kSignalResult = 0xF9;

void WriteIndicator(const INDICATOR_SETTING& Setting) {
  I2cWriteByte(INDICATOR_I2C_BUS, INDICATOR_I2C_ADDRESS, Setting.Register, &Setting.Value);
}

}  // namespace

// Expected receives the address of the digest, or the start of the search area when
// no marker is there. Always EFI_SUCCESS.
EFI_STATUS FindDigestMarker(uint64_t* Expected) {
  *Expected = kMarkerSearchStart;
  auto* Area = static_cast<const uint8_t*>(PhysicalAddressToPointer(kMarkerSearchStart));
  for (uint32_t Offset = 0; Offset < kMarkerSearchPositions; Offset++) {
    if (CompareBytes(Area + Offset, kMarker, sizeof(kMarker)) == 0) {
      *Expected = kMarkerSearchStart + Offset + sizeof(kMarker);
      break;
    }
  }
  return EFI_SUCCESS;
}

// The indicator's set-up happens once per boot, the failure pattern at every call.
uint32_t SignalDigestFailure() {
  if (FailureSignalReady == 0) {
    for (const INDICATOR_SETTING& Setting : kIndicatorSetup) {
      WriteIndicator(Setting);
    }
    FailureSignalReady = 1;
  }
  for (const INDICATOR_SETTING& Setting : kIndicatorFailure) {
    WriteIndicator(Setting);
  }
  // The caller resets the board next: the pattern must have reached the indicator.
  I2cWaitForIdle(INDICATOR_I2C_BUS);
  return kSignalResult;
}

// Without memory for the digest or the context the check fails rather than being
// skipped.
bool ImageDigestMatches(const void* Image, uint32_t Size) {
  uint64_t Expected = 0;
  FindDigestMarker(&Expected);
  auto* Digest = static_cast<uint8_t*>(AllocatePoolBuffer(kSha256DigestSize));
  uint32_t ContextSize = Sha256ContextSize();
  if (Digest == nullptr) {
    return false;
  }
  ZeroBytes(Digest, kSha256DigestSize);
  auto* Context = static_cast<SHA256_CONTEXT*>(AllocatePoolBuffer(ContextSize));
  if (Context == nullptr) {
    return false;
  }
  if (Sha256Begin(Context) && Sha256Feed(Context, Image, Size)) {
    Sha256End(Context, Digest);
  }
  const void* ExpectedDigest = PhysicalAddressToPointer(static_cast<uint32_t>(Expected));
  return CompareBytes(Digest, ExpectedDigest, kSha256DigestSize) == 0;
}
