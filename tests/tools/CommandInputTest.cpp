// Bad input to the peiboard command: one line "peiboard: ..." on stderr and exit status
// 2, never an abort; nothing given is silently ignored.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/HostileImage.h"

namespace {

using bench_test::CommandRun;
using bench_test::runCommand;

constexpr int kBadInput = 2;

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("peiboard-input-" + std::to_string(getpid()) + "-" + name);
}

std::string writeText(const std::string& name, const std::string& content) {
  std::filesystem::path path = scratch(name);
  std::ofstream(path) << content;
  return path.string();
}

// What a rejected command must look like: exit status 2, and one line on stderr that
// starts with the program's name and holds the expected text.
void expectRefused(const std::string& arguments, const std::string& message) {
  SCOPED_TRACE("peiboard " + arguments);
  CommandRun run = runCommand(arguments);
  EXPECT_EQ(run.status, kBadInput) << run.errors;
  EXPECT_TRUE(run.errors.starts_with("peiboard: ")) << run.errors;
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
  EXPECT_NE(run.errors.find(message), std::string::npos) << "expected '" << message << "' in " << run.errors;
}

// A directory, a device, a FIFO or an unreadable file, given as a board, an image, a
// flash file or a trace, is refused by name with the reason.
TEST(CommandInput, FilesThatAreNoRegularReadableFileAreRefused) {
  std::filesystem::path folder = scratch("folder");
  std::filesystem::create_directories(folder);
  std::filesystem::path fifo = scratch("fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string unreadable = writeText("unreadable.toml", "board.name = \"x\"\n");
  chmod(unreadable.c_str(), 0);
  struct Input {
    std::string path;
    std::string reason;
  };
  std::vector<Input> inputs = {
      {folder.string(), "is a directory, not a file"},
      {"/dev/zero", "is a device, not a file"},
      {fifo.string(), "is a FIFO, not a file"},
      {"/nonexistent-peiboard-input", "No such file or directory"},
  };
  // Root reads whatever the mode says.
  if (geteuid() != 0) {
    inputs.push_back({unreadable, "Permission denied"});
  }
  for (const Input& input : inputs) {
    std::string refused = input.path + ": " + input.reason;
    expectRefused("boot --image " + input.path, "--image " + refused);
    expectRefused("differential --image " + input.path, "--image " + refused);
    expectRefused("boot " + input.path, refused);
    expectRefused("sweep " + input.path, refused);
    expectRefused("image " + input.path, refused);
    expectRefused("trace " + input.path, refused);
    std::string board = writeText("flash.toml", "[flash]\nfile = \"" + input.path + "\"\n");
    expectRefused("boot " + board, board + ":2: key 'flash.file': " + refused);
  }
  std::filesystem::remove_all(folder);
  std::filesystem::remove(fifo);
}

// An image is read only up to a size no image comes near (64 MiB), and its link map, when
// a file is there, only as a regular file too.
TEST(CommandInput, ImageFilesTooLargeOrWithAnUnreadableMapAreRefused) {
  std::string large = scratch("large.efi").string();
  std::ofstream(large).close();
  std::filesystem::resize_file(large, (64u << 20) + 1);  // sparse: no disk is written
  expectRefused("boot --image " + large, "--image " + large + ": 67108865 bytes, more than the 67108864");
  expectRefused("differential --image " + large, "--image " + large + ": 67108865 bytes, more than the 67108864");
  std::filesystem::remove(large);
  if (!std::filesystem::exists(bench_test::shippedImagePath())) {
    GTEST_SKIP() << "the peim build has not run";
  }
  std::string image = bench_test::writeImage("map-folder", bench_test::shippedImageBytes(), false);
  std::string map = image.substr(0, image.size() - 4) + ".map";
  std::filesystem::create_directory(map);
  expectRefused("boot --image " + image, "--image " + image + ": the link map " + map + ": is a directory, not a file");
  std::filesystem::remove(map);
  std::ofstream(map) << "not a map\n";
  expectRefused("differential --image " + image, "--image " + image + ": " + map + " is not a link map with symbols");
}

// An image the bench cannot run as its headers say is refused alike by boot --image and
// by differential --image before any board runs: exit status 2, naming --image FILE and
// what is wrong.
TEST(CommandInput, ImagesTheLoaderCannotRunAreRefused) {
  if (!std::filesystem::exists(bench_test::shippedImagePath())) {
    GTEST_SKIP() << "the peim build has not run";
  }
  const std::vector<uint8_t> shipped = bench_test::shippedImageBytes();
  // The shipped image: .text at RVA 0x1000, .rdata, .data and .reloc after it, linked
  // at 0x10000000; the bench loads it at 0x17C00000, its stack region (with the guard
  // page) begins at 0x17CFF000.
  const uint32_t rdata = bench_test::sectionAddress(shipped, 1);
  const uint32_t data = bench_test::sectionAddress(shipped, 2);
  auto rva = [](uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "RVA 0x%08X", value);
    return std::string(text);
  };
  const std::string noRelocations =
      "the image is linked at 0x10000000 and has no base relocations, so it cannot run at 0x17C00000";
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    std::string message;
  };
  const Case cases[] = {
      {"not-an-image", [](std::vector<uint8_t>& b) { b.assign(0x100, 'x'); }, "PE32 image at 0x0: no MZ signature"},
      {"machine-x64", [](std::vector<uint8_t>& b) { bench_test::setMachine(b, 0x8664); },
       "the image is for machine 0x00008664, not IA-32 (0x14C)"},
      {"subsystem-2", [](std::vector<uint8_t>& b) { bench_test::setSubsystem(b, 2); },
       "the image's subsystem is 2, not an EFI boot-service driver (11)"},
      {"subsystem-10", [](std::vector<uint8_t>& b) { bench_test::setSubsystem(b, 10); },
       "the image's subsystem is 10, not an EFI boot-service driver (11)"},
      {"entry-in-headers", [](std::vector<uint8_t>& b) { bench_test::setEntryPoint(b, 0x100); },
       "the entry point (RVA 0x00000100) lies in the headers, which are not executable"},
      {"entry-in-rdata", [&](std::vector<uint8_t>& b) { bench_test::setEntryPoint(b, rdata); },
       "the entry point (" + rva(rdata) + ") lies in .rdata, which is not executable"},
      {"entry-in-data", [&](std::vector<uint8_t>& b) { bench_test::setEntryPoint(b, data + 0x10); },
       "the entry point (" + rva(data + 0x10) + ") lies in .data, which is not executable"},
      {"entry-outside", [](std::vector<uint8_t>& b) { bench_test::setEntryPoint(b, 0x20000); },
       "the entry point (RVA 0x00020000) lies outside the image"},
      {"relocations-removed", bench_test::removeRelocations, noRelocations},
      {"relocations-empty", bench_test::emptyRelocations, noRelocations},
      {"sections-overlap", [&](std::vector<uint8_t>& b) { bench_test::setSectionAddress(b, 1, rdata - 0x1000); },
       "sections .text (RVA 0x00001000.." + rva(rdata).substr(4) + ") and .rdata (" + rva(rdata - 0x1000) + ".."},
      {"section-over-headers", [](std::vector<uint8_t>& b) { bench_test::setSectionAddress(b, 0, 0); },
       "section .text at RVA 0x00000000 overlaps the headers (RVA 0x00000000..0x00001000)"},
      {"size-reaches-stack", [](std::vector<uint8_t>& b) { bench_test::setSizeOfImage(b, 0xFF001); },
       "the image size 0x000FF001 at 0x17C00000 reaches the emulator's stack region at 0x17CFF000 (0x000FF000 "
       "bytes are free there)"},
      {"size-of-the-ram", [](std::vector<uint8_t>& b) { bench_test::setSizeOfImage(b, 0x08000000); },
       "the image size 0x08000000 at 0x17C00000 reaches the emulator's stack region"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = shipped;
    c.patch(bytes);
    std::string image = bench_test::writeImage(c.name, bytes);
    std::string message = "--image " + image + ": " + c.message;
    expectRefused("boot --image " + image, message);
    expectRefused("differential --image " + image + " " + PEIBOARD_BOARDS_DIR + "/default.toml", message);
  }
}

// Without a link map the image runs all the same, its trace and report those of the run
// with the map; the command says once that the names are missing. The differential,
// which compares module pointers by name, and a board whose PMIC_OPS_HOB only names
// tell apart, refuse it.
TEST(CommandInput, AnImageWithoutItsLinkMapRunsWithOffsetsForNames) {
  if (!std::filesystem::exists(bench_test::shippedImagePath())) {
    GTEST_SKIP() << "the peim build has not run";
  }
  std::string image = bench_test::writeImage("no-map", bench_test::shippedImageBytes(), false);
  std::string map = image.substr(0, image.size() - 4) + ".map";
  CommandRun withMap = runCommand("boot --image " + bench_test::shippedImagePath() + " --trace -");
  CommandRun without = runCommand("boot --image " + image + " --trace -");
  ASSERT_EQ(withMap.status, 0) << withMap.errors;
  EXPECT_EQ(without.status, 0) << without.errors;
  EXPECT_GT(without.output.size(), 100000u);
  EXPECT_EQ(without.output, withMap.output);
  EXPECT_EQ(without.errors, "peiboard: --image " + image + ": no link map at " + map +
                                ", so the module's names are unknown: its code and data print as offsets into the "
                                "image (image+0x...)\n");
  auto report = [](const std::string& text) { return std::regex_replace(text, std::regex("Host time: .*\n"), ""); };
  EXPECT_EQ(report(runCommand("boot --image " + image).output),
            report(runCommand("boot --image " + bench_test::shippedImagePath()).output));
  expectRefused("differential --image " + image,
                "--image " + image + ": no link map at " + map +
                    ": the differential compares the module's pointers in both builds by name");
  expectRefused("boot pmic-ops-hob --image " + image, "--image " + image +
                                                          ": the board's PMIC_OPS_HOB holds functions "
                                                          "of the bench, and only the link map tells");
}

// A setting the board's hardware cannot take is refused before the boot, naming the
// line of the file or --set that made it.
TEST(CommandInput, SettingsThatDoNotFitTheBoardAreRefusedWithTheirOrigin) {
  struct Case {
    std::string arguments;
    std::string message;
  };
  std::string pmicFile = writeText("pmic.toml", "[pmic]\ntype = 5\nregisters.0x99 = 1\n");
  // The keys of a table are applied in name order: memceil after absent, whatever the lines.
  std::string absentFile = writeText("absent.toml", "[variables]\nmemceil = 5\nabsent = [\"Setup\"]\n");
  std::string backFile = writeText("back.toml", "[variables]\nabsent = [\"MemCeil.\"]\nmemceil = 5\n");
  const Case cases[] = {
      {"boot " + pmicFile, pmicFile + ":3: key 'pmic.registers.0x99': PMIC5 has no register 0x99"},
      {"boot --set pmic.type=6 --set pmic.registers.153=1",
       "--set: key 'pmic.registers.153': PMIC6 has no register 0x99"},
      {"boot --set faults.i2c_stop_acknowledging=[\\\"4:0x11\\\"]",
       "--set: key 'faults.i2c_stop_acknowledging': no device at 4:0x11 (bus 4 has 0x34)"},
      {"boot --set pmic.type=5 --set pmic.revision=1",
       "--set: key 'pmic.revision': a type-5 PMIC has no revision register"},
      {"boot --set pmic.type=6 --set pmic.revision=1",
       "--set: key 'pmic.revision': a type-6 PMIC has no revision register"},
      {"boot --set pmic.type=none --set pmic.identity=0x2B", "--set: key 'pmic.identity': the board has no PMIC"},
      {"boot --set faults.pci_all_ones=[\\\"0:5.0\\\"]",
       "--set: key 'faults.pci_all_ones': the board has no PCI function 0:5.0"},
      {"boot --set variables.absent=[\\\"Setp\\\"]",
       "--set: key 'variables.absent': no variable is named 'Setp' (did you mean 'Setup'?)"},
      {"boot --set variables.absent=[\\\"MemCeil.\\\"]",
       "--set: key 'variables.absent': the board's store holds no \"MemCeil.\" to take out (it holds no variable)"},
      {"boot " + absentFile,
       absentFile + ":3: key 'variables.absent': the board's store holds no \"Setup\" to take out (it holds "
                    "\"MemCeil.\")"},
      {"boot " + backFile,
       backFile +
           ":2: key 'variables.absent': \"MemCeil.\" cannot be absent: another key of the board gives it a value"},
      {"boot --set cpu.tsc_hz=0", "--set: key 'cpu.tsc_hz': a time-stamp counter of 0 Hz: it runs at 1 MHz at least"},
      {"boot --set acpi.pm_timer_read_ns=599",
       "--set: key 'acpi.pm_timer_read_ns': a read of 599 ns: a port read takes 600 ns at least"},
      {"boot --set pmic.ops_hob=5 --set pmic.ops_hob_writes_wait=true",
       "--set: key 'pmic.ops_hob_writes_wait': needs pmic.ops_hob = other first"},
      {"boot --set pmic.type=none --set pmic.ops_hob=other",
       "--set: key 'pmic.ops_hob': another module's PMIC driver needs a PMIC on bus 4 (pmic.type = none)"},
      {"sweep --kind ppi --set pmic.type=5 --set pmic.revision=1", "--set: key 'pmic.revision'"},
  };
  for (const Case& c : cases) {
    expectRefused(c.arguments, c.message);
  }
  // Where the store holds the variable the setting is taken: the boot is that of the
  // default board, which has no variable.
  CommandRun taken = runCommand("boot memory-ceiling --set variables.absent=[\\\"MemCeil.\\\"] --trace -");
  EXPECT_EQ(taken.status, 0) << taken.errors;
  EXPECT_EQ(taken.output, runCommand("boot --trace -").output);
}

// A fault the boot never reaches is reported after it, with where it was set.
TEST(CommandInput, FaultsTheBootNeverReachesAreReportedAsNeverUsed) {
  struct Case {
    std::string arguments;
    std::string pattern;
  };
  const Case cases[] = {
      {"boot --set faults.fail_allocation=1000",
       "^peiboard: --set: key 'faults.fail_allocation': never used: the boot made ([0-9]+) allocations, numbered 1 "
       "to \\1\n$"},
      {"boot --set faults.fail_service=[\\\"NotifyPpi@1000\\\"]",
       "^peiboard: --set: key 'faults.fail_service': never used: the boot made ([0-9]+) calls of NotifyPpi, "
       "numbered 1 to \\1\n$"},
      {"boot --set faults.fail_allocation_size=12345",
       "^peiboard: --set: key 'faults.fail_allocation_size': never used: no allocation of the boot asked for 12345 "
       "bytes\n$"},
      {"boot --set faults.i2c_stop_acknowledging=[\\\"4:0x34@100000\\\"]",
       "^peiboard: --set: key 'faults.i2c_stop_acknowledging': never used: the device at 4:0x34 saw [0-9]+ bytes, "
       "not byte 100000\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = runCommand(c.arguments);
    EXPECT_EQ(run.status, kBadInput);
    // The report of the boot is still there.
    EXPECT_NE(run.output.find("Outcome: handoff"), std::string::npos);
    EXPECT_TRUE(std::regex_match(run.errors, std::regex(c.pattern))) << run.errors;
  }
  // The same faults where the boot reaches them are used, and the exit status is 0.
  for (const char* used : {"faults.fail_allocation=1", "faults.i2c_stop_acknowledging=[\\\"4:0x34@3\\\"]"}) {
    CommandRun run = runCommand(std::string("boot --set ") + used);
    EXPECT_EQ(run.status, 0) << used << ": " << run.errors;
    EXPECT_EQ(run.errors, "") << used;
  }
}

// A bad setting of either side of diff, or a fault its boot never reaches, is bad input
// as it is for boot: exit status 2 and one line naming the side and the option that gave
// the setting, and no verdict.
TEST(CommandInput, DiffNamesTheSideAndTheOptionOfABadSetting) {
  const std::string pastTop = " ends at 0x10000002F, past 4 GiB\n$";
  struct Case {
    std::string arguments;
    std::string pattern;  // the whole of standard error
  };
  const Case cases[] = {
      // A GDT whose last byte lies past 4 GiB: the default limit is 0x3F.
      {"boot --set gdt.base=0xFFFFFFF0",
       "^peiboard: --set: key 'gdt.base': the GDT at 0xFFFFFFF0 with limit 0x3F" + pastTop},
      {"diff --set-a gdt.base=0xFFFFFFF0",
       "^peiboard: A: --set-a: key 'gdt.base': the GDT at 0xFFFFFFF0 with limit 0x3F" + pastTop},
      // Judged once both keys are set, in either order: its last byte one past 4 GiB.
      {"diff --set-b gdt.limit=0x10 --set-b gdt.base=0xFFFFFFF0",
       "^peiboard: B: --set-b: key 'gdt.base': the GDT at 0xFFFFFFF0 with limit 0x10 ends at 0x100000000, past 4 "
       "GiB\n$"},
      {"diff --set-b gdt.base=0xFFFFFFF0 --set-b gdt.limit=0x10",
       "^peiboard: B: --set-b: key 'gdt.base': the GDT at 0xFFFFFFF0 with limit 0x10 ends at 0x100000000, past 4 "
       "GiB\n$"},
      // The limit alone, against the default base 0xFFFFFF80.
      {"boot --set gdt.limit=0x80",
       "^peiboard: --set: key 'gdt.limit': the GDT at 0xFFFFFF80 with limit 0x80 ends at 0x100000000, past 4 GiB\n$"},
      {"diff --set-a faults.fail_allocation=99",
       "^peiboard: A: --set-a: key 'faults.fail_allocation': never used: the boot made ([0-9]+) allocations, "
       "numbered 1 to \\1\n$"},
      {"diff --set-b faults.fail_allocation=99",
       "^peiboard: B: --set-b: key 'faults.fail_allocation': never used: the boot made ([0-9]+) allocations, "
       "numbered 1 to \\1\n$"},
      {"diff --set-b pmic.type=7", "^peiboard: B: --set-b: key 'pmic.type': '7' is not one of 1, 5, 6, none\n$"},
      // A setting the board's hardware cannot take, found after all settings are applied.
      {"diff --set-b pmic.type=none --set-b pmic.revision=1",
       "^peiboard: B: --set-b: key 'pmic.revision': the board has no PMIC \\(pmic.type = none\\)\n$"},
      {"diff default no-such-board", "^peiboard: B: no-such-board: no such file, and no library board of that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = runCommand(c.arguments);
    EXPECT_EQ(run.status, kBadInput);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_TRUE(std::regex_search(run.errors, std::regex(c.pattern))) << run.errors;
  }
  // The last byte at 0xFFFFFFFF is a GDT the processor can read, whichever key comes
  // first (the base near the top, then a shorter limit): the boots differ.
  for (const char* settings :
       {"--set-b gdt.limit=0x10 --set-b gdt.base=0xFFFFFFEF", "--set-b gdt.base=0xFFFFFFF0 --set-b gdt.limit=0x0F"}) {
    CommandRun atTop = runCommand(std::string("diff ") + settings);
    EXPECT_EQ(atTop.status, 1) << settings << ": " << atTop.errors;
    EXPECT_EQ(atTop.errors, "") << settings;
  }
}

// The command line itself: errors named, typos answered with what was meant, two
// outputs never in one file.
TEST(CommandInput, CommandLineMistakesAreNamed) {
  std::string trace = scratch("same.jsonl").string();
  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"bot", "unknown command 'bot' (did you mean 'boot'?)"},
      {"boot --set pmic.typ=5", "--set: key 'pmic.typ': no such key (did you mean 'pmic.type'?)"},
      {"boot --set pmic.registrs.0x2F=1", "no such key (did you mean 'pmic.registers.0x2F'?)"},
      {"boot --set setup.hpet_enabel=1", "\"Setup\" has no field 'hpet_enabel' (did you mean 'hpet_enable'?)"},
      {"boot low-battery-chargin", "no library board of that name (did you mean 'low-battery-charging'?)"},
      // A parse error points to the help of the command it is in, and a mistyped option
      // is answered with the nearest long option of that command's own; a one-letter
      // option is none (any letter is one change from another).
      {"boot --frobnicate", "The following argument was not expected: --frobnicate (peiboard boot --help)"},
      {"boot --jso", "The following argument was not expected: --jso (did you mean '--json'?) (peiboard boot --help)"},
      {"boot --tracefolded=x", "--tracefolded=x (did you mean '--trace-folded'?) (peiboard boot --help)"},
      {"diff --set-c x", "--set-c (did you mean '--set-a'?) (peiboard diff --help)"},
      {"sweep --kinds ppi", "--kinds (did you mean '--kind'?) (peiboard sweep --help)"},
      {"differential --stak f", "--stak (did you mean '--stack'?) (peiboard differential --help)"},
      {"boot -x", "The following argument was not expected: -x (peiboard boot --help)"},
      {"boot -json", "-json (did you mean '--json'?) (peiboard boot --help)"},
      {"boot --set", "--set: 1 required TEXT missing (peiboard boot --help)"},
      {"--frobnicate boot", "The following argument was not expected: --frobnicate (peiboard --help)"},
      {"sweep -j 0", "--jobs: Value 0 not in range 1 to 4096 (peiboard sweep --help)"},
      {"help bot", "help: no command 'bot' (did you mean 'boot'?) (peiboard help lists the commands)"},
      {"help boot sweep", "The following argument was not expected: sweep (peiboard help --help)"},
      // Standard input holds one board description.
      {"diff - -", "- given twice: standard input holds one board description"},
      {"sweep default - -", "- given twice: standard input holds one board description"},
      {"boot --trace " + trace + " --timeline " + trace, "--trace and --timeline both write to " + trace},
      {"boot --trace - --trace-folded -", "--trace and --trace-folded both write to standard output"},
      {"boot --json --trace -", "--json and an output to standard output (-) cannot share it"},
      {"boot --filter space=i2c", "--filter selects lines of --trace, which is not given"},
      {"boot --trace - --filter space=isa", "--filter space=isa: no such space"},
      {"boot --trace - --filter addr=0x20..0x10", "--filter addr=0x20..0x10: the range ends before it begins"},
      {"boot --trace - --filter colour=red", "--filter colour=red: no such field (space, addr, dir, name, i2c, pci)"},
      {"boot --trace - --filter 'name=PMIC5.[0-9'",
       "--filter name=PMIC5.[0-9: the '[' at character 7 opens a set that no ']' closes"},
      {"boot --trace - --filter 'name=PMIC5\\'", "--filter name=PMIC5\\: the '\\' at its end escapes nothing"},
      {"boot --trace - --filter i2c=4", "--filter i2c=4: expected i2c=BUS:ADDRESS"},
      {"boot --trace - --filter i2c=4:0x400",
       "--filter i2c=4:0x400: '0x400' is not a 7- or 10-bit address from 0 to 0x3FF"},
      {"boot --trace - --filter i2c=-0:0x34", "--filter i2c=-0:0x34: '-0' is not a bus from 0 to 0xFF"},
      {"boot --trace - --filter pci=0:31", "--filter pci=0:31: expected pci=BUS:DEVICE.FUNCTION"},
      {"boot --trace - --filter pci=0:32.0", "--filter pci=0:32.0: '32' is not a device from 0 to 0x1F"},
      {"boot --trace - --filter pci=0:31.8", "--filter pci=0:31.8: '8' is not a function from 0 to 0x7"},
      {"trace - --filter pci=256:0.0", "--filter pci=256:0.0: '256' is not a bus from 0 to 0xFF"},
      {"boot --set limits.virtual_seconds=0", "key 'limits.virtual_seconds': value 0 out of range 1..86400"},
      {"boot --set limits.virtual_seconds=86401", "key 'limits.virtual_seconds': value 86401 out of range 1..86400"},
  };
  for (const Case& c : cases) {
    expectRefused(c.arguments, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// --version names the version and the module image the command was built beside.
TEST(CommandInput, VersionNamesTheModuleImage) {
  CommandRun run = runCommand("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.output, std::regex("^peiboard [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.output;
  std::string image = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
  if (std::filesystem::exists(image)) {
    EXPECT_TRUE(std::regex_search(run.output, std::regex("module image .*peiboard.efi\n  sha256 [0-9a-f]{64}")))
        << run.output;
  } else {
    EXPECT_NE(run.output.find("module image not built"), std::string::npos) << run.output;
  }
}

// A library board boots by the name `peiboard boards` prints, as its file does.
TEST(CommandInput, ALibraryBoardBootsByItsName) {
  CommandRun boards = runCommand("boards");
  ASSERT_EQ(boards.status, 0);
  ASSERT_NE(boards.output.find("low-battery-charging "), std::string::npos);
  CommandRun byName = runCommand("boot low-battery-charging --trace -");
  CommandRun byFile = runCommand("boot " + std::string(PEIBOARD_BOARDS_DIR) + "/low-battery-charging.toml --trace -");
  EXPECT_EQ(byName.status, 0) << byName.errors;
  EXPECT_EQ(byName.output, byFile.output);
  EXPECT_GT(byName.output.size(), 1000u);
  // The default board's trace differs: the name was not ignored.
  EXPECT_NE(byName.output, runCommand("boot --trace -").output);
}

}  // namespace
