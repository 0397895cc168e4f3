// A coroutine that runs as one task of the TaskRuntime.  It is started by
// TaskRuntime::spawn, runs on a worker thread until it waits for something
// (a semaphore permit, work on the blocking pool), and is resumed on a
// worker when that arrives, so a waiting task never holds a thread.  Its
// value, or the exception that ended it, reaches the JoinHandle that spawn
// returned.  A Task that is never spawned is destroyed unstarted.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvorn {

template <class T>
class [[nodiscard]] Task {
  static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "a task yields a value");

 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr fault;
    // Set by the runtime before the first resume: publishes the outcome.
    std::function<void(promise_type&)> on_finish;

    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      // The frame is no longer needed once the outcome is published.
      void await_suspend(std::coroutine_handle<promise_type> handle) noexcept {
        auto finish = std::move(handle.promise().on_finish);
        if (finish) finish(handle.promise());
        handle.destroy();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    template <class U>
    void return_value(U&& result) {
      value.emplace(std::forward<U>(result));
    }
    void unhandled_exception() noexcept { fault = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Hands the unstarted coroutine to its runner.
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace halvorn
