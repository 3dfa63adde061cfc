#include "Outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "ExitStatus.h"
#include "base/Text.h"
#include "report/JsonReport.h"

namespace peiboard {

namespace {

// The file a path names, whether or not it exists yet.
std::filesystem::path fileOf(const std::string& path) {
  std::error_code error;
  // Resolves links and dots in the part of the path that exists, so "out.txt" and "./out.txt"
  // compare equal before either is created.
  std::filesystem::path file = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::path(path) : file;
}

// What makes two names one file: the device and inode of a regular file, the canonical
// path of a name not taken yet. A device or a FIFO is no file an output could destroy:
// it has none.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path path;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (path == kStandardOutput ? fstat(STDOUT_FILENO, &status) == 0 : stat(path.c_str(), &status) == 0) {
    return S_ISREG(status.st_mode) ? std::optional(FileIdentity{status.st_dev, status.st_ino, {}}) : std::nullopt;
  }
  return path == kStandardOutput ? std::nullopt : std::optional(FileIdentity{0, 0, fileOf(path)});
}

std::string cannotWrite(const std::string& path, int error) {
  return (path == kStandardOutput ? std::string("standard output") : path) +
         ": cannot be written: " + std::strerror(error);
}

// A stream buffer over a file descriptor that keeps the reason of the first write that
// failed, which a file stream does not tell.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) { setp(buffer_.begin(), buffer_.end()); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    for (const char* at = pbase(); error_ == 0 && at < pptr();) {
      ssize_t written = ::write(descriptor_, at, static_cast<size_t>(pptr() - at));
      if (written >= 0) {
        at += written;
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    setp(buffer_.begin(), buffer_.end());
    return error_ == 0;
  }

  int descriptor_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_;
};

// The temporary files of unfinished outputs, for the signal handler, which may neither
// allocate nor lock: a fixed table of names, an empty one free. Entries change with the
// signals blocked. A forked child (a sweep's or the differential's boot) inherits the
// table but must leave the parent's files alone.
constexpr size_t kMostTemporaries = 8;
char temporaryNames[kMostTemporaries][PATH_MAX];
pid_t temporariesOwner = 0;
constexpr std::array kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporariesAndDie(int signal) {
  if (getpid() == temporariesOwner) {
    for (const char* name : temporaryNames) {
      if (name[0] != '\0') {
        unlink(name);
      }
    }
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Runs change() with the cleanup signals held back.
template <typename Change>
void withCleanupSignalsBlocked(Change change) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal : kCleanupSignals) {
    sigaddset(&blocked, signal);
  }
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  change();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Enters a temporary file in the table (installing the handler the first time); the
// slot it took.
size_t rememberTemporary(const std::string& name) {
  size_t slot = kMostTemporaries;
  withCleanupSignalsBlocked([&] {
    if (temporariesOwner != getpid()) {
      temporariesOwner = getpid();
      for (int signal : kCleanupSignals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        // A signal the caller ignores (nohup) stays ignored.
        if (action.sa_handler != SIG_IGN) {
          action.sa_handler = removeTemporariesAndDie;
          sigemptyset(&action.sa_mask);
          action.sa_flags = 0;
          sigaction(signal, &action, nullptr);
        }
      }
    }
    for (slot = 0; slot < kMostTemporaries && temporaryNames[slot][0] != '\0'; slot++) {
    }
    if (slot < kMostTemporaries) {
      std::snprintf(temporaryNames[slot], PATH_MAX, "%s", name.c_str());
    }
  });
  if (slot == kMostTemporaries) {
    throw std::logic_error("more outputs at once than the table of temporary files holds");
  }
  return slot;
}

void forgetTemporary(size_t slot) {
  withCleanupSignalsBlocked([&] { temporaryNames[slot][0] = '\0'; });
}

// The mode a new file is created with: 0666 less the umask.
mode_t newFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Devices and the kernel's files are written in place: /dev/stdout, /proc/self/fd/N.
bool inSystemTree(const std::string& path) {
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  return absolute.starts_with("/dev/") || absolute.starts_with("/proc/");
}

}  // namespace

std::vector<CommandFile> boardInputs(const sim::Board& board) {
  std::vector<CommandFile> inputs;
  if (!board.file.empty()) {
    inputs.push_back({"the board file", board.file});
  }
  if (!board.flash.file.empty()) {
    inputs.push_back({"the flash file", board.flash.file});
  }
  return inputs;
}

void refuseOutputsOverInputs(const std::vector<CommandFile>& outputs, const std::vector<CommandFile>& inputs) {
  // Standard output first, as the report goes there whatever the options say.
  std::vector<CommandFile> all = {{"standard output", kStandardOutput}};
  for (const CommandFile& output : outputs) {
    if (!output.path.empty()) {
      all.push_back(output);
    }
  }
  for (size_t i = 0; i < all.size(); i++) {
    std::optional<FileIdentity> file = identityOf(all[i].path);
    for (const CommandFile& input : inputs) {
      if (file && file == identityOf(input.path)) {
        throw CommandError(all[i].role + (i == 0 ? "" : " " + all[i].path) + " is " + input.role + " " + input.path +
                           ": an output never replaces an input");
      }
    }
    for (size_t j = i + 1; j < all.size(); j++) {
      bool bothStandard = all[i].path == kStandardOutput && all[j].path == kStandardOutput;
      // The report gives standard output up to an output given "-".
      if (bothStandard && i == 0) {
        continue;
      }
      if (bothStandard || (file && file == identityOf(all[j].path))) {
        const std::string& path = all[j].path == kStandardOutput ? all[i].path : all[j].path;
        throw CommandError(all[i].role + " and " + all[j].role + " both write to " +
                           (bothStandard ? std::string("standard output") : path) + "; give each its own file");
      }
    }
  }
}

struct Outputs::File {
  File(std::string option, std::string path) : option(std::move(option)), path(std::move(path)) {}
  // An output not finished goes, temporary file and all.
  ~File() {
    if (descriptor >= 0) {
      close(descriptor);
    }
    if (!temporary.empty()) {
      unlink(temporary.c_str());
      forgetTemporary(slot);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string option;
  std::string path;
  int descriptor = -1;
  std::optional<DescriptorBuffer> buffer;
  std::optional<std::ostream> out;
  // Where a temporary file is written, and the name it is renamed to.
  std::string temporary;
  std::string finalName;
  size_t slot = 0;
};

Outputs::Outputs(const std::vector<CommandFile>& outputs, const std::vector<CommandFile>& inputs) {
  refuseOutputsOverInputs(outputs, inputs);
  for (const CommandFile& output : outputs) {
    if (output.path.empty()) {
      continue;
    }
    File& file = *files_.emplace_back(std::make_unique<File>(output.role, output.path));
    if (file.path == kStandardOutput) {
      continue;
    }
    struct stat status {};
    bool exists = stat(file.path.c_str(), &status) == 0;
    if ((exists && !S_ISREG(status.st_mode)) || inSystemTree(file.path)) {
      file.descriptor = open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else if (exists && access(file.path.c_str(), W_OK) != 0) {
      throw OutputError(cannotWrite(file.path, errno));
    } else {
      // Beside the file a symbolic link names, so that the link stays one; a long name
      // is cut to leave room for the marks.
      std::filesystem::path name = exists ? std::filesystem::canonical(file.path) : fileOf(file.path);
      std::string pattern = (name.parent_path() / ("." + name.filename().string().substr(0, 200) + ".XXXXXX")).string();
      file.descriptor = mkostemp(pattern.data(), O_CLOEXEC);
      if (file.descriptor >= 0) {
        file.slot = rememberTemporary(pattern);
        file.temporary = pattern;
        file.finalName = name.string();
        fchmod(file.descriptor, exists ? status.st_mode & 07777 : newFileMode());
      }
    }
    if (file.descriptor < 0) {
      throw OutputError(cannotWrite(file.path, errno));
    }
    file.buffer.emplace(file.descriptor);
    file.out.emplace(&*file.buffer);
  }
}

Outputs::~Outputs() = default;

std::ostream& Outputs::stream(const std::string& option) {
  for (const std::unique_ptr<File>& file : files_) {
    if (file->option == option) {
      return file->out ? *file->out : std::cout;
    }
  }
  throw std::logic_error("no output " + option);
}

void Outputs::finish() {
  for (const std::unique_ptr<File>& file : files_) {
    if (!file->out) {
      continue;
    }
    file->out->flush();
    int error = file->buffer->error();
    if (close(file->descriptor) != 0 && error == 0) {
      error = errno;
    }
    file->descriptor = -1;
    if (error != 0) {
      throw OutputError(cannotWrite(file->path, error));
    }
  }
  for (const std::unique_ptr<File>& file : files_) {
    if (file->temporary.empty()) {
      continue;
    }
    if (std::rename(file->temporary.c_str(), file->finalName.c_str()) != 0) {
      throw OutputError(cannotWrite(file->path, errno));
    }
    forgetTemporary(file->slot);
    file->temporary.clear();
  }
}

namespace {

// std::cout's buffer while the command runs: as the library's own, it hands each write
// straight to the C stream stdout, so that the report's text and printf's keep their
// order; unlike it, it keeps the reason of the first write that failed.
class StandardOutputBuffer : public std::streambuf {
 public:
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    if (std::fputc(traits_type::to_char_type(c), stdout) == EOF) {
      noteError();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    size_t written = std::fwrite(text, 1, static_cast<size_t>(size), stdout);
    if (written < static_cast<size_t>(size)) {
      noteError();
    }
    return static_cast<std::streamsize>(written);
  }
  int sync() override {
    if (std::fflush(stdout) != 0) {
      noteError();
      return -1;
    }
    return 0;
  }

 private:
  void noteError() {
    if (error_ == 0) {
      error_ = errno;
    }
  }
  int error_ = 0;
};

StandardOutputBuffer* standardOutput = nullptr;
std::streambuf* libraryStandardOutput = nullptr;

// Flushes and closes standard output at exit: a write or the close that failed is said,
// with the reason, and ends the program with status 1. A file system may report a
// failure only at the close. The C stream stays open, empty, for the library's own
// flush at exit.
void closeStandardOutput() {
  errno = 0;
  std::cout.flush();
  int error = standardOutput->error();
  bool failed = std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (error == 0) {
    error = errno;
  }
  std::cout.rdbuf(libraryStandardOutput);
  if (close(STDOUT_FILENO) != 0) {
    failed = true;
    error = errno;
  }
  if (failed) {
    std::fprintf(stderr, "peiboard: %s\n",
                 error != 0 ? cannotWrite(kStandardOutput, error).c_str() : "standard output: cannot be written");
    _exit(kWriteFailed);
  }
}

}  // namespace

void checkStandardOutputAtExit() {
  // A standard output or error the caller closed is held by a descriptor that takes no
  // writes: an output file opened later must not get its number and the report, and a
  // write there fails as it would have.
  for (int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
      int held = open("/dev/null", O_RDONLY);
      if (held >= 0 && held != descriptor) {
        dup2(held, descriptor);
        close(held);
      }
    }
  }
  // Made before the exit handler is registered, it is destroyed after the handler runs.
  static StandardOutputBuffer buffer;
  standardOutput = &buffer;
  libraryStandardOutput = std::cout.rdbuf(&buffer);
  std::atexit(closeStandardOutput);
}

void refuseLongTrace(const std::string& path, const std::vector<sim::TraceEntry>& entries,
                     const std::vector<sim::TraceFilter>& filters) {
  uint64_t lines = sim::expandedTraceLines(entries, filters);
  if (lines > sim::kExpandedTraceLineLimit) {
    throw CommandError(
        (path == kStandardOutput ? std::string("the trace") : path) + ": " + sim::thousands(lines) +
        " lines, more than the " + sim::thousands(sim::kExpandedTraceLineLimit) +
        " a trace is written with; select lines with --filter (space=, addr=, dir=, name=, i2c=, pci=) or " +
        "write the folded trace with --trace-folded");
  }
}

void refuseLongTimeline(const std::string& path, uint64_t events) {
  if (events > sim::kTimelineEventLimit) {
    throw CommandError((path == kStandardOutput ? std::string("the timeline") : path) + ": more than the " +
                       sim::thousands(sim::kTimelineEventLimit) +
                       " events a timeline is written with; end the boot sooner with --set " +
                       "limits.virtual_seconds=N or write the folded trace with --trace-folded");
  }
}

std::vector<sim::TraceFilter> traceFilters(const std::vector<std::string>& conditions) {
  std::vector<sim::TraceFilter> filters;
  filters.reserve(conditions.size());
  for (const std::string& condition : conditions) {
    filters.emplace_back(condition);
  }
  return filters;
}

}  // namespace peiboard
