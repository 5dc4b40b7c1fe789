// Runs the application's invoke handler off the event-loop thread, one invoke at a time.
#pragma once

#include <memory>

#include "shell/invoke.h"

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

 private:
  struct State;
  // The worker's loop; it holds `state` for as long as it runs.
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the worker, which may outlive the queue
};

}  // namespace pathmole
