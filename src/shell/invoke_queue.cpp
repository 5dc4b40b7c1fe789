#include "shell/invoke_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace pathmole {

// A call waiting for its turn: an invoke, or a message still to be read and the channel that
// its call replies on.
struct InvokeQueue::Item {
  std::optional<Invoke> invoke;
  TakenInvoke message;
  std::unique_ptr<ReplyChannel> reply;
  std::stop_token stop;
};

struct InvokeQueue::State {
  InvokeHandler handler;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> pending;  // guarded by mutex
  bool stopping = false;     // guarded by mutex
};

InvokeQueue::InvokeQueue(InvokeHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Detached: at the end of the program a search may still be walking a huge tree, and the
  // window must close without waiting for it.
  std::thread([state = state_] { work(state); }).detach();
}

InvokeQueue::~InvokeQueue() {
  std::deque<Item> dropped;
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
  push(Item{std::move(invoke), {}, nullptr, {}});
}

void InvokeQueue::submit_message(TakenInvoke message, std::unique_ptr<ReplyChannel> reply,
                                 std::stop_token stop) {
  push(Item{std::nullopt, std::move(message), std::move(reply), std::move(stop)});
}

// Reads the message of `item` into the invoke it makes; nothing when it cannot be read, after
// failing the call with the reason.
std::optional<Invoke> InvokeQueue::read(Item& item) {
  auto read = read_invoke_message(item.message);
  if (auto* error = std::get_if<std::string>(&read)) {
    item.reply->fail(std::move(*error));
    return std::nullopt;
  }
  auto& call = std::get<InvokeMessage>(read);
  return Invoke(std::move(call.command), std::move(call.args), std::move(item.reply),
                std::move(item.stop));
}

void InvokeQueue::push(Item item) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->pending.push_back(std::move(item));
  }
  state_->wake.notify_one();
}

void InvokeQueue::work(const std::shared_ptr<State>& state) {
  while (true) {
    std::unique_lock lock(state->mutex);
    state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
    if (state->stopping) return;
    Item item = std::move(state->pending.front());
    state->pending.pop_front();
    lock.unlock();
    try {
      if (!item.invoke) item.invoke = read(item);
      if (item.invoke) state->handler(std::move(*item.invoke));
    } catch (...) {
      // The handler promises to reply and not to throw; if it broke that promise (or a reply ran
      // out of memory) the invoke's channel has already been destroyed and answered for it. Keep
      // serving the others.
    }
  }
}

}  // namespace pathmole
