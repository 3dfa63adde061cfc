/*
 * Expands a folded trace to standard output: the options are declared first, and the function
 * handed back does the work after the parse.
 */
#include "TraceCommand.h"

#include <memory>

#include "Outputs.h"
#include "base/InputFile.h"

namespace peiboard {

namespace {

struct TraceOptions {
  std::string foldedFile;
  std::vector<std::string> filters;
};

// The whole trace is read and its length checked before the first line is written, so an input
// that is refused leaves no partial output.
int expandTrace(const TraceOptions& options) {
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  sim::requireReadableFile(options.foldedFile);
  refuseOutputsOverInputs({}, {{"the folded trace", options.foldedFile}});
  std::ifstream in(options.foldedFile);
  std::vector<sim::TraceEntry> entries = sim::readFoldedTrace(in, options.foldedFile);
  refuseLongTrace(kStandardOutput, entries, filters);
  sim::writeExpandedTrace(std::cout, entries, filters);
  return 0;
}

}  // namespace

// CLI11 refers to fields that only the returned function keeps alive, so the caller must hold it
// through the parse.
std::function<int()> addTraceCommand(CLI::App& app, CLI::App*& command) {
  auto options = std::make_shared<TraceOptions>();
  command = app.add_subcommand("trace", "write every access of a folded trace (--trace-folded), one per line");
  command->add_option("folded", options->foldedFile, "a trace written by boot --trace-folded")->required();
  command
      ->add_option("--filter", options->filters,
                   "space=NAME, addr=LO..HI, dir=r|w, name=GLOB, i2c=BUS:ADDRESS or pci=BUS:DEVICE.FUNCTION: only the "
                   "lines that meet it (repeatable)")
      ->allow_extra_args(false);
  return [options] { return expandTrace(*options); };
}

}  // namespace peiboard
