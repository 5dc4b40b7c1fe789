// A reply channel for tests of the dispatcher: keeps every reply that reaches it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "shell/invoke.h"

namespace pathmole::testing {

// Everything that reached one invoke's reply channel.
struct ReplyRecord {
  int successes = 0;
  int failures = 0;
  nlohmann::json value;  // the last success reply; a list of strings arrives as a JSON array
  std::string error;     // the last failure reply
};

// Writes each reply into a ReplyRecord that the test owns and that outlives the channel.
class RecordingChannel final : public ReplyChannel {
 public:
  explicit RecordingChannel(ReplyRecord& record) : record_(record) {}
  void succeed(nlohmann::json value) override {
    ++record_.successes;
    record_.value = std::move(value);
  }
  void fail(std::string error) override {
    ++record_.failures;
    record_.error = std::move(error);
  }

 private:
  ReplyRecord& record_;
};

}  // namespace pathmole::testing
