// The stop signals of the invokes whose replies are still to come, by the number the page gave
// each call, so that the page's `cancel` message can stop one (PROTOCOL.md).
#pragma once

#include <cmath>
#include <cstdint>
#include <stop_token>
#include <unordered_map>

namespace pathmole {

// The number of a call as the page sends it (a whole number from 1 up to 2^53, which a page's
// number holds exactly), or 0 for any other value: such a call cannot be stopped.
inline std::uint64_t call_number(double value) {
  if (!(value >= 1 && value < 0x1p53) || std::floor(value) != value) return 0;
  return static_cast<std::uint64_t>(value);
}

// The stop signal of each call that waits for its reply. Used on one thread.
class CallStops {
 public:
  // A new stop signal for call `number` (0: one that is never requested).
  std::stop_token begin(std::uint64_t number) {
    if (number == 0) return {};
    std::stop_source& source = calls_[number];
    source = std::stop_source();
    return source.get_token();
  }
  // Requests the stop of call `number`; nothing when no such call waits.
  void stop(std::uint64_t number) {
    const auto found = calls_.find(number);
    if (found != calls_.end()) found->second.request_stop();
  }
  // Forgets call `number`, whose reply has gone.
  void end(std::uint64_t number) { calls_.erase(number); }
  // How many calls wait.
  std::size_t size() const { return calls_.size(); }

 private:
  std::unordered_map<std::uint64_t, std::stop_source> calls_;
};

}  // namespace pathmole
