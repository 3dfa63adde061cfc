#include "base/ProcessPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/Outcome.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid;
  size_t index;
  int resultFd;
  int errorFd;  // -1 where the errors are not collected
  std::string result;
  std::string errors;
  std::optional<Clock::time_point> deadline;
  bool timedOut = false;
};

// Writes all of the text to the pipe and ends the child without running the parent's
// exit handlers: status 0, or 3 when the pipe would not take it.
[[noreturn]] void sendResultAndExit(int fd, std::string_view text) {
  for (size_t written = 0; written < text.size();) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      _exit(3);
    }
    written += static_cast<size_t>(n);
  }
  _exit(0);
}

// The job's result as text; noexcept, so that a job that throws ends the child here.
// NOLINTNEXTLINE(bugprone-exception-escape): ending the child is the point
std::string runJob(const std::function<nlohmann::json(size_t)>& job, size_t index) noexcept {
  return job(index).dump();
}

// Reads what is there; false once the other end is closed (or there is no pipe).
bool drain(int fd, std::string& into) {
  if (fd < 0) {
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && errno == EAGAIN;
  }
}

Child launch(size_t index, const ProcessPoolOptions& options, const std::function<nlohmann::json(size_t)>& job) {
  int resultPipe[2];
  int errorPipe[2] = {-1, -1};
  if (pipe(resultPipe) != 0 || (options.collectErrors && pipe(errorPipe) != 0)) {
    throw BenchError(std::string("cannot create a pipe for a child process: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    throw BenchError(std::string("cannot fork a child process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(resultPipe[0]);
    if (options.collectErrors) {
      close(errorPipe[0]);
      dup2(errorPipe[1], STDERR_FILENO);
    }
    sendResultAndExit(resultPipe[1], runJob(job, index));
  }
  close(resultPipe[1]);
  if (options.collectErrors) {
    close(errorPipe[1]);
  }
  for (int fd : {resultPipe[0], errorPipe[0]}) {
    if (fd >= 0) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }
  Child child{pid, index, resultPipe[0], errorPipe[0], {}, {}, std::nullopt};
  if (options.timeLimit) {
    child.deadline = Clock::now() + *options.timeLimit;
  }
  return child;
}

// How long the parent may wait for the pipes: until the nearest time limit of a child
// still running within it, or as long as it takes.
int pollTimeoutMs(const std::vector<Child>& running) {
  std::optional<Clock::time_point> nearest;
  for (const Child& child : running) {
    if (child.deadline && !child.timedOut && (!nearest || *child.deadline < *nearest)) {
      nearest = child.deadline;
    }
  }
  if (!nearest) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(0, left));
}

ChildEnd ending(Child& child, int status) {
  ChildEnd end;
  end.timedOut = child.timedOut;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.exitStatus = WEXITSTATUS(status);
    if (end.exitStatus == 0 && !child.result.empty()) {
      end.result = nlohmann::json::parse(child.result);
    }
  }
  end.errors = std::move(child.errors);
  return end;
}

}  // namespace

void runInProcessPool(size_t count, const ProcessPoolOptions& options,
                      const std::function<nlohmann::json(size_t index)>& job,
                      const std::function<void(size_t index, const ChildEnd& end)>& finished) {
  std::vector<Child> running;
  size_t next = 0;
  unsigned slots = std::max(1u, options.slots);
  while (next < count || !running.empty()) {
    while (running.size() < slots && next < count) {
      running.push_back(launch(next++, options, job));
    }
    std::vector<pollfd> fds;
    for (const Child& child : running) {
      fds.push_back({child.resultFd, POLLIN, 0});
      if (child.errorFd >= 0) {
        fds.push_back({child.errorFd, POLLIN, 0});
      }
    }
    poll(fds.data(), fds.size(), pollTimeoutMs(running));
    auto now = Clock::now();
    for (auto child = running.begin(); child != running.end();) {
      bool resultOpen = drain(child->resultFd, child->result);
      bool errorOpen = drain(child->errorFd, child->errors);
      if (child->deadline && now > *child->deadline && !child->timedOut) {
        child->timedOut = true;
        kill(child->pid, SIGKILL);
      }
      if (resultOpen || errorOpen) {
        ++child;
        continue;
      }
      int status = 0;
      waitpid(child->pid, &status, 0);
      close(child->resultFd);
      if (child->errorFd >= 0) {
        close(child->errorFd);
      }
      finished(child->index, ending(*child, status));
      child = running.erase(child);
    }
  }
}

}  // namespace sim
