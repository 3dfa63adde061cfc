// The fault sweep: boots a board once per injection point (the Nth allocation fails,
// a service call fails, a device stops answering, a service of another module is
// missing...) and tells for each whether the module did what it is defined to do for
// that fault: the outcome of the boot, and the status of the hook that met the fault.
//
// Every point boots in a child process of its own, so that a crash, a sanitizer report
// or a host-side hang of one point is a row of the table, not the end of the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "pi/PublishedValues.h"
#include "trace/Trace.h"

namespace sim {

enum class InjectionKind { Allocation, Service, I2c, Device, Ppi, Variable };
const char* kindName(InjectionKind kind);
// "allocation", "service", "i2c", "device", "ppi", "variable"; a BoardError for anything else.
InjectionKind kindNamed(const std::string& name);
const std::vector<InjectionKind>& allKinds();

// What the hook that meets a point's fault is defined to return.
struct HookStatus {
  enum class Kind {
    // The status it returns in the board's own boot; where the boot ended inside it
    // there, the boot ends inside it here too. It may not return only where the
    // boot ends inside it in an outcome of the fault's own.
    AsWithoutFault,
    Returns,        // this status
    DoesNotReturn,  // the boot ends inside the hook
  };
  Kind kind = Kind::AsWithoutFault;
  EFI_STATUS status = published::EFI_SUCCESS;
};

// The outcomes a rule allows a point's boot, on a board whose own boot ends in `own`:
// those of the fault, the board's own where the fault leaves what ended it, and a
// handoff where the fault may take the board's own outcome away.
struct AllowedOutcomes {
  std::vector<std::string> ofTheFault;
  bool asTheBoard = true;
  std::vector<std::string> takenAway;  // the board's own outcomes the fault may take away
  std::string takenAwayBecause;        // how it takes them away
  std::vector<std::string> on(const std::string& own) const;
};

// What a rule promises the point's boot does not do from the fault on, until the hook
// that met it returns (or the boot ends inside it).
enum class Promise {
  NoHardwareAccess,    // no register, port, MSR, control register, CPUID, cache or
                       // descriptor-table instruction, bus or SMBus transfer
  NoSmbusDeviceWrite,  // no SMBus transfer that writes to the device
  NoHob,               // no HOB created
  NoPpi,               // no PPI installed or re-installed by the module
};
const char* promiseText(Promise promise);  // "no hardware access", ...
const char* promiseKey(Promise promise);   // "no_hardware_access", ... (the JSON's)
Promise promiseNamed(const std::string& key);

// What the module is defined to do under a point's fault. Every word a row prints of
// it is made from these fields, and the verdict checks each of them.
struct Rule {
  std::string cause;  // what the fault takes from the module, in words
  AllowedOutcomes outcomes;
  HookStatus hookStatus;  // of the hook that meets the fault
  std::vector<Promise> promises;
};

// The rule in words: the cause, the outcomes, the hook's status and the promises, as
// for any board (the docs' rules table groups points by it).
std::string describeRule(const Rule& rule);

struct InjectionPoint {
  InjectionKind kind;
  std::string label;                  // what is injected, in words
  std::vector<std::string> settings;  // the board keys that inject it (peiboard boot --set)
  // The hook that meets the fault: a flow step or "notify <PPI>" for a notification
  // callback. Set where the point knows it (the hook of the failing call); empty where
  // the boot shows it (the first hook whose accesses change).
  std::string hook;
  Rule rule;
};

// What the board's own boot, without a fault, did: the figures the points are made of.
struct Baseline {
  // One call of the module to a service.
  struct Call {
    std::string service;  // AllocatePool, LocatePpi, ...
    std::string request;  // "0x2BC bytes", "0x22F pages of type 4", a PPI's name
    std::string hook;     // the hook that made it
    uint32_t callInHook;  // 1 for the hook's first call of that service
  };
  std::string outcome;
  std::vector<Call> allocations;   // AllocatePool and AllocatePages, in one sequence
  std::vector<Call> serviceCalls;  // the calls of every other service the fault layer fails
  // Each hook's status: the flow's steps and the notification callbacks; empty when it
  // did not return.
  std::map<std::string, std::optional<EFI_STATUS>> hookStatuses;
  std::vector<std::pair<std::string, uint32_t>> i2cDevices;  // "BUS:0xADDRESS" and its bytes
  std::vector<uint32_t> pciFunctions;                        // configuration addresses touched
  std::vector<std::string> variables;                        // the names the store holds
  std::vector<TraceEntry> trace;  // as the trace folded it (Trace::Reader reads it access by access)
};

// A promise the point's boot broke: the first access that breaks it.
struct BrokenPromise {
  Promise promise;
  std::string access;  // the access as the trace prints it
};

struct PointResult {
  InjectionPoint point;
  std::string outcome;  // a boot outcome, or "crash", "bench error", "host timeout"
  std::string detail;
  std::string hook;                      // the hook that met the fault; "(no change)" when nothing changed
  std::optional<EFI_STATUS> hookStatus;  // what that hook returned; empty when it did not
  std::vector<BrokenPromise> broken;
  std::vector<std::string> definedOutcomes;  // the rule's outcomes on this board
  std::string expectedStatus;                // what the hook is defined to return, in words
  bool defined = false;
  std::string reason;  // why the row counts as a defect
};

// "EFI_SUCCESS", "does not return", ...: a status expectation as the reports give it,
// resolved against the baseline where it says "as without the fault".
std::string describeHookStatus(const HookStatus& expected, const Baseline& baseline, const std::string& hook);

struct SweepOptions {
  std::vector<InjectionKind> kinds = allKinds();
  unsigned jobs = 1;
  // Also the I2C points from each byte N of each device, not only from its first byte.
  bool everyI2cByte = true;
  // Also every repetition of a service call with the same arguments in one hook, not
  // only the first three.
  bool everyServiceCall = false;
  uint32_t hostTimeoutSeconds = 120;
  std::function<void(size_t done, size_t total, size_t defects)> progress;
  // The arguments of `peiboard boot` that boot the swept board as it is (the board as
  // the command got it, then its --set keys): a defect row's reproduction adds the
  // point's keys to them.
  std::vector<std::string> bootArguments;
};

struct SweepResult {
  std::string board;
  std::vector<std::string> bootArguments;  // as the options gave them
  Baseline baseline;
  std::vector<PointResult> points;
  size_t defects() const;
};

// A board whose own boot cannot be the measure of its points: it hung, or the bench
// stopped in it. The message says which and why.
class BaselineRefused : public BoardError {
 public:
  using BoardError::BoardError;
};

Baseline runBaseline(const Board& board);
std::vector<InjectionPoint> injectionPoints(const Baseline& baseline, const SweepOptions& options);
// Throws BaselineRefused before any point boots when the board's own boot hung or
// stopped the bench; a power-off, a reset or a halt is a baseline like a handoff.
SweepResult sweep(const Board& board, const SweepOptions& options);

// The shell command that boots a point of a board on its own: `peiboard boot`, the
// board's arguments and the point's keys, each word quoted for a POSIX shell where it
// needs it.
std::string reproduction(const std::vector<std::string>& bootArguments, const InjectionPoint& point);

}  // namespace sim
