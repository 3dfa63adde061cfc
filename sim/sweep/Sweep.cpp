// The sweep's orchestration: the baseline, then each point's boot in a child process of
// its own, a few at a time, each judged as it ends.
#include "sweep/Sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/ChildProcess.h"
#include "base/Outcome.h"
#include "sweep/FaultedBoot.h"
#include "sweep/Verdict.h"

namespace sim {

namespace {

struct Child {
  pid_t pid;
  size_t index;
  int resultFd;
  int errorFd;
  std::string result;
  std::string errors;
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;
};

// Reads what is there; false once the other end is closed.
bool drain(int fd, std::string& into) {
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

Child launch(const Board& board, const InjectionPoint& point, const Baseline& baseline, size_t index,
             uint32_t timeoutSeconds) {
  int resultPipe[2];
  int errorPipe[2];
  if (pipe(resultPipe) != 0 || pipe(errorPipe) != 0) {
    throw BenchError(std::string("sweep: cannot create a pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    throw BenchError(std::string("sweep: cannot fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(resultPipe[0]);
    close(errorPipe[0]);
    dup2(errorPipe[1], STDERR_FILENO);
    std::string text = toJson(bootPoint(board, point, baseline)).dump();
    sendResultAndExit(resultPipe[1], text);
  }
  close(resultPipe[1]);
  close(errorPipe[1]);
  for (int fd : {resultPipe[0], errorPipe[0]}) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  return {pid, index, resultPipe[0], errorPipe[0], {}, {}, std::chrono::steady_clock::now() +
                                                           std::chrono::seconds(timeoutSeconds)};
}

std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of("=\n ");
  if (start == std::string::npos) {
    return {};
  }
  return text.substr(start, text.find('\n', start) - start);
}

// What a child's end says of its point's boot: the boot it handed back, or how the
// child ended without one.
FaultedBoot ending(const Child& child, int status) {
  if (child.timedOut) {
    return {"host timeout", "the boot used more host time than the sweep allows", {}, std::nullopt};
  }
  if (WIFSIGNALED(status)) {
    return {"crash", std::string("signal ") + strsignal(WTERMSIG(status)) + ": " + firstLine(child.errors), {},
            std::nullopt};
  }
  if (WEXITSTATUS(status) != 0 || child.result.empty()) {
    return {"crash", "exit status " + std::to_string(WEXITSTATUS(status)) + ": " + firstLine(child.errors), {},
            std::nullopt};
  }
  return faultedBootFromJson(nlohmann::json::parse(child.result));
}

}  // namespace

size_t SweepResult::defects() const {
  return static_cast<size_t>(std::count_if(points.begin(), points.end(), [](const PointResult& p) { return !p.defined; }));
}

SweepResult sweep(const Board& board, const SweepOptions& options) {
  SweepResult result{board.name, runBaseline(board), {}};
  std::vector<InjectionPoint> points = injectionPoints(result.baseline, options);
  std::vector<std::optional<PointResult>> rows(points.size());
  std::vector<Child> running;
  size_t next = 0;
  size_t done = 0;
  size_t defects = 0;
  unsigned jobs = std::max(1u, options.jobs);
  while (done < points.size()) {
    while (running.size() < jobs && next < points.size()) {
      running.push_back(launch(board, points[next], result.baseline, next, options.hostTimeoutSeconds));
      next++;
    }
    std::vector<pollfd> fds;
    for (const Child& child : running) {
      fds.push_back({child.resultFd, POLLIN, 0});
      fds.push_back({child.errorFd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 100);
    auto now = std::chrono::steady_clock::now();
    for (auto child = running.begin(); child != running.end();) {
      bool resultOpen = drain(child->resultFd, child->result);
      bool errorOpen = drain(child->errorFd, child->errors);
      if (now > child->deadline && !child->timedOut) {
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
      close(child->errorFd);
      PointResult row = verdict(points[child->index], result.baseline, ending(*child, status));
      defects += row.defined ? 0 : 1;
      rows[child->index] = std::move(row);
      done++;
      if (options.progress) {
        options.progress(done, points.size(), defects);
      }
      child = running.erase(child);
    }
  }
  for (auto& row : rows) {
    result.points.push_back(std::move(*row));
  }
  return result;
}

}  // namespace sim
