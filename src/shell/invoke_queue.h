// Runs the application's invoke handler off the event-loop thread, one invoke at a time.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "shell/invoke.h"
#include "shell/invoke_message.h"

namespace pathmole {

// A single worker thread that hands each submitted invoke to the handler in submission order,
// so replies come back in the order the page made its calls and a long call never blocks the
// caller's thread.
class InvokeQueue {
 public:
  // Starts the worker. `handler` runs only on the worker thread.
  explicit InvokeQueue(InvokeHandler handler);
  // Drops the invokes still waiting and returns at once, without waiting for one that is
  // running: the worker finishes that one (its reply goes out as usual) and then ends.
  ~InvokeQueue();

  InvokeQueue(const InvokeQueue&) = delete;
  InvokeQueue& operator=(const InvokeQueue&) = delete;

  // Queues `invoke` behind those already submitted.
  void submit(Invoke invoke);
  // Queues the call that `message` makes behind those already submitted. The worker reads the
  // message when its turn comes (a long argument takes a while to read) and hands the call, with
  // `stop` as its stop signal, to the handler, or fails it on `reply` with the reason it cannot be
  // read: a call that cannot be run is still answered in its place.
  void submit_message(TakenInvoke message, std::unique_ptr<ReplyChannel> reply,
                      std::stop_token stop = {});

 private:
  struct State;
  struct Item;
  // Queues `item` unless the queue is stopping.
  void push(Item item);
  // Reads the message of `item` into its invoke, or fails its call (see submit_message).
  static std::optional<Invoke> read(Item& item);
  // The worker's loop; it holds `state` for as long as it runs.
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the worker, which may outlive the queue
};

}  // namespace pathmole
