// The machinery under the measured fallback: coroutine tasks on the per-call
// runtime, the asynchronous semaphore, and the benchmark runner with a
// scripted Measurement in place of the external programs.
//
// Waits that only exist to turn a deadlock into a failure use kHangGuard;
// no test depends on how fast anything runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/benchmark/benchmark_runner.hpp"
#include "optimizer/lib/async_semaphore.hpp"
#include "optimizer/lib/progress.hpp"
#include "optimizer/lib/task.hpp"
#include "optimizer/lib/task_runtime.hpp"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Spawns coroutine Tasks on a private TaskRuntime and checks that results, exceptions and
// cancellations all arrive at JoinHandle::join, either as values or as "panicked" and "cancelled"
// error descriptions. Shared helpers coordinate the threads: Gauge records how many jobs run at
// once, Gate holds blocking jobs until the test opens it, and Park suspends a task so the test
// chooses when it resumes. The AsyncSemaphore tests count permits around awaited jobs. The
// run_benchmarks tests script a Measurement that uses config.threads as the candidate index, and
// collect_outcomes, program_time_limit and time_limit_warning are called directly. Each test
// builds its own runtime, so no state is shared between tests.
constexpr auto kHangGuard = 60s;

// Defaults to two workers and at most 64 blocking threads; a creation failure is recorded as a
// test failure before the result is unwrapped.
std::unique_ptr<TaskRuntime> make_runtime(std::size_t workers = 2, std::size_t blocking = 64) {
  auto rt = TaskRuntime::create(workers, blocking);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Counts how many holders are inside at once and the most there ever were.
struct Gauge {
  // Number of holders currently between enter() and leave().
  std::atomic<int> inside{0};
  // Highest value inside has reached; only ever raised.
  std::atomic<int> peak{0};

  void enter() {
    const int now = ++inside;
    int seen = peak.load();
    // On failure compare_exchange_weak reloads seen, so the loop stops once the store succeeds or
    // another thread has stored a peak at least as high. Example: now 3, seen 2 stores 3; if a
    // rival stored 4 first, seen becomes 4 and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  // Leaves peak alone, so it keeps the highest count ever seen.
  void leave() { --inside; }
};

// A one-shot gate with a hang guard: open() lets every waiter through.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the mutex so a waiter testing the predicate cannot miss the
      // notification.
      open_ = true;
    }
    wake_.notify_all();
  }
  // True when the gate opened, false when the guard ran out.
  bool wait() {
    std::unique_lock lock(mutex_);
    // Gives the predicate's final value: true once open_ is set, false if kHangGuard passes first.
    return wake_.wait_for(lock, kHangGuard, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  // Never reset, so after open() every later wait() returns at once.
  bool open_ = false;
};

// ---------------------------------------------------------------------------
// Tasks on the runtime

Task<int> add_on_blocking_pool(TaskRuntime& rt, int a, int b) {
  // The blocking job yields 2 + 3 = 5 and the task scales it, so join is expected to give 50.
  JobResult<int> sum = co_await rt.run_blocking("add", [a, b] { return a + b; });
  co_return sum.value() * 10;
}

// std_exception chooses between a std::runtime_error whose message includes the job's result (1)
// and a bare int, which carries no message.
Task<int> throw_after_wait(TaskRuntime& rt, bool std_exception) {
  JobResult<int> got = co_await rt.run_blocking("noop", [] { return 1; });
  if (std_exception) throw std::runtime_error("after " + std::to_string(*got) + " wait");
  throw 3;
}

Task<int> throw_at_once() {
  // Thrown on the first resumption, before any co_await; the co_return below is what makes this
  // function a coroutine.
  throw std::logic_error("before any wait");
  co_return 0;
}

// A message appears in the description only for std::exception types; the int thrown by 'bare'
// gives just "panicked".
TEST(CoroutineTask, ValueAndFaultReachTheJoinHandle) {
  auto rt = make_runtime();
  auto value = rt->spawn("sum", add_on_blocking_pool(*rt, 2, 3));
  auto fault = rt->spawn("faulty", throw_after_wait(*rt, true));
  auto bare = rt->spawn("bare", throw_after_wait(*rt, false));
  auto early = rt->spawn("early", throw_at_once());

  EXPECT_EQ(value.join().value(), 50);
  EXPECT_EQ(fault.join().error().description,
            "task 'faulty' panicked with message \"after 1 wait\"");
  EXPECT_EQ(bare.join().error().description, "task 'bare' panicked");
  EXPECT_EQ(early.join().error().description,
            "task 'early' panicked with message \"before any wait\"");
}

TEST(CoroutineTask, BlockingJobFaultIsAValueForTheTask) {
  // An exception in the blocking job does not end the task: the task reads
  // it as a fault and decides.
  auto rt = make_runtime();
  // The lambda coroutine is called at once with *rt. Its JobResult is false on a fault, and the
  // description names the blocking job 'inner', not the task 'outer'.
  auto handle = rt->spawn("outer", [](TaskRuntime& runtime) -> Task<std::string> {
    JobResult<int> got = co_await runtime.run_blocking(
        "inner", []() -> int { throw std::runtime_error("inner broke"); });
    co_return got ? std::string("no fault") : got.error().description;
  }(*rt));
  EXPECT_EQ(handle.join().value(), "task 'inner' panicked with message \"inner broke\"");
}

// Each task waits on the blocking pool for a job that returns only once all
// six jobs have started.  Two workers can carry that only if a waiting task
// gives its worker back.
Task<int> meet_on_blocking_pool(TaskRuntime& rt, std::mutex& m, std::condition_variable& cv,
                                int& arrived, int expected, int index) {
  // Each job counts itself in and then blocks until all expected jobs have arrived. A false return
  // means the guard ran out, which turns the task's result into -1.
  JobResult<bool> met = co_await rt.run_blocking("meet", [&m, &cv, &arrived, expected] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, kHangGuard, [&] { return arrived >= expected; });
  });
  co_return met.value() ? index : -1;
}

TEST(CoroutineTask, WaitingTaskDoesNotHoldAWorker) {
  // Two workers only, so six tasks can finish only if a suspended task frees its worker.
  auto rt = make_runtime(2);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kTasks = 6;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(rt->spawn("meet " + std::to_string(i),
                                meet_on_blocking_pool(*rt, m, cv, arrived, kTasks, i)));
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(handles[i].join().value(), i);
  // Six tasks still start only the two configured workers.
  EXPECT_EQ(rt->started_workers(), 2u);
  // Every job blocks until all six have begun, so at least six blocking threads must have started.
  EXPECT_GE(rt->started_blocking_threads(), static_cast<std::size_t>(kTasks));
}

Task<int> hold_blocking_thread(TaskRuntime& rt, Gauge& gauge) {
  JobResult<int> done = co_await rt.run_blocking("hold", [&gauge] {
    gauge.enter();
    std::this_thread::sleep_for(5ms);
    gauge.leave();
    return 1;
  });
  co_return done.value();
}

TEST(CoroutineTask, BlockingPoolStaysWithinItsLimit) {
  // The blocking pool is capped at two threads, so six of the eight jobs must queue.
  auto rt = make_runtime(2, 2);
  Gauge gauge;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(rt->spawn("hold", hold_blocking_thread(*rt, gauge)));
  for (auto& h : handles) EXPECT_EQ(h.join().value(), 1);
  // A peak above two would mean the cap was exceeded.
  EXPECT_LE(gauge.peak.load(), 2);
  EXPECT_LE(rt->started_blocking_threads(), 2u);
}

Task<int> sleep_then_count(TaskRuntime& rt, std::atomic<int>& resumed) {
  JobResult<int> slept = co_await rt.run_blocking("sleep", [] {
    std::this_thread::sleep_for(20ms);
    return 1;
  });
  // Runs on a worker after the blocking job: shutdown must wait for it too.
  ++resumed;
  co_return slept.value();
}

TEST(CoroutineTask, ShutdownJoinsTasksInTheMiddleOfTheirWork) {
  auto rt = make_runtime(2);
  std::atomic<int> resumed{0};
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(rt->spawn("sleeper", sleep_then_count(*rt, resumed)));
  // Called while all five tasks are still sleeping in their blocking jobs.
  rt->shutdown();
  EXPECT_EQ(resumed.load(), 5);
  // After shutdown both thread counts read zero again.
  EXPECT_EQ(rt->started_workers(), 0u);
  EXPECT_EQ(rt->started_blocking_threads(), 0u);
  // Results of tasks finished during shutdown can still be joined.
  for (auto& h : handles) EXPECT_EQ(h.join().value(), 1);
  rt->shutdown();  // a second call is harmless
}

// Suspends its task and leaves the handle where the test can resume it.
struct Park {
  std::atomic<std::coroutine_handle<>>* slot;
  // Always suspends. await_suspend returns void, so the task stays suspended until someone resumes
  // the stored handle, and its worker is free meanwhile.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) noexcept { slot->store(task); }
  void await_resume() const noexcept {}
};

Task<std::string> park_then_block(TaskRuntime& rt, std::atomic<std::coroutine_handle<>>& slot) {
  co_await Park{&slot};
  JobResult<int> late = co_await rt.run_blocking("late job", [] { return 1; });
  co_return late ? std::string("ran") : late.error().description;
}

TEST(CoroutineTask, WorkAfterShutdownIsRefusedWithAFault) {
  auto rt = make_runtime(2);
  std::atomic<std::coroutine_handle<>> parked{nullptr};
  auto handle = rt->spawn("parked", park_then_block(*rt, parked));
  while (!parked.load()) std::this_thread::yield();
  rt->shutdown();

  // A task resumed after shutdown runs on the caller; its blocking job is
  // refused and it goes on with a cancelled fault instead of hanging.
  rt->resume_later(parked.load());
  // The fault is named after the refused job, 'late job', not the task 'parked'.
  EXPECT_EQ(handle.join().value(), "task 'late job' was cancelled: runtime is shut down");

  // A task spawned after shutdown never runs and its frame is freed.
  auto frame_alive = std::make_shared<int>(0);
  // The shared_ptr argument is held in the coroutine frame, so use_count shows whether the frame
  // is alive.
  auto never = rt->spawn("too late", [](std::shared_ptr<int> keep) -> Task<int> {
    co_return *keep + 1;
  }(frame_alive));
  EXPECT_EQ(never.join().error().description,
            "task 'too late' was cancelled: runtime is shut down");
  // A count of 1 shows the frame of the never-run task has been destroyed.
  EXPECT_EQ(frame_alive.use_count(), 1);
}

TEST(CoroutineTask, UnspawnedTaskNeverRunsAndIsFreed) {
  auto frame_alive = std::make_shared<int>(0);
  bool ran = false;
  {
    // Creating the Task does not run its body; the frame exists but only runs once it is spawned.
    auto task = [](std::shared_ptr<int> keep, bool& flag) -> Task<int> {
      flag = true;
      co_return *keep;
    }(frame_alive, ran);
    // Two owners: the test's pointer and the copy in the suspended frame.
    EXPECT_EQ(frame_alive.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  // Leaving the scope destroyed the frame without running it.
  EXPECT_EQ(frame_alive.use_count(), 1);
}

// Threads start lazily: creating the runtime starts none, and the first spawn starts every worker.
TEST(CoroutineTask, NoThreadStartsBeforeTheFirstJob) {
  auto rt = make_runtime(3);
  EXPECT_EQ(rt->started_workers(), 0u);
  EXPECT_EQ(rt->started_blocking_threads(), 0u);
  // spawn also accepts a plain callable, not just a Task, and no blocking thread is needed for it.
  EXPECT_EQ(rt->spawn("one", [] { return 1; }).join().value(), 1);
  EXPECT_EQ(rt->started_workers(), 3u);
  EXPECT_EQ(rt->started_blocking_threads(), 0u);
}

// ---------------------------------------------------------------------------
// AsyncSemaphore

Task<int> use_permit(TaskRuntime& rt, AsyncSemaphore& sem, Gauge& gauge, int index) {
  // The permit is a local in the frame, so it is released when the frame ends, whether the task
  // returns or throws.
  const auto permit = co_await sem.acquire();
  JobResult<int> done = co_await rt.run_blocking("use", [&gauge, index] {
    gauge.enter();
    std::this_thread::sleep_for(3ms);
    gauge.leave();
    return index;
  });
  co_return done.value();
}

TEST(AsyncSemaphore, NeverMorePermitsOutThanItsCount) {
  auto rt = make_runtime(2);
  AsyncSemaphore sem(*rt, 2);
  Gauge gauge;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(rt->spawn("user", use_permit(*rt, sem, gauge, i)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(handles[i].join().value(), i);
  EXPECT_LE(gauge.peak.load(), 2);
  // Every permit is back once all ten tasks have finished.
  EXPECT_EQ(sem.available(), 2u);
}

Task<int> hold_until(AsyncSemaphore& sem, TaskRuntime& rt, Gate& gate, std::atomic<int>& holding,
                     bool fail) {
  const auto permit = co_await sem.acquire();
  // Counted only after the permit is granted, so holding is the number of grants so far.
  ++holding;
  JobResult<bool> opened = co_await rt.run_blocking("hold", [&gate] { return gate.wait(); });
  // Throws while the permit is still held, after the job has returned.
  if (fail) throw std::runtime_error("holder failed");
  co_return opened.value() ? 1 : 0;
}

TEST(AsyncSemaphore, PermitComesBackWhenTheHolderFails) {
  auto rt = make_runtime(2);
  AsyncSemaphore sem(*rt, 1);
  Gate gate;
  std::atomic<int> holding{0};
  auto failing = rt->spawn("failing", hold_until(sem, *rt, gate, holding, true));
  while (holding.load() == 0) std::this_thread::yield();
  EXPECT_EQ(sem.available(), 0u);

  // Both wait without a permit until the holder is gone.
  auto second = rt->spawn("second", hold_until(sem, *rt, gate, holding, false));
  auto third = rt->spawn("third", hold_until(sem, *rt, gate, holding, false));
  // The gate is still shut and the single permit is taken, so neither new task can have acquired
  // it yet.
  EXPECT_EQ(holding.load(), 1);
  gate.open();

  EXPECT_EQ(failing.join().error().description,
            "task 'failing' panicked with message \"holder failed\"");
  EXPECT_EQ(second.join().value(), 1);
  EXPECT_EQ(third.join().value(), 1);
  // Both waiters got the permit after the failing holder released it by throwing.
  EXPECT_EQ(holding.load(), 3);
  EXPECT_EQ(sem.available(), 1u);
}

// ---------------------------------------------------------------------------
// run_benchmarks

RuntimeConfig candidate(std::uint32_t index, std::uint32_t batch_size = 512) {
  // The thread count carries the index, so a measurement knows its candidate.
  return RuntimeConfig{RuntimeKind::LlamaCpp, Quantization::Q4_K_M, index, batch_size, 0};
}

// Candidates 0 to count-1, each with its index in the thread count.
std::vector<RuntimeConfig> candidates(std::uint32_t count) {
  std::vector<RuntimeConfig> list;
  for (std::uint32_t i = 0; i < count; ++i) list.push_back(candidate(i));
  return list;
}

ModelInfo test_model() {
  ModelInfo model;
  // Compared below to check that every measurement receives this path.
  model.path = "/models/test.gguf";
  model.param_count = 1000;
  return model;
}

BenchmarkResult metrics_for(std::uint32_t index) {
  // Distinct for each index: index 3 gives {3.5, 10.0, 3}; the first field is what the tests read
  // as tokens_per_sec.
  return BenchmarkResult{static_cast<double>(index) + 0.5, 10.0, index};
}

// An empty candidate list returns at once, before any thread starts or any progress is written.
TEST(RunBenchmarks, EmptyListStartsNothing) {
  auto rt = make_runtime(2);
  CapturedProgress progress;
  std::atomic<int> calls{0};
  const Measurement measure = [&calls](const RuntimeConfig&, const ModelInfo&, std::string_view) {
    ++calls;
    return Result<BenchmarkResult>(BenchmarkResult{});
  };
  EXPECT_TRUE(run_benchmarks({}, test_model(), *rt, measure, progress).empty());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rt->started_workers(), 0u);
  EXPECT_EQ(rt->started_blocking_threads(), 0u);
  EXPECT_TRUE(progress.lines().empty());
}

// Nine measurements; the first three to start wait until three are in
// progress (so the limit is reached whenever it is allowed), and
// candidate 0 waits until every other candidate has finished (so later
// candidates finish first).  Candidate 0 holding a permit while it waits
// leaves two for the rest, so the script cannot deadlock a correct runner.
TEST(RunBenchmarks, AtMostThreeAtOnceAndOutcomesInCandidateOrder) {
  constexpr std::uint32_t kCount = 9;
  auto rt = make_runtime(2);
  CapturedProgress progress;

  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  int peak = 0;
  int started = 0;
  std::vector<std::uint32_t> finished;
  bool guard_ran_out = false;
  std::vector<std::string> seen_prompts;
  std::vector<std::string> seen_paths;

  const Measurement measure = [&](const RuntimeConfig& config, const ModelInfo& model,
                                  std::string_view prompt) -> Result<BenchmarkResult> {
    // The candidate's index comes from its thread count, as set by candidate().
    const std::uint32_t index = config.threads;
    std::unique_lock lock(m);
    seen_prompts.emplace_back(prompt);
    seen_paths.push_back(model.path);
    ++in_flight;
    peak = std::max(peak, in_flight);
    ++started;
    cv.notify_all();
    // The first three to start block until three are in flight at once, so the peak reaches three
    // if the runner allows it.
    if (started <= 3 && !cv.wait_for(lock, kHangGuard, [&] { return in_flight >= 3; })) {
      guard_ran_out = true;
    }
    // Candidate 0 keeps its permit until the other eight have finished, which forces it to finish
    // last.
    if (index == 0 &&
        !cv.wait_for(lock, kHangGuard, [&] { return finished.size() == kCount - 1; })) {
      guard_ran_out = true;
    }
    lock.unlock();
    // Later candidates sleep less, so they tend to overtake earlier ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(kCount - index));
    lock.lock();
    --in_flight;
    finished.push_back(index);
    cv.notify_all();
    return metrics_for(index);
  };

  const auto outcomes = run_benchmarks(candidates(kCount), test_model(), *rt, measure, progress);
  EXPECT_FALSE(guard_ran_out);
  // Three is forced by the scripted waits and must not be exceeded.
  EXPECT_EQ(peak, 3);
  ASSERT_EQ(finished.size(), kCount);
  EXPECT_EQ(finished.back(), 0u) << "candidate 0 is scripted to finish last";
  ASSERT_EQ(outcomes.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Outcomes come back in candidate order even though candidate 0 finished last.
    EXPECT_EQ(outcomes[i].config, candidate(i));
    ASSERT_TRUE(outcomes[i].result.has_value());
    EXPECT_EQ(*outcomes[i].result, metrics_for(i));
  }
  EXPECT_EQ(seen_prompts, std::vector<std::string>(kCount, std::string(kBenchmarkPrompt)));
  // The prompt is passed as kBenchmarkPrompt, 45 characters long.
  EXPECT_EQ(seen_prompts[0].size(), 45u);
  EXPECT_EQ(seen_paths, std::vector<std::string>(kCount, "/models/test.gguf"));
  // A run where every measurement succeeds writes no progress lines.
  EXPECT_TRUE(progress.lines().empty());
}

TEST(RunBenchmarks, PanickingMeasurementLeavesItsNeighboursAlone) {
  auto rt = make_runtime(2);
  CapturedProgress progress;
  const Measurement measure = [](const RuntimeConfig& config, const ModelInfo&,
                                 std::string_view) -> Result<BenchmarkResult> {
    // Indexes 1, 2 and 3 fail in three different ways: a std::exception, a non-standard throw and
    // a returned Error.
    if (config.threads == 1) throw std::runtime_error("exploded");
    if (config.threads == 2) throw 42;
    if (config.threads == 3) {
      return fail(Error(AdapterError::NotInstalled{"ollama", "get it"}).wrap("probing ollama"));
    }
    return metrics_for(config.threads);
  };
  std::vector<RuntimeConfig> list = candidates(5);
  // The Ollama config keeps threads 1, so it still throws "exploded"; its task name shows how
  // configs are described.
  list[1] = RuntimeConfig{RuntimeKind::Ollama, Quantization::Q8_0, 1, 256, 7};

  const auto outcomes = run_benchmarks(list, test_model(), *rt, measure, progress);
  ASSERT_EQ(outcomes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(outcomes[i].config, list[i]);
  EXPECT_EQ(outcomes[0].result.value(), metrics_for(0));
  EXPECT_EQ(outcomes[4].result.value(), metrics_for(4));

  ASSERT_FALSE(outcomes[1].result.has_value());
  // The task name is "measurement i+1 of n (...)", numbered from 1, and gets the "benchmark task
  // panicked: " prefix; batch size is not part of the name.
  EXPECT_EQ(outcomes[1].result.error().text(),
            "benchmark task panicked: task 'measurement 2 of 5 (Ollama/Q8_0/1 threads/7 "
            "gpu_layers)' panicked with message \"exploded\"");
  ASSERT_FALSE(outcomes[2].result.has_value());
  EXPECT_EQ(outcomes[2].result.error().text(),
            "benchmark task panicked: task 'measurement 3 of 5 (LlamaCpp/Q4_K_M/2 threads/0 "
            "gpu_layers)' panicked");

  // An adapter's own failure is handed on unchanged, variant and chain.
  ASSERT_FALSE(outcomes[3].result.has_value());
  // message() gives the outermost wrap context, while find_adapter searches the chain for the
  // original variant.
  EXPECT_EQ(outcomes[3].result.error().message(), "probing ollama");
  const auto* missing = outcomes[3].result.error().find_adapter<AdapterError::NotInstalled>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->binary, "ollama");

  // Failures are the selection's to report, not the runner's.
  EXPECT_TRUE(progress.lines().empty());
}

// Two candidates identical except for batch size must both be measured, not merged.
TEST(RunBenchmarks, CandidatesDifferingOnlyInBatchSizeAreBothMeasured) {
  auto rt = make_runtime(2);
  CapturedProgress progress;
  std::mutex m;
  std::vector<RuntimeConfig> measured;
  const Measurement measure = [&](const RuntimeConfig& config, const ModelInfo&,
                                  std::string_view) -> Result<BenchmarkResult> {
    std::lock_guard lock(m);
    measured.push_back(config);
    return BenchmarkResult{static_cast<double>(config.batch_size), 1.0, 1};
  };
  const std::vector<RuntimeConfig> list = {candidate(4, 256), candidate(4, 512)};
  const auto outcomes = run_benchmarks(list, test_model(), *rt, measure, progress);

  // Measurements run concurrently in no fixed order, so they are sorted before comparing.
  std::sort(measured.begin(), measured.end(),
            [](const RuntimeConfig& a, const RuntimeConfig& b) { return a.batch_size < b.batch_size; });
  EXPECT_EQ(measured, list);
  ASSERT_EQ(outcomes.size(), 2u);
  // tokens_per_sec carries the batch size, so each outcome can be traced to its candidate.
  EXPECT_EQ(outcomes[0].result.value().tokens_per_sec, 256.0);
  EXPECT_EQ(outcomes[1].result.value().tokens_per_sec, 512.0);
}

Task<BenchmarkOutcome> finished_outcome(std::uint32_t index) {
  // A finished task carrying the candidate and metrics for index.
  co_return BenchmarkOutcome{candidate(index), metrics_for(index)};
}

Task<BenchmarkOutcome> broken_outcome() {
  // Throws on first resumption; the co_return makes this a coroutine and is never reached.
  throw std::runtime_error("outer broke");
  co_return BenchmarkOutcome{candidate(99), BenchmarkResult{}};
}

// collect_outcomes keeps successful outcomes in their original order and drops failed joins,
// writing one progress line for each.
TEST(CollectOutcomes, AbnormalTaskIsReportedAndLeftOut) {
  auto rt = make_runtime(2);
  // A runtime already shut down, so anything spawned on it is cancelled.
  auto stopped = make_runtime(2);
  stopped->shutdown();

  std::vector<JoinHandle<BenchmarkOutcome>> tasks;
  tasks.push_back(rt->spawn("first", finished_outcome(0)));
  tasks.push_back(rt->spawn("second", broken_outcome()));
  tasks.push_back(rt->spawn("third", finished_outcome(2)));
  tasks.push_back(stopped->spawn("fourth", finished_outcome(3)));
  tasks.push_back(rt->spawn("fifth", finished_outcome(4)));

  CapturedProgress progress;
  const auto outcomes = collect_outcomes(std::move(tasks), progress);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].config, candidate(0));
  EXPECT_EQ(outcomes[1].config, candidate(2));
  EXPECT_EQ(outcomes[2].config, candidate(4));
  EXPECT_EQ(progress.lines(),
            (std::vector<std::string>{
                "benchmark outer task panicked: task 'second' panicked with message \"outer broke\"",
                "benchmark outer task panicked: task 'fourth' was cancelled: runtime is shut down"}));
}

// Each spawn on a shut-down runtime is cancelled, so the measurement never runs, the result is
// empty and each candidate gets one progress line.
TEST(RunBenchmarks, ShutDownRuntimeReportsEveryCandidateAndReturns) {
  auto rt = make_runtime(2);
  rt->shutdown();
  CapturedProgress progress;
  std::atomic<int> calls{0};
  const Measurement measure = [&calls](const RuntimeConfig& c, const ModelInfo&, std::string_view) {
    ++calls;
    return Result<BenchmarkResult>(metrics_for(c.threads));
  };
  EXPECT_TRUE(run_benchmarks(candidates(2), test_model(), *rt, measure, progress).empty());
  EXPECT_EQ(calls.load(), 0);
  ASSERT_EQ(progress.lines().size(), 2u);
  EXPECT_EQ(progress.lines()[0],
            "benchmark outer task panicked: task 'measurement 1 of 2 (LlamaCpp/Q4_K_M/0 "
            "threads/0 gpu_layers)' was cancelled: runtime is shut down");
}

// ---------------------------------------------------------------------------
// HALVORN_BENCH_TIMEOUT_S

struct LimitCase {
  const char* name;
  // A null pointer here stands for an unset variable, which is not the same as the empty string
  // case.
  const char* value;  // null: the variable is unset
  std::chrono::milliseconds expected;
};

// Parameterised over LimitCase, so each table row is its own named test.
class ProgramTimeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ProgramTimeLimit, PositiveSecondsOrTheDefault) {
  EXPECT_EQ(program_time_limit(GetParam().value), GetParam().expected);
}

// Ten minutes when the variable says nothing usable.
constexpr std::chrono::milliseconds kDefaultLimit = 600s;

// Values are read as decimal seconds, trimmed of spaces and allowed an exponent, then converted to
// milliseconds. Zero, negatives, anything under 1 ms such as "0.0004" (0.4 ms), words, trailing
// units, empty strings and nan all give the default, while inf and 1e30 are clamped to 10^9 s,
// which is 10^12 ms.
INSTANTIATE_TEST_SUITE_P(
    Values, ProgramTimeLimit,
    ::testing::Values(LimitCase{"unset", nullptr, kDefaultLimit},
                      LimitCase{"whole", "5", 5000ms},
                      LimitCase{"fraction", "0.5", 500ms},
                      LimitCase{"padded", " 2 ", 2000ms},
                      LimitCase{"exponent", "1e-3", 1ms},
                      LimitCase{"zero", "0", kDefaultLimit},
                      LimitCase{"negative", "-1", kDefaultLimit},
                      LimitCase{"below_a_millisecond", "0.0004", kDefaultLimit},
                      LimitCase{"word", "abc", kDefaultLimit},
                      LimitCase{"trailing_unit", "5s", kDefaultLimit},
                      LimitCase{"empty", "", kDefaultLimit},
                      // Beyond any real measurement: held at 10^9 s.
                      LimitCase{"infinite", "inf", std::chrono::milliseconds(1'000'000'000'000)},
                      LimitCase{"huge", "1e30", std::chrono::milliseconds(1'000'000'000'000)},
                      LimitCase{"nan", "nan", kDefaultLimit}),
    [](const auto& info) { return std::string(info.param.name); });

// Only rejected values produce a warning; an unset variable and "inf", which is clamped, do not.
// The warning quotes the value, the 0.001 minimum and the 600 s default.
TEST(ProgramTimeLimit, OnlyAValueThatCannotBeUsedIsWarnedAbout) {
  EXPECT_EQ(time_limit_warning(nullptr), std::nullopt);
  EXPECT_EQ(time_limit_warning("2.5"), std::nullopt);
  EXPECT_EQ(time_limit_warning("inf"), std::nullopt);
  EXPECT_EQ(time_limit_warning("5s"),
            "[halvorn] Warning: HALVORN_BENCH_TIMEOUT_S='5s' is not a number of seconds of at "
            "least 0.001; each program of a measurement may run 600 s");
  EXPECT_NE(time_limit_warning("0"), std::nullopt);
  EXPECT_NE(time_limit_warning(""), std::nullopt);
}

}  // namespace
}  // namespace halvorn
