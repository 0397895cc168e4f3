// A counting semaphore for Tasks: a task that finds no permit free is
// suspended, not blocked, and is resumed on a worker of the TaskRuntime
// when a permit is handed to it.  Permits are released by destroying the
// Permit that acquire() yields, whatever way the holder leaves its scope.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "optimizer/lib/task_runtime.hpp"

namespace halvorn {

class AsyncSemaphore {
 public:
  AsyncSemaphore(TaskRuntime& runtime, std::size_t permits) noexcept
      : runtime_(runtime), available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  class [[nodiscard]] Permit {
   public:
    explicit Permit(AsyncSemaphore* owner) noexcept : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    AsyncSemaphore* owner_;
  };

  class Acquire {
   public:
    explicit Acquire(AsyncSemaphore& owner) noexcept : owner_(owner) {}
    bool await_ready() const noexcept { return false; }
    // False (go on at once) when a permit was free.
    bool await_suspend(std::coroutine_handle<> task) { return owner_.take_or_wait(task); }
    Permit await_resume() noexcept { return Permit(&owner_); }

   private:
    AsyncSemaphore& owner_;
  };

  // co_await acquire() yields a Permit.
  Acquire acquire() noexcept { return Acquire(*this); }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  // Takes a free permit (false), or queues `task` to be handed the next one
  // released (true).
  bool take_or_wait(std::coroutine_handle<> task) {
    std::lock_guard lock(mutex_);
    if (available_ > 0) {
      --available_;
      return false;
    }
    waiting_.push_back(task);
    return true;
  }

  // Hands the permit straight to the longest-waiting task, or returns it.
  void release() {
    std::coroutine_handle<> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        ++available_;
        return;
      }
      next = waiting_.front();
      waiting_.pop_front();
    }
    runtime_.resume_later(next);
  }

  TaskRuntime& runtime_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::coroutine_handle<>> waiting_;
};

}  // namespace halvorn
