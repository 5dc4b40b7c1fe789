/*
 * These tests drive an InvokeQueue with small handler lambdas and judge it by the replies that
 * come back. Each invoke carries a RecordingChannel, which writes its outcome as one line of text
 * into a Replies log shared with the test, so the order of the lines is the order in which invokes
 * settled. Handlers run away from the test's thread, so the tests wait on that log before
 * asserting. Where timing matters, a promise holds the handler until the test releases it.
 */
#include "shell/invoke_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace pathmole {
namespace {

using namespace std::chrono_literals;

// Collects replies from every channel, in the order they arrive, from any thread.
class Replies {
 public:
  void add(std::string reply) {
    {
      // The inner block ends the lock before the notification, so a woken waiter does not run
      // straight into a mutex still held here.
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
    }
    changed_.notify_all();
  }
  // The replies once there are `count` of them, or what there is after a bounded wait.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A count of 0 is met at once, which makes wait_for(0) a snapshot of the log. On a timeout the
    // shorter list is returned, and the caller's comparison fails showing what did arrive.
    changed_.wait_for(lock, 10s, [&] { return replies_.size() >= count; });
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> replies_;
};

class RecordingChannel final : public ReplyChannel {
 public:
  RecordingChannel(std::shared_ptr<Replies> replies, std::string name)
      : replies_(std::move(replies)), name_(std::move(name)) {}
  // An invoke destroyed without an answer still leaves a line, so a lost call shows up in the log
  // instead of as a timeout.
  ~RecordingChannel() override {
    if (!settled_) replies_->add(name_ + ": dropped");
  }
  // The value is logged as JSON text, so a string keeps its quotes (running: "finished"), while an
  // error is logged bare.
  void succeed(nlohmann::json value) override { settle(name_ + ": " + value.dump()); }
  void fail(std::string error) override { settle(name_ + ": error " + error); }

 private:
  void settle(std::string text) {
    settled_ = true;
    replies_->add(std::move(text));
  }
  std::shared_ptr<Replies> replies_;
  std::string name_;
  bool settled_ = false;
};

// The command doubles as the channel's name, so each log line says which invoke it belongs to.
// Without args the invoke carries JSON null, which a handler that echoes its args logs as "slow:
// null".
Invoke make_invoke(const std::shared_ptr<Replies>& replies, const std::string& command,
                   nlohmann::json args = nullptr) {
  return Invoke(command, std::move(args), std::make_unique<RecordingChannel>(replies, command));
}

TEST(invoke_queue, runs_invokes_one_at_a_time_in_submission_order_off_the_callers_thread) {
  auto replies = std::make_shared<Replies>();
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  int running = 0;
  int most_at_once = 0;
  bool on_caller_thread = false;
  InvokeQueue queue([&](Invoke invoke) {
    {
      std::lock_guard lock(mutex);
      // Counting up on entry and down after the sleep means two overlapping handlers would push
      // the peak to 2.
      most_at_once = std::max(most_at_once, ++running);
      on_caller_thread = on_caller_thread || std::this_thread::get_id() == caller;
    }
    // Earlier calls take longer, so any overlap or reordering would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(invoke.args().get<int>()));
    {
      std::lock_guard lock(mutex);
      --running;
    }
    invoke.succeed(invoke.args());
  });
  // The sleeps run 50, 40, 30, 20, 10 ms. Were the calls run in parallel, c4 would tend to answer
  // first.
  for (int i = 0; i < 5; ++i)
    queue.submit(make_invoke(replies, "c" + std::to_string(i), 50 - i * 10));

  EXPECT_EQ(replies->wait_for(5),
            (std::vector<std::string>{"c0: 50", "c1: 40", "c2: 30", "c3: 20", "c4: 10"}));
  // Each handler updates the counters before it replies, so after five replies they are final. The
  // lock makes those writes visible to this thread.
  std::lock_guard lock(mutex);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(on_caller_thread);
}

TEST(invoke_queue, submit_returns_while_the_handler_is_still_busy) {
  auto replies = std::make_shared<Replies>();
  std::promise<void> release;
  // The handler waits on this for each invoke. Once the promise is set, later waits return at
  // once, so a single release lets both calls through.
  std::shared_future<void> released = release.get_future().share();
  InvokeQueue queue([released](Invoke invoke) {
    released.wait();
    invoke.fail("late");
  });
  queue.submit(make_invoke(replies, "slow"));
  queue.submit(make_invoke(replies, "next"));
  // This pause gives a queue that answered too early time to do so before the log is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(replies->wait_for(0).empty());  // nothing answered while the first is held
  release.set_value();
  EXPECT_EQ(replies->wait_for(2),
            (std::vector<std::string>{"slow: error late", "next: error late"}));
}

TEST(invoke_queue, reads_each_message_in_its_turn_and_answers_one_it_cannot_read_there) {
  auto replies = std::make_shared<Replies>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> handled;
  InvokeQueue queue([&, released](Invoke invoke) {
    if (invoke.command() == "slow") released.wait();
    {
      std::lock_guard lock(mutex);
      handled.push_back(invoke.command());
    }
    invoke.succeed(invoke.args());
  });
  // The argument's text is passed together with the shared pointer that owns its bytes, while the
  // literal command has static storage and passes a null owner.
  const auto owned = std::make_shared<const std::string>("/x");
  TakenInvoke readable{TakenText{"read", nullptr}, true,
                       std::vector<std::pair<std::string, TakenValue>>{
                           {"dir", TakenValue{true, TakenText{*owned, owned}}}},
                       std::nullopt};
  queue.submit(make_invoke(replies, "slow"));
  // A default TakenInvoke stands for a message that could not be read. It is queued between two
  // good calls to show that its error reply takes its turn like any other.
  queue.submit_message(TakenInvoke{}, std::make_unique<RecordingChannel>(replies, "malformed"));
  queue.submit_message(std::move(readable), std::make_unique<RecordingChannel>(replies, "read"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(replies->wait_for(0).empty());  // not answered ahead of the slow call
  release.set_value();
  EXPECT_EQ(replies->wait_for(3),
            (std::vector<std::string>{
                "slow: null",
                "malformed: error invalid invoke message: expected an object with a string "
                "`command`",
                "read: {\"dir\":\"/x\"}"}));
  // The handler records a command before replying, so the list is complete by now. "malformed" is
  // absent because the queue answered it without calling the handler.
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"slow", "read"}));
}

TEST(invoke_queue, keeps_serving_after_a_handler_throws_or_forgets_to_reply) {
  auto replies = std::make_shared<Replies>();
  // The handler takes the invoke by value, so throwing or returning early destroys it together
  // with its channel, and the channel then logs "dropped".
  InvokeQueue queue([](Invoke invoke) {
    if (invoke.command() == "throw") throw std::runtime_error("broken handler");
    if (invoke.command() == "forget") return;
    invoke.succeed(true);
  });
  queue.submit(make_invoke(replies, "throw"));
  queue.submit(make_invoke(replies, "forget"));
  queue.submit(make_invoke(replies, "ok"));
  // An invoke the handler drops still settles through its channel, and the next one runs.
  EXPECT_EQ(replies->wait_for(3),
            (std::vector<std::string>{"throw: dropped", "forget: dropped", "ok: true"}));
}

TEST(invoke_queue, destruction_does_not_wait_for_a_running_invoke_and_drops_the_waiting_ones) {
  auto replies = std::make_shared<Replies>();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The running call outlives the queue, so it holds its own copy of the future. Only "running"
  // sets the started promise, because setting a promise twice throws.
  auto queue = std::make_unique<InvokeQueue>([&started, released](Invoke invoke) {
    if (invoke.command() == "running") started.set_value();
    released.wait();
    invoke.succeed("finished");
  });
  queue->submit(make_invoke(replies, "running"));
  queue->submit(make_invoke(replies, "waiting"));
  // Without this wait the queue could be destroyed before the worker picked up "running", and both
  // calls might be dropped.
  started.get_future().wait();

  auto destroyed = std::async(std::launch::async, [&queue] { queue.reset(); });
  // A destructor that joined the worker would still be blocked here.
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(replies->wait_for(1), (std::vector<std::string>{"waiting: dropped"}));

  // The running invoke finishes on its own and still replies; nothing new is accepted.
  release.set_value();
  EXPECT_EQ(replies->wait_for(2),
            (std::vector<std::string>{"waiting: dropped", "running: \"finished\""}));
}

TEST(invoke_queue, hands_each_read_message_its_stop_signal) {
  auto replies = std::make_shared<Replies>();
  InvokeQueue queue(
      [](Invoke invoke) { invoke.succeed(invoke.stop().stop_requested() ? "stopped" : "going"); });
  std::stop_source stopped;
  stopped.request_stop();
  // This source has a stop state but no request, so "b" must see its own token and not the one
  // already stopped for "a".
  const std::stop_source going;
  queue.submit_message(TakenInvoke{TakenText{"a", nullptr}, true, std::nullopt, std::nullopt},
                       std::make_unique<RecordingChannel>(replies, "a"), stopped.get_token());
  queue.submit_message(TakenInvoke{TakenText{"b", nullptr}, true, std::nullopt, std::nullopt},
                       std::make_unique<RecordingChannel>(replies, "b"), going.get_token());
  EXPECT_EQ(replies->wait_for(2), (std::vector<std::string>{"a: \"stopped\"", "b: \"going\""}));
}

}  // namespace
}  // namespace pathmole
