#include "shell/invoke_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace pathmole {

struct InvokeQueue::State {
  InvokeHandler handler;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Invoke> pending;  // guarded by mutex
  bool stopping = false;       // guarded by mutex
};

InvokeQueue::InvokeQueue(InvokeHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Detached: at the end of the program a search may still be walking a huge tree, and the
  // window must close without waiting for it.
  std::thread([state = state_] { work(state); }).detach();
}

InvokeQueue::~InvokeQueue() {
  std::deque<Invoke> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->pending);
  }
  state_->wake.notify_one();
  // `dropped` goes out of scope here, outside the lock: their channels decide what an unanswered
  // call gets.
}

void InvokeQueue::submit(Invoke invoke) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->pending.push_back(std::move(invoke));
  }
  state_->wake.notify_one();
}

void InvokeQueue::work(const std::shared_ptr<State>& state) {
  while (true) {
    std::unique_lock lock(state->mutex);
    state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
    if (state->stopping) return;
    Invoke invoke = std::move(state->pending.front());
    state->pending.pop_front();
    lock.unlock();
    try {
      state->handler(std::move(invoke));
    } catch (...) {
      // The handler promises to reply and not to throw; if it broke that promise the invoke's
      // channel has already been destroyed and answered for it. Keep serving the others.
    }
  }
}

}  // namespace pathmole
