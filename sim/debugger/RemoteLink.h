// The byte stream of the GDB remote serial protocol: a TCP connection accepted on
// 127.0.0.1 only, or standard input and output (`target remote | peiboard ...`).
// Packets are `$data#checksum`, each acknowledged with `+` (or `-` for a bad checksum,
// which the sender answers by sending it again) until the debugger asks for no
// acknowledgements; a lone 0x03 byte between packets is an interrupt.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

// The link could not be set up (a port in use, a port that is no number): the
// message says which and why.
class RemoteLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RemoteLink {
 public:
  // "-": standard input and output; else a TCP port on 127.0.0.1, on which the
  // constructor waits for one debugger to connect.
  explicit RemoteLink(const std::string& where);
  ~RemoteLink();
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  // The next packet's data, acknowledged; none once the debugger has gone (end of
  // stream or an error). A packet with a bad checksum is refused with `-` and the
  // next one read; an interrupt byte read here is dropped (the guest is stopped).
  std::optional<std::string> receive();
  // Sends one packet; a debugger that has gone is noticed by the next receive().
  void send(const std::string& data);
  // Looks, without waiting, for an interrupt byte; true also when the debugger has
  // gone (the guest then stops and the next receive() says so).
  bool interruptPending();
  void stopAcknowledging() { acknowledging_ = false; }
  void close();

 private:
  // The next byte, waiting for it; none at the end of the stream.
  std::optional<uint8_t> readByte();
  void writeAll(const std::string& bytes);

  int in_ = -1;
  int out_ = -1;
  bool socket_ = false;
  bool acknowledging_ = true;
  bool gone_ = false;
  std::string buffered_;  // read while looking for an interrupt, not yet taken
};

// Two hex digits per byte, as the protocol writes binary data and numbers.
std::string hexBytes(const void* data, size_t size);

}  // namespace sim
