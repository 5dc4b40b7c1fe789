// What the shell hands the application for each call that the page makes over the invoke bridge.
// Plain C++ and JSON, so the dispatcher and its tests never need the windowing toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pathmole {

// The way back to the caller of one invoke. The shell, the tests and the command-line tool each
// supply their own. An Invoke uses it exactly once.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Settles the call with a JSON value.
  virtual void succeed(nlohmann::json value) = 0;
  // Settles the call with an error string.
  virtual void fail(std::string error) = 0;
};

// One call from the page: a command name, its arguments (normally an object keyed by argument
// name) and the channel for its single reply.
class Invoke {
 public:
  Invoke(std::string command, nlohmann::json args, std::unique_ptr<ReplyChannel> reply)
      : command_(std::move(command)), args_(std::move(args)), reply_(std::move(reply)) {}

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }

  // Replies with a value; a second reply of either kind is ignored.
  void succeed(nlohmann::json value) {
    if (auto reply = std::exchange(reply_, nullptr)) reply->succeed(std::move(value));
  }
  // Replies with an error string; a second reply of either kind is ignored.
  void fail(std::string error) {
    if (auto reply = std::exchange(reply_, nullptr)) reply->fail(std::move(error));
  }
  // True until one of the replies has been sent.
  bool pending() const { return reply_ != nullptr; }

 private:
  std::string command_;
  nlohmann::json args_;
  std::unique_ptr<ReplyChannel> reply_;
};

// The application's handler for invokes. It takes the invoke over and must reply exactly once.
using InvokeHandler = std::function<void(Invoke)>;

}  // namespace pathmole
