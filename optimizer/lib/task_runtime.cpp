#include "optimizer/lib/task_runtime.hpp"

#include <system_error>

#include "core/text.hpp"

namespace halvorn {

std::string describe_fault(const std::string& job_name, std::exception_ptr fault) {
  std::string what;
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (what.empty()) return "task '" + job_name + "' panicked";
  return "task '" + job_name + "' panicked with message \"" + what + "\"";
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads) {
  workers_.limit = workers;
  blocking_.limit = blocking_threads == 0 ? 1 : blocking_threads;
}

Result<std::unique_ptr<TaskRuntime>> TaskRuntime::create(std::size_t workers,
                                                         std::size_t blocking_threads) {
  if (workers == 0) {
    const unsigned n = std::thread::hardware_concurrency();
    workers = n < 2 ? 2 : n;
  }
  return std::unique_ptr<TaskRuntime>(new TaskRuntime(workers, blocking_threads));
}

Status TaskRuntime::enqueue_on(Pool& pool, std::function<void()> job, bool start_all) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return fail("runtime is shut down");
    // Workers all start with the first job; blocking threads one at a time,
    // when every started one is busy.
    const bool wanted = start_all ? pool.threads.empty()
                                  : pool.idle <= pool.queue.size() &&
                                        pool.threads.size() < pool.limit;
    if (wanted) {
      const std::size_t count = start_all ? pool.limit : 1;
      try {
        pool.threads.reserve(pool.threads.size() + count);
        for (std::size_t i = 0; i < count; ++i) {
          pool.threads.emplace_back([&pool] { serve(pool); });
        }
      } catch (const std::system_error& e) {
        // Threads that did start serve the queue; none at all is a failure.
        if (pool.threads.empty()) {
          return fail(cat("failed to start a worker thread: ", e.code().message()));
        }
      }
    }
    pool.queue.push_back([this, job = std::move(job)] {
      job();
      job_done();
    });
    // Counted before any thread can take it (that needs the pool's lock),
    // so the count cannot reach zero while a job hands its task on to the
    // other pool.
    std::lock_guard busy(busy_mutex_);
    ++busy_;
  }
  pool.wake.notify_one();
  return {};
}

void TaskRuntime::job_done() {
  bool idle = false;
  {
    std::lock_guard busy(busy_mutex_);
    idle = --busy_ == 0;
  }
  if (idle) idle_.notify_all();
}

Status TaskRuntime::enqueue(std::function<void()> job) {
  return enqueue_on(workers_, std::move(job), true);
}

Status TaskRuntime::enqueue_blocking(std::function<void()> job) {
  return enqueue_on(blocking_, std::move(job), false);
}

void TaskRuntime::resume_later(std::coroutine_handle<> task) {
  if (!enqueue([task] { task.resume(); })) task.resume();
}

void TaskRuntime::serve(Pool& pool) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(pool.mutex);
      ++pool.idle;
      pool.wake.wait(lock, [&pool] { return pool.stopping || !pool.queue.empty(); });
      --pool.idle;
      if (pool.queue.empty()) return;  // stopping, and nothing left to run
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    job();
  }
}

void TaskRuntime::stop(Pool& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    threads.swap(pool.threads);
  }
  pool.wake.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TaskRuntime::shutdown() {
  {
    std::unique_lock busy(busy_mutex_);
    idle_.wait(busy, [this] { return busy_ == 0; });
  }
  // Nothing runs now; a job that still arrives from outside is drained by
  // its pool's threads before they end.
  stop(blocking_);
  stop(workers_);
}

std::size_t TaskRuntime::started_workers() const {
  std::lock_guard lock(workers_.mutex);
  return workers_.threads.size();
}

std::size_t TaskRuntime::started_blocking_threads() const {
  std::lock_guard lock(blocking_.mutex);
  return blocking_.threads.size();
}

}  // namespace halvorn
