// What the shell hands the application for each call that the page makes over the invoke bridge.
// Plain C++ and JSON, so the dispatcher and its tests never need the windowing toolkit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_text.h"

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
  // Settles the call with a list of strings: the same reply as `succeed` with a JSON array of
  // them, in order. A reply can hold a million paths, so channels that can carry such a list
  // more cheaply than as a JSON value override this.
  virtual void succeed_strings(std::vector<std::string> values) {
    nlohmann::json array = nlohmann::json::array();
    auto& elements = array.get_ref<nlohmann::json::array_t&>();
    elements.reserve(values.size());
    for (std::string& value : values) elements.emplace_back(std::move(value));
    succeed(std::move(array));
  }
  // Settles the call with the `count` strings that `packed` holds, each followed by one NUL
  // (none holds a NUL itself): the same reply as `succeed_strings` with them. The form a long
  // list is put into the page in, so that channels that send it as it is override this.
  virtual void succeed_packed_strings(SharedText packed, std::size_t count) {
    const std::string_view text = packed.view();
    std::vector<std::string> values;
    values.reserve(count);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      if (end == std::string_view::npos) break;
      values.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    succeed_strings(std::move(values));
  }
  // Whether this channel takes a long list of strings as its JSON text (succeed_json_strings)
  // rather than packed: one that sends JSON anyway, so that the search's own threads make it.
  virtual bool takes_json_strings() const { return false; }
  // Settles the call with the `count` strings whose compact JSON array `json` is, as
  // nlohmann::json's dump() writes it with error_handler_t::replace: the same reply as
  // `succeed_strings` with them.
  virtual void succeed_json_strings(SharedText json, std::size_t count) {
    static_cast<void>(count);
    succeed(nlohmann::json::parse(json.view()));
  }
};

// One call from the page: a command name, its arguments (normally an object keyed by argument
// name), the channel for its single reply and the signal by which the page stops it.
class Invoke {
 public:
  Invoke(std::string command, nlohmann::json args, std::unique_ptr<ReplyChannel> reply,
         std::stop_token stop = {})
      : command_(std::move(command)),
        args_(std::move(args)),
        reply_(std::move(reply)),
        stop_(std::move(stop)) {}

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  // Requested once the page no longer wants the reply: the handler may then end the call early
  // (its reply still goes, and the page drops it).
  const std::stop_token& stop() const { return stop_; }

  // Replies with a value; a second reply of either kind is ignored.
  void succeed(nlohmann::json value) {
    if (auto reply = std::exchange(reply_, nullptr)) reply->succeed(std::move(value));
  }
  // Replies with a list of strings (see ReplyChannel); a second reply of any kind is ignored.
  void succeed_strings(std::vector<std::string> values) {
    if (auto reply = std::exchange(reply_, nullptr)) reply->succeed_strings(std::move(values));
  }
  // Replies with packed strings (see ReplyChannel); a second reply of any kind is ignored.
  void succeed_packed_strings(SharedText packed, std::size_t count) {
    if (auto reply = std::exchange(reply_, nullptr)) {
      reply->succeed_packed_strings(std::move(packed), count);
    }
  }
  // Whether a list of strings is best replied with as JSON text (see ReplyChannel).
  bool takes_json_strings() const { return reply_ != nullptr && reply_->takes_json_strings(); }
  // Replies with a list of strings as JSON text (see ReplyChannel); a second reply of any kind is
  // ignored.
  void succeed_json_strings(SharedText json, std::size_t count) {
    if (auto reply = std::exchange(reply_, nullptr)) {
      reply->succeed_json_strings(std::move(json), count);
    }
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
  std::stop_token stop_;
};

// The application's handler for invokes. It takes the invoke over and must reply exactly once.
using InvokeHandler = std::function<void(Invoke)>;

}  // namespace pathmole
