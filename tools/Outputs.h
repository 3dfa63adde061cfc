// The files a command writes: a path, or "-" for standard output. Every output is opened
// before the command runs, so that one that cannot be written is named before anything
// boots. A regular file (or a name not taken yet) is written to a temporary file in its
// folder and renamed over its name once complete, so that an interrupted run leaves the
// old file or none; a device, a FIFO or a file under /dev or /proc cannot be renamed over
// and is written in place. Every write and the close are checked. An output is never one
// of the command's inputs, and two outputs never go to the same file.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/Board.h"
#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace peiboard {

constexpr const char* kStandardOutput = "-";

// Bad input to the command itself (options, outputs): exit status 2.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output that could not be created, written or closed, with the reason: exit status 1.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file of the command and what it is to the command: the option that writes it
// ("--trace"), or what it is read as ("the board file").
struct CommandFile {
  std::string role;
  std::string path;  // "-" for standard output; empty for none
};

// The files a board was read from: its description and its flash.file, where it has them.
std::vector<CommandFile> boardInputs(const sim::Board& board);

// Refuses (CommandError, naming both) an output that is one of the inputs and two
// outputs in one file, standard output among them: where it goes to a regular file, the
// report written there counts as an output.
void refuseOutputsOverInputs(const std::vector<CommandFile>& outputs, const std::vector<CommandFile>& inputs);

// The outputs of one run, open from construction; finish() puts each under its name.
// Those not finished are removed on destruction (an exception on the way) and on SIGINT,
// SIGTERM and SIGHUP.
class Outputs {
 public:
  // Refuses the outputs as refuseOutputsOverInputs does, then opens each (OutputError).
  Outputs(const std::vector<CommandFile>& outputs, const std::vector<CommandFile>& inputs);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // The stream of the output of this option, which must have been given a path.
  std::ostream& stream(const std::string& option);

  // Flushes and closes each output, then renames each temporary file over its name: no
  // output takes its name unless all were written. Throws OutputError naming the first
  // that failed and why.
  void finish();

 private:
  struct File;
  std::vector<std::unique_ptr<File>> files_;
};

// From here on, a write to standard output or its close at exit that fails is said with
// the reason and ends the program with status 1: a report that could not be written is
// a failure, whatever the command.
void checkStandardOutputAtExit();

// Refuses an expanded trace of more lines than a trace file takes, pointing to the
// ways of making it smaller.
void refuseLongTrace(const std::string& path, const std::vector<sim::TraceEntry>& entries,
                     const std::vector<sim::TraceFilter>& filters);

// Refuses a timeline of more events than a timeline file takes (sim::timelineEvents),
// pointing to the ways of making it smaller.
void refuseLongTimeline(const std::string& path, uint64_t events);

// The filters of the --filter options.
std::vector<sim::TraceFilter> traceFilters(const std::vector<std::string>& conditions);

}  // namespace peiboard
