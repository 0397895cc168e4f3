// The per-call task runtime of an optimize call: worker threads that run
// spawned jobs and coroutine tasks, a pool of blocking threads for work
// that waits on the outside world (an external program), and handles that
// carry a job's value or a description of the fault that ended it.
//
// Threads start with the first job that needs them, so a call that plans
// from estimates alone pays for no thread at all.  Shutting down waits for
// every thread it started, work in progress included.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "optimizer/lib/task.hpp"

namespace halvorn {

// A job that did not return normally: which job, and what ended it.
struct JobFault {
  std::string description;
};

template <class T>
using JobResult = std::expected<T, JobFault>;

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<JobResult<T>> future) : future_(std::move(future)) {}
  // Waits for the job to end.
  JobResult<T> join() { return future_.get(); }

 private:
  std::future<JobResult<T>> future_;
};

// "task '<name>' panicked with message \"<what>\"", or without a message part
// when the fault carries none.
std::string describe_fault(const std::string& job_name, std::exception_ptr fault);

// Calls `job`, turning an exception that escapes it into a JobFault.
template <class F>
JobResult<std::invoke_result_t<F&>> run_guarded(const std::string& name, F& job) {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      job();
      return {};
    } else {
      return JobResult<T>(job());
    }
  } catch (...) {
    return std::unexpected(JobFault{describe_fault(name, std::current_exception())});
  }
}

class TaskRuntime;

// co_await-ed by a Task: runs a job on the blocking pool and resumes the
// task on a worker with the job's JobResult.
template <class R>
class BlockingAwaiter {
 public:
  BlockingAwaiter(TaskRuntime& runtime, std::string name, std::function<R()> job)
      : runtime_(runtime), name_(std::move(name)), job_(std::move(job)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task);
  JobResult<R> await_resume() { return std::move(*result_); }

 private:
  TaskRuntime& runtime_;
  std::string name_;
  std::function<R()> job_;
  std::optional<JobResult<R>> result_;
};

class TaskRuntime {
 public:
  // A runtime of `workers` threads (0: one per available processor, at
  // least 2).  The blocking pool grows on demand up to `blocking_threads`;
  // more blocking jobs wait for a free thread.
  static Result<std::unique_ptr<TaskRuntime>> create(std::size_t workers = 0,
                                                     std::size_t blocking_threads = 64);

  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  ~TaskRuntime() { shutdown(); }

  // Runs `job` on a worker thread; `name` appears in a fault's description.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn(std::string name, F job);

  // Starts `task` on a worker thread.  An exception that escapes the task
  // is its fault.
  template <class T>
  JoinHandle<T> spawn(std::string name, Task<T> task);

  // For a Task to co_await: `job` runs on the blocking pool, where it may
  // wait as long as it likes without holding up the workers.
  template <class F>
  BlockingAwaiter<std::invoke_result_t<F&>> run_blocking(std::string name, F job) {
    return BlockingAwaiter<std::invoke_result_t<F&>>(*this, std::move(name), std::move(job));
  }

  // Queues the resumption of a suspended task on the workers.  After
  // shutdown it resumes the task on the calling thread instead, so no task
  // is ever left hanging.
  void resume_later(std::coroutine_handle<> task);

  // Waits until no job is queued or running on either pool, then joins
  // every thread.  A task that goes on from a worker to the blocking pool
  // and back keeps the runtime busy the whole way, so it finishes rather
  // than being refused half-way; a task suspended on something else (a
  // semaphore permit) is not waited for.  Later spawns run nothing and
  // report a fault.  Safe to call more than once; not from a job.
  void shutdown();

  // Threads started so far.
  std::size_t started_workers() const;
  std::size_t started_blocking_threads() const;

  // Queues `job` on the blocking pool, starting a thread when none is idle
  // and the pool is not full.  Fails once the pool is shut down.
  Status enqueue_blocking(std::function<void()> job);

 private:
  // One queue served by a set of threads.
  struct Pool {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t limit = 0;
    bool stopping = false;
  };

  TaskRuntime(std::size_t workers, std::size_t blocking_threads);
  // Queues `job` on the workers, starting them first if none runs yet.
  // Fails when the runtime is shut down or no thread can be started.
  Status enqueue(std::function<void()> job);
  Status enqueue_on(Pool& pool, std::function<void()> job, bool start_all);
  void job_done();
  static void serve(Pool& pool);
  static void stop(Pool& pool);

  Pool workers_;
  Pool blocking_;
  // Jobs queued or running on either pool; shutdown waits for none.
  std::mutex busy_mutex_;
  std::condition_variable idle_;
  std::size_t busy_ = 0;
};

template <class F>
JoinHandle<std::invoke_result_t<F&>> TaskRuntime::spawn(std::string name, F job) {
  using T = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<JobResult<T>>>();
  JoinHandle<T> handle(promise->get_future());
  auto queued = enqueue([promise, name, job = std::move(job)]() mutable {
    promise->set_value(run_guarded(name, job));
  });
  if (!queued) {
    promise->set_value(
        std::unexpected(JobFault{"task '" + name + "' was cancelled: " + queued.error().text()}));
  }
  return handle;
}

template <class T>
JoinHandle<T> TaskRuntime::spawn(std::string name, Task<T> task) {
  auto promise = std::make_shared<std::promise<JobResult<T>>>();
  JoinHandle<T> handle(promise->get_future());
  auto coroutine = task.release();
  coroutine.promise().on_finish = [promise, name](typename Task<T>::promise_type& finished) {
    if (finished.fault) {
      promise->set_value(std::unexpected(JobFault{describe_fault(name, finished.fault)}));
    } else {
      promise->set_value(JobResult<T>(std::move(*finished.value)));
    }
  };
  auto queued = enqueue([coroutine] { coroutine.resume(); });
  if (!queued) {
    coroutine.destroy();
    promise->set_value(
        std::unexpected(JobFault{"task '" + name + "' was cancelled: " + queued.error().text()}));
  }
  return handle;
}

template <class R>
bool BlockingAwaiter<R>::await_suspend(std::coroutine_handle<> task) {
  auto queued = runtime_.enqueue_blocking([this, task] {
    result_.emplace(run_guarded(name_, job_));
    // The task may run, and this awaiter end with it, from here on.
    runtime_.resume_later(task);
  });
  if (queued) return true;  // nothing of this object may be touched now
  result_.emplace(std::unexpected(
      JobFault{"task '" + name_ + "' was cancelled: " + queued.error().text()}));
  return false;
}

}  // namespace halvorn
