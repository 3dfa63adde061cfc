/*
 * Frames and parses debugger packets over one accepted TCP connection or over standard input and
 * output. receive() takes its bytes through readByte(), which first drains buffered_, where
 * interruptPending() leaves the packet bytes it met while looking for an interrupt. A failed read
 * or write, or close(), sets gone_ for good: later writes then do nothing, and receive() returns
 * none once the buffered bytes run out.
 */
#include "debugger/RemoteLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/Text.h"

namespace sim {

namespace {

constexpr uint8_t kInterrupt = 0x03;

// Sum modulo 256 of the data between `$` and `#`: "OK" gives 0x4F + 0x4B = 0x9A and goes out as
// `$OK#9a`.
int checksum(const std::string& data) {
  int sum = 0;
  for (char c : data) {
    sum += static_cast<uint8_t>(c);
  }
  return sum & 0xFF;
}

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexBytes(const void* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; i++) {
    text += hexDigits(static_cast<const uint8_t*>(data)[i], 2, HexCase::Lower);
  }
  return text;
}

RemoteLink::RemoteLink(const std::string& where) {
  // A debugger that goes away is noticed as an error of the write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (where == "-") {
    in_ = STDIN_FILENO;
    out_ = STDOUT_FILENO;
    return;
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(where.c_str(), &end, 10);
  // strtoul stops at the first character that is no digit, so "12ab" leaves end at 'a' and is
  // refused rather than taken as port 12.
  if (where.empty() || *end != '\0' || port == 0 || port > 65535) {
    throw RemoteLinkError("--gdb " + where + ": give a TCP port from 1 to 65535, or - for standard input and output");
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    throw RemoteLinkError(std::string("--gdb: cannot open a socket: ") + std::strerror(errno));
  }
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
    // Saved before close(), which may overwrite errno.
    int error = errno;
    ::close(listener);
    throw RemoteLinkError("--gdb " + where + ": cannot listen on 127.0.0.1:" + where + ": " + std::strerror(error));
  }
  int connection = ::accept(listener, nullptr, nullptr);
  int error = errno;
  ::close(listener);
  if (connection < 0) {
    throw RemoteLinkError("--gdb " + where + ": no debugger connected: " + std::strerror(error));
  }
  in_ = out_ = connection;
  socket_ = true;
}

RemoteLink::~RemoteLink() { close(); }

void RemoteLink::close() {
  // Only an accepted connection is closed here; standard input and output stay open for the rest
  // of the process.
  if (socket_ && in_ >= 0) {
    ::close(in_);
  }
  in_ = out_ = -1;
  gone_ = true;
}

std::optional<uint8_t> RemoteLink::readByte() {
  // Buffered bytes arrived before anything still in the stream, so they go first, even after gone_
  // is set.
  if (!buffered_.empty()) {
    auto byte = static_cast<uint8_t>(buffered_.front());
    buffered_.erase(0, 1);
    return byte;
  }
  if (gone_) {
    return std::nullopt;
  }
  uint8_t byte = 0;
  ssize_t got;
  do {
    got = ::read(in_, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) {
    gone_ = true;
    return std::nullopt;
  }
  return byte;
}

std::optional<std::string> RemoteLink::receive() {
  for (;;) {
    std::optional<uint8_t> byte;
    do {
      byte = readByte();
    } while (byte && *byte != '$');
    if (!byte) {
      return std::nullopt;
    }
    std::string data;
    while ((byte = readByte()) && *byte != '#') {
      data += static_cast<char>(*byte);
    }
    std::optional<uint8_t> high = readByte();
    std::optional<uint8_t> low = readByte();
    // Testing the second digit covers the first and a stream that ended within the data: once a
    // read fails, the following ones return none too.
    if (!low) {
      return std::nullopt;
    }
    int sent = hexValue(*high) * 16 + hexValue(*low);
    if (!acknowledging_) {
      return data;
    }
    // The digits are tested on their own because -1 can still add up to a matching sum: "1g" gives
    // 1 * 16 - 1 = 15, equal to a checksum of 0x0F.
    if (hexValue(*high) < 0 || hexValue(*low) < 0 || sent != checksum(data)) {
      writeAll("-");
      continue;
    }
    writeAll("+");
    return data;
  }
}

void RemoteLink::send(const std::string& data) {
  writeAll("$" + data + "#" + hexDigits(checksum(data), 2, HexCase::Lower));
  // With acknowledgements, the debugger's "+" (or "-") is taken by the next receive(),
  // which skips everything before a packet: a "-" resends nothing, the debugger asks
  // again on a timeout.
}

void RemoteLink::writeAll(const std::string& bytes) {
  // The system may take only part of the bytes, so the loop continues from the first unsent one.
  size_t done = 0;
  while (!gone_ && done < bytes.size()) {
    ssize_t wrote = socket_ ? ::send(out_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                            : ::write(out_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      gone_ = true;
      return;
    }
    done += static_cast<size_t>(wrote);
  }
}

bool RemoteLink::interruptPending() {
  while (!gone_) {
    pollfd ready{in_, POLLIN, 0};
    // A timeout of zero makes poll() return at once, so the running guest is not held up when
    // nothing has arrived.
    if (::poll(&ready, 1, 0) <= 0) {
      return false;
    }
    uint8_t byte = 0;
    if (::read(in_, &byte, 1) != 1) {
      gone_ = true;
      return true;
    }
    if (byte == kInterrupt) {
      return true;
    }
    // Kept in arrival order for readByte(); dropping it would cut the start off the next packet.
    buffered_ += static_cast<char>(byte);
  }
  return true;
}

}  // namespace sim
