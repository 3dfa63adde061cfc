/*
 * Serves the gdb remote protocol for a boot of the image on the emulated processor. The module's
 * debug interface calls stopped() at a stop, which reports it and then answers packets one at a
 * time until one lets the guest go on; the guest does not advance while that loop runs. answer()
 * sends each packet to a handler for registers, memory, breakpoints, the target description or
 * monitor commands. Handlers return the reply text, and what they change is the processor, the
 * guest's RAM and the set of stops. Losing the link or a kill ends the boot by an exception, while
 * a detach lets it run on without a debugger.
 */
#include "debugger/GdbServer.h"

#include <cstring>
#include <deque>
#include <iterator>

#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "debugger/RemoteLink.h"
#include "emu/EmulatedModule.h"
#include "emu/GuestLayout.h"
#include "emu/GuestProcessor.h"
#include "emu/ImageLoader.h"
#include "machine/Machine.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

using namespace emu_layout;

// The i386 core registers in gdb's order, as the processor numbers them; the x87
// registers that follow them in the description are read as zero (the module uses no
// floating point).
constexpr int kGeneralRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
                                     UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
                                     UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
                                     UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS};
// These counts follow the target description: 16 core registers, 8 of the x87 stack and 8 of x87
// control make numbers 0 to 31. registers(), readRegister() and the description must agree on
// them, or gdb takes the wrong bytes for a register.
constexpr size_t kX87Stack = 8;    // st0..st7, 10 bytes each
constexpr size_t kX87Control = 8;  // fctrl .. fop, 4 bytes each
constexpr size_t kX87StackBytes = 10;
// The help text spells this number out, so the two change together.
constexpr uint32_t kTraceLinesByDefault = 10;

// Only eax carries a regnum; the registers after it are numbered on from there in the order they
// are listed. That order therefore has to stay the one of kGeneralRegisters, with the x87
// registers behind it.
const char* const kTargetDescription =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>i386</architecture>"
    "<feature name=\"org.gnu.gdb.i386.core\">"
    "<reg name=\"eax\" bitsize=\"32\" type=\"int32\" regnum=\"0\"/><reg name=\"ecx\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"edx\" bitsize=\"32\" type=\"int32\"/><reg name=\"ebx\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"esp\" bitsize=\"32\" type=\"data_ptr\"/><reg name=\"ebp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"esi\" bitsize=\"32\" type=\"int32\"/><reg name=\"edi\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\"/><reg name=\"eflags\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"cs\" bitsize=\"32\" type=\"int32\"/><reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"ds\" bitsize=\"32\" type=\"int32\"/><reg name=\"es\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"fs\" bitsize=\"32\" type=\"int32\"/><reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>"
    "<reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/><reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>"
    "<reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "<reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>"
    "</feature></target>";

const char* const kMonitorHelp =
    "monitor next      the access the guest makes next, as the trace will show it\n"
    "monitor trace [K] the last K accesses of the trace (10 by default)\n"
    "monitor where     how many accesses the trace holds, the virtual time and EIP\n"
    "monitor help      this list\n";

// A hex number of the protocol; none for anything else (malformed).
std::optional<uint64_t> hexNumber(std::string_view text) {
  // Sixteen digits are what 64 bits hold, so the shift below cannot lose any. An empty text is
  // malformed rather than zero.
  if (text.empty() || text.size() > 16) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

// Bytes written as hex digits; none if malformed.
std::optional<std::string> hexDecoded(std::string_view text) {
  // An empty text passes and decodes to no bytes, which is how a monitor command without text
  // comes to print the help.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::optional<uint64_t> byte = hexNumber(text.substr(i, 2));
    if (!byte) {
      return std::nullopt;
    }
    bytes += static_cast<char>(*byte);
  }
  return bytes;
}

// "ADDR,LENGTH" as the memory and breakpoint packets give them.
std::optional<std::pair<uint32_t, uint32_t>> addressAndLength(std::string_view text) {
  // Both numbers are hexadecimal, so "10000000,40" is 64 bytes from the start of the RAM. Callers
  // get 32-bit values and need no range check of their own before narrowing.
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<uint64_t> address = hexNumber(text.substr(0, comma));
  std::optional<uint64_t> length = hexNumber(text.substr(comma + 1));
  if (!address || !length || *address > UINT32_MAX || *length > UINT32_MAX - *address) {
    return std::nullopt;
  }
  return std::pair{static_cast<uint32_t>(*address), static_cast<uint32_t>(*length)};
}

// Error replies are an E and two digits. This one means the packet could not be parsed, or asked
// for a register that does not exist; kNoMemory means it was well formed but its addresses are
// refused.
const std::string kMalformed = "E01";
const std::string kNoMemory = "E14";

}  // namespace

// The debug interface keeps calling this object until another listener is set, so the server has
// to live as long as the guest can stop. The reference trace may be null; only "monitor next" uses
// it.
GdbServer::GdbServer(RemoteLink& link, Machine& machine, EmulatedModule& module, const Trace* reference)
    : link_(link), machine_(machine), module_(module), reference_(reference) {
  module.debug().listen(this);
}

bool GdbServer::interruptRequested() { return link_.interruptPending(); }

// Always leaves by throwing, and callers rely on that: stopped() dereferences the packet right
// after the call that handles a missing one.
void GdbServer::end(const std::string& why) {
  link_.close();
  throw DebugEnd(why + " (" + module_.processor().location() + ", after access " +
                 thousands(machine_.trace().accessCount()) + ")");
}

void GdbServer::stopped(DebugStopKind why) {
  // The reason and EIP are kept because gdb may ask for the stop again with "?" later, when it may
  // already have written another EIP.
  lastStop_ = why;
  lastStopAddress_ = module_.processor().reg(UC_X86_REG_EIP);
  // The first stop is not announced: gdb has just connected, has resumed nothing, and asks with
  // "?" itself. Later stops answer the packet that resumed the guest, so they are sent unasked.
  if (greeted_) {
    if (why == DebugStopKind::Access) {
      // The stop comes before the access enters the trace, so its number is one more than the
      // count: with 41 accesses recorded, the guest is stopped before access 42. The text goes out
      // as console output, ahead of the stop reply that ends gdb's wait.
      std::string text = "stopped before access " + thousands(machine_.trace().accessCount() + 1) + "\n";
      link_.send("O" + hexBytes(text.data(), text.size()));
    }
    link_.send(stopReply());
  }
  greeted_ = true;
  for (bool resume = false; !resume;) {
    std::optional<std::string> packet = link_.receive();
    if (!packet) {
      end("the debugger disconnected; the boot ends here");
    }
    std::string reply = answer(*packet, resume);
    // A packet that resumes the guest gets no reply now; the next stop, or the end of the boot, is
    // its reply. After a detach the link is closed already, so nothing may be sent either.
    if (!resume) {
      link_.send(reply);
    }
    // The OK to QStartNoAckMode is still exchanged with acknowledgements, so the switch waits
    // until that reply has been sent.
    if (acknowledgementsEnd_) {
      link_.stopAcknowledging();
      acknowledgementsEnd_ = false;
    }
  }
}

void GdbServer::bootEnded() {
  // Tells gdb that the process exited with status 0, whatever the outcome of the boot was.
  link_.send("W00");
  link_.close();
}

std::string GdbServer::stopReply() const {
  // The number after T is a signal: 2 is SIGINT, for a stop the user asked for, and 5 is SIGTRAP,
  // for the other stops.
  if (lastStop_ == DebugStopKind::Interrupt) {
    return "T02thread:1;";
  }
  if (lastStop_ == DebugStopKind::Watch) {
    const WatchHit& hit = module_.debug().lastWatch();
    const char* reason = hit.kind == WatchKind::Write ? "watch" : hit.kind == WatchKind::Read ? "rwatch" : "awatch";
    return std::string("T05thread:1;") + reason + ":" + hexDigits(hit.address, 0, HexCase::Lower) + ";";
  }
  // The map tells which kind gdb set at this address. A breakpoint removed since the stop is no
  // longer found, and the reply falls back to the plain trap that a step or an access stop gets.
  auto breakpoint = breakpoints_.find(lastStopAddress_);
  if (lastStop_ == DebugStopKind::Breakpoint && breakpoint != breakpoints_.end()) {
    return breakpoint->second ? "T05thread:1;hwbreak:;" : "T05thread:1;swbreak:;";
  }
  return "T05thread:1;";
}

std::string GdbServer::answer(const std::string& packet, bool& resume) {
  // The order of the tests matters where a short prefix could take a longer packet, so whole names
  // and long prefixes come before single letters. Case matters too: "p" reads a register and "P"
  // writes one.
  std::string_view p = packet;
  if (p == "?") {
    return stopReply();
  }
  if (p.starts_with("qSupported")) {
    // PacketSize is hexadecimal: 4000 allows packets of 16384 characters. The features named here
    // are the ones the handlers below and stopReply() implement, so one added or dropped there has
    // to be changed here as well.
    return "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+";
  }
  if (p == "QStartNoAckMode") {
    acknowledgementsEnd_ = true;
    return "OK";
  }
  if (p.starts_with("qXfer:features:read:")) {
    return targetDescription(packet);
  }
  if (p == "qOffsets") {
    return offsets();
  }
  if (p == "qAttached") {
    return "1";
  }
  if (p == "qC") {
    return "QC1";
  }
  if (p == "qfThreadInfo") {
    return "m1";
  }
  if (p == "qsThreadInfo") {
    return "l";
  }
  // The guest is one thread, number 1, so choosing a thread or asking whether it is alive has just
  // one answer.
  if (p.starts_with("H") || p.starts_with("T")) {
    return "OK";
  }
  if (p.starts_with("qRcmd,")) {
    return monitor(packet.substr(6));
  }
  if (p == "g") {
    return registers();
  }
  if (p.starts_with("G")) {
    return writeRegisters(packet.substr(1));
  }
  if (p.starts_with("p")) {
    return readRegister(packet.substr(1));
  }
  if (p.starts_with("P")) {
    return writeRegister(packet.substr(1));
  }
  if (p.starts_with("m")) {
    return readMemory(packet.substr(1));
  }
  if (p.starts_with("M")) {
    return writeMemory(packet.substr(1), false);
  }
  if (p.starts_with("X")) {
    return writeMemory(packet.substr(1), true);
  }
  if (p.starts_with("Z") || p.starts_with("z")) {
    return breakpoint(packet, p[0] == 'Z');
  }
  if (p == "vCont?") {
    return "vCont;c;C;s;S";
  }
  // A signal given with C or S is dropped, as the guest has nothing to deliver it to. Only the
  // first action of a vCont counts: "vCont;s:1;c" is a step. A "c" or "s" with an address matches
  // neither test and is answered as unsupported.
  if (p == "c" || p.starts_with("C") || p.starts_with("vCont;c") || p.starts_with("vCont;C")) {
    resume = true;
    return "";
  }
  if (p == "s" || p.starts_with("S") || p.starts_with("vCont;s") || p.starts_with("vCont;S")) {
    // The step is only requested here; the guest executes it once stopped() has returned.
    module_.debug().step();
    resume = true;
    return "";
  }
  if (p == "D" || p.starts_with("D;")) {
    // The OK has to go out before the link closes. Removing the listener then keeps later stops
    // from reaching a server without a debugger.
    link_.send("OK");
    link_.close();
    module_.debug().listen(nullptr);
    resume = true;
    return "";
  }
  if (p == "k" || p == "vKill;1") {
    end("the debugger killed the boot");
  }
  return "";  // not supported
}

std::string GdbServer::registers() {
  std::string text;
  for (int id : kGeneralRegisters) {
    // The value is sent in memory order, least significant byte first, as gdb expects for i386:
    // 0x10010000 becomes "00000110".
    uint32_t value = module_.processor().reg(id);
    text += hexBytes(&value, 4);
  }
  // Two digits a byte: (8 * 10 + 8 * 4) * 2 = 224 zeros after the 128 digits of the core
  // registers.
  text += std::string((kX87Stack * kX87StackBytes + kX87Control * 4) * 2, '0');
  return text;
}

std::string GdbServer::writeRegisters(const std::string& hex) {
  std::optional<std::string> bytes = hexDecoded(hex);
  // The length is checked before any register is set, so a short packet changes nothing. Bytes
  // beyond the first 64 belong to the x87 registers and are ignored.
  if (!bytes || bytes->size() < std::size(kGeneralRegisters) * 4) {
    return kMalformed;
  }
  for (size_t i = 0; i < std::size(kGeneralRegisters); i++) {
    uint32_t value = 0;
    std::memcpy(&value, bytes->data() + 4 * i, 4);
    module_.processor().setReg(kGeneralRegisters[i], value);
  }
  return "OK";
}

std::string GdbServer::readRegister(const std::string& number) {
  std::optional<uint64_t> n = hexNumber(number);
  if (!n) {
    return kMalformed;
  }
  // The number is hexadecimal: "p8" is EIP and "p10" is register 16, the first of the x87 stack.
  if (*n < std::size(kGeneralRegisters)) {
    uint32_t value = module_.processor().reg(kGeneralRegisters[*n]);
    return hexBytes(&value, 4);
  }
  if (*n < std::size(kGeneralRegisters) + kX87Stack) {
    return std::string(kX87StackBytes * 2, '0');
  }
  if (*n < std::size(kGeneralRegisters) + kX87Stack + kX87Control) {
    return "00000000";
  }
  return kMalformed;
}

std::string GdbServer::writeRegister(const std::string& assignment) {
  size_t equals = assignment.find('=');
  std::optional<uint64_t> n = equals == std::string::npos ? std::nullopt : hexNumber(assignment.substr(0, equals));
  std::optional<std::string> bytes =
      equals == std::string::npos ? std::nullopt : hexDecoded(std::string_view(assignment).substr(equals + 1));
  if (!n || !bytes) {
    return kMalformed;
  }
  if (*n >= std::size(kGeneralRegisters)) {
    return "OK";  // the x87 registers stay zero
  }
  // Checked after the x87 case, whose stack registers come with 10 bytes rather than 4.
  if (bytes->size() != 4) {
    return kMalformed;
  }
  uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  module_.processor().setReg(kGeneralRegisters[*n], value);
  return "OK";
}

// Only memory whose reading has no effect: the RAM, the flash window and the guest-only
// pages. A read of a register would be an access of the trace.
bool GdbServer::readable(uint32_t address, uint32_t size) const {
  // Computed in 64 bits because the flash window ends at 0x100000000, which would wrap to 0 in 32.
  // A range has to lie within one of the areas as a whole; there are no partial reads.
  auto within = [&](uint64_t base, uint64_t length) {
    return address >= base && uint64_t{address} + size <= base + length;
  };
  return within(PhysicalMemory::kRamBase, PhysicalMemory::kRamSize) ||
         within(PhysicalMemory::kFlashBase, PhysicalMemory::kFlashSize) ||
         within(kShadowBase, kTrapBase + kTrapSize - kShadowBase);
}

// The RAM, but not the image's code, headers or read-only data: the code the bench
// scanned stays as it was.
bool GdbServer::writable(uint32_t address, uint32_t size) const {
  uint64_t end = uint64_t{address} + size;
  if (address < PhysicalMemory::kRamBase || end > uint64_t{PhysicalMemory::kRamBase} + PhysicalMemory::kRamSize) {
    return false;
  }
  const LoadedImage& image = module_.loaded();
  // A range that touches the image at all goes on to the section test, where a single writable
  // section has to hold it completely. One that begins in front of the image and runs into it is
  // therefore refused.
  if (end <= image.base || address >= image.base + image.size) {
    return true;
  }
  for (const LoadedSection& section : image.sections) {
    if (section.writable && address >= section.address && end <= uint64_t{section.address} + section.size) {
      return true;
    }
  }
  return false;
}

std::string GdbServer::readMemory(const std::string& request) {
  auto range = addressAndLength(request);
  if (!range) {
    return kMalformed;
  }
  auto [address, length] = *range;
  if (!readable(address, length)) {
    return kNoMemory;
  }
  std::string bytes(length, '\0');
  // Reads the emulator's memory directly instead of through the machine's bus, so looking at
  // memory adds nothing to the trace and spends no virtual time.
  if (uc_mem_read(module_.processor().unicorn(), address, bytes.data(), length) != UC_ERR_OK) {
    return kNoMemory;
  }
  return hexBytes(bytes.data(), bytes.size());
}

std::string GdbServer::writeMemory(const std::string& request, bool binary) {
  // The first colon ends the header; binary data may contain further ones.
  size_t colon = request.find(':');
  auto range = colon == std::string::npos ? std::nullopt : addressAndLength(std::string_view(request).substr(0, colon));
  if (!range) {
    return kMalformed;
  }
  std::string_view data = std::string_view(request).substr(colon + 1);
  std::optional<std::string> bytes;
  if (binary) {
    // The '#' that ends a packet cannot appear as itself in binary data: it arrives as '}' and
    // 0x03, and 0x03 XOR 0x20 is 0x23, '#'.
    bytes.emplace();
    for (size_t i = 0; i < data.size(); i++) {
      // '}' escapes the byte after it, XORed with 0x20.
      *bytes += data[i] == '}' && i + 1 < data.size() ? static_cast<char>(data[++i] ^ 0x20) : data[i];
    }
  } else {
    bytes = hexDecoded(data);
  }
  // Compares the decoded size, after escapes and digit pairs are resolved, with the length the
  // header announced. A mismatch is rejected before anything is written.
  if (!bytes || bytes->size() != range->second) {
    return kMalformed;
  }
  if (!writable(range->first, range->second)) {
    return kNoMemory;
  }
  module_.processor().write(range->first, bytes->data(), bytes->size());
  return "OK";
}

std::string GdbServer::breakpoint(const std::string& request, bool set) {
  // "Z0,ADDR,KIND": 0 a software breakpoint, 1 a hardware one.
  if (request.size() < 3 || request[2] != ',') {
    return kMalformed;
  }
  char type = request[1];
  auto range = addressAndLength(std::string_view(request).substr(3));
  // An unknown type gets the empty reply, which tells gdb that this kind is not supported; an
  // error would say that a supported one failed.
  if (!range || type < '0' || type > '4') {
    return type >= '0' && type <= '4' ? kMalformed : "";
  }
  uint32_t address = range->first;
  if (type >= '2') {
    // "Z2": a write watchpoint, "Z3" a read one, "Z4" both, on the RAM only (a
    // register of a device has its own stop: --stop-on).
    if (range->second == 0 || !writable(address, range->second)) {
      return kNoMemory;
    }
    WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
    if (set) {
      module_.debug().setWatchpoint(kind, address, range->second);
    } else {
      module_.debug().clearWatchpoint(kind, address, range->second);
    }
    return "OK";
  }
  if (set) {
    // Both kinds are set the same way in the emulator and leave the guest's memory alone, so
    // neither needs a writable address. The flag only decides whether stopReply() says hwbreak or
    // swbreak.
    breakpoints_[address] = type == '1';
    module_.debug().setBreakpoint(address);
  } else {
    breakpoints_.erase(address);
    module_.debug().clearBreakpoint(address);
  }
  return "OK";
}

std::string GdbServer::targetDescription(const std::string& request) {
  // qXfer:features:read:ANNEX:OFFSET,LENGTH
  constexpr std::string_view kAnnex = "qXfer:features:read:target.xml:";
  if (!std::string_view(request).starts_with(kAnnex)) {
    return "E00";
  }
  auto range = addressAndLength(std::string_view(request).substr(kAnnex.size()));
  if (!range) {
    return kMalformed;
  }
  std::string_view description = kTargetDescription;
  // An offset at the end is how gdb may ask for what is left, and "l" alone says nothing is. The
  // test also keeps substr() from throwing on an offset past the end.
  if (range->first >= description.size()) {
    return "l";
  }
  std::string_view part = description.substr(range->first, range->second);
  // "m" tells gdb to ask again from the next offset, "l" that this was the last part. substr()
  // cuts a length that reaches past the end, so the final part may be shorter than requested.
  return (range->first + part.size() >= description.size() ? "l" : "m") + std::string(part);
}

std::string GdbServer::offsets() const {
  const LoadedImage& image = module_.loaded();
  // The image is moved as one piece, so its sections share a single distance between where it was
  // linked and where it was loaded. With it gdb shifts the symbols.
  std::string delta = hexDigits(image.base - image.preferredBase, 0, HexCase::Lower);
  return "Text=" + delta + ";Data=" + delta + ";Bss=" + delta;
}

std::string GdbServer::monitor(const std::string& hexCommand) {
  std::optional<std::string> command = hexDecoded(hexCommand);
  if (!command) {
    return kMalformed;
  }
  std::string text = monitorText(*command);
  // The text reaches the user as console output, in hex so that its newlines and other characters
  // fit in a packet; the OK returned afterwards completes the command.
  link_.send("O" + hexBytes(text.data(), text.size()));
  return "OK";
}

std::string GdbServer::monitorText(const std::string& command) {
  const Trace& trace = machine_.trace();
  if (command == "help" || command.empty()) {
    return kMonitorHelp;
  }
  if (command == "where") {
    return "after access " + thousands(trace.accessCount()) + ", at " + microseconds(machine_.context().clock().now()) +
           " of virtual time, " + module_.processor().location() + "\n";
  }
  if (command == "next") {
    if (reference_ == nullptr) {
      return "no first boot to show the next access from\n";
    }
    // The access has not happened in this boot yet, so it is looked up by number in the trace of
    // the earlier one. That holds as long as both boots run alike; registers or memory changed
    // from gdb do not show in the reference.
    uint64_t next = trace.accessCount() + 1;
    Trace::Reader reader(reference_->entries());
    uint64_t number = 0;
    while (const TraceEntry* entry = reader.next()) {
      if (++number == next) {
        return "access " + thousands(next) + ": " + formatEntry(*entry) + "\n";
      }
    }
    return "the boot makes no access after access " + thousands(trace.accessCount()) + "\n";
  }
  if (command == "trace" || command.starts_with("trace ")) {
    uint64_t wanted = kTraceLinesByDefault;
    // "trace" and "trace " keep the default; a number starts at the seventh character.
    if (command.size() > 6) {
      char* end = nullptr;
      wanted = std::strtoull(command.c_str() + 6, &end, 10);
      if (*end != '\0' || wanted == 0) {
        return "monitor trace K: K is a number of accesses from 1\n";
      }
    }
    std::deque<std::pair<uint64_t, TraceEntry>> last;
    Trace::Reader reader(trace.entries());
    uint64_t number = 0;
    while (const TraceEntry* entry = reader.next()) {
      last.emplace_back(++number, *entry);
      // A sliding window over the whole trace: the oldest entry goes as soon as there is one too
      // many. With 12 accesses and the default of 10, accesses 3 to 12 remain, under the numbers
      // they have in the trace.
      if (last.size() > wanted) {
        last.pop_front();
      }
    }
    std::string text;
    for (const auto& [n, entry] : last) {
      text += "access " + thousands(n) + ": " + formatEntry(entry) + "\n";
    }
    return text;
  }
  return "unknown monitor command \"" + command + "\"\n" + kMonitorHelp;
}

}  // namespace sim
