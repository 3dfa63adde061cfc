// The exit statuses every command shares. A command's own verdicts (a sweep's defects,
// a diff's difference) are its own.
#pragma once

namespace peiboard {

// The bench stopped or failed: not the board's doing.
constexpr int kBenchFailed = 1;
// An output could not be written (a full disk, a file that takes no writes).
constexpr int kWriteFailed = 1;
// Bad input of any kind: one line "peiboard: ..." on stderr for each thing wrong.
constexpr int kBadInput = 2;

}  // namespace peiboard
