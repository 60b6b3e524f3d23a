// The column pool itself: one process-wide set of worker threads, made on
// the first job that has work for them and grown to the largest thread count
// asked for, one job at a time, fork handlers that leave a child process with
// an empty pool, and shutdown.
//
// A job lives on its caller's stack. The caller posts it under the pool
// mutex; idle workers join it under the same mutex (taking ids 1, 2, ... in
// the order they join, up to the job's helper count) and then take task
// indices from the job's atomic counter without any lock. When the caller
// has no task left to take, it withdraws the job, so a worker that has not
// woken up yet never joins it, and waits for the workers that did to leave,
// calling poll() every 20 ms meanwhile. A second job asked for while one is
// running (from another thread, or from inside a task) runs on its caller's
// thread alone: it gets the results of the pool, only later.
#include "columns/pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

namespace kestrel::columns {

namespace detail {

namespace {

using clock = std::chrono::steady_clock;

constexpr unsigned max_workers = max_threads - 1;
constexpr auto poll_interval = std::chrono::milliseconds(20);

struct job {
  // Taken by every thread of the job; on a cache line of its own.
  alignas(64) std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  alignas(64) std::size_t tasks = 0;
  task_fn task = nullptr;
  void* task_context = nullptr;
  // Under the pool mutex: how many workers may join, how many did (their
  // ids are 1 .. joined), and how many of them have not left yet.
  unsigned helpers = 0;
  unsigned joined = 0;
  unsigned active = 0;
  // The job cannot finish: set by shutdown, and in a child process forked
  // from inside this job (from poll or a task), where the tasks the
  // parent's workers held never finish.
  bool lost = false;
};

struct state {
  std::mutex m;
  std::condition_variable work_cv;  // workers wait here for a job or for exit
  std::condition_variable done_cv;  // a caller waits here for its workers
  // All below under m, but live (read without the lock).
  job* posted = nullptr;   // the job workers may join, if any
  job* running = nullptr;  // the job holding the pool, if any
  pthread_t running_caller{};
  std::uint64_t generation = 0;  // counts posted jobs
  std::uint32_t epoch = 0;       // counts shutdowns; a worker of an older epoch exits
  unsigned count = 0;            // workers made in this epoch
  pthread_t handles[max_workers];
  std::atomic<unsigned> live{0};
};

// The state is never destroyed: workers may still wait on its condition
// variables while static objects are destroyed at exit.
alignas(state) unsigned char storage[sizeof(state)];

void before_fork() noexcept;
void after_fork_parent() noexcept;
void after_fork_child() noexcept;

// The state, published once made. The fork handlers and the workers read it
// from here rather than through pool(): a fork handler must not wait on the
// guard of pool()'s first use, which a thread the child does not have may
// hold, and the acquiring read orders them after the state was made.
std::atomic<state*> published{nullptr};

state& made() noexcept { return *published.load(std::memory_order_acquire); }

state& pool() noexcept {
  static state* const once = [] {
    state* s = new (storage) state();
    published.store(s, std::memory_order_release);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return s;
  }();
  return *once;
}

// The fork handlers: holding the mutex across fork() means the child's copy
// of the state is consistent (no job half posted, no worker half joined).
void before_fork() noexcept { made().m.lock(); }

void after_fork_parent() noexcept { made().m.unlock(); }

void after_fork_child() noexcept {
  state& p = made();
  // Only the forking thread exists in the child. If it is the caller of the
  // running job, that job must not wait for the parent's workers.
  job* orphan = nullptr;
  if (p.running != nullptr && pthread_equal(p.running_caller, pthread_self())) orphan = p.running;
  // Made afresh rather than unlocked: the copies of the mutex and condition
  // variables may hold the parent's waiters.
  new (&p) state();
  if (orphan != nullptr) {
    orphan->stop.store(true, std::memory_order_relaxed);
    orphan->active = 0;
    orphan->lost = true;
  }
}

// A worker's share of a job: tasks in increasing k until none is left or
// the job is stopped.
void work(job& j, unsigned id) noexcept {
  for (;;) {
    const std::size_t k = j.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= j.tasks || j.stop.load(std::memory_order_relaxed)) return;
    j.task(j.task_context, k, id);
  }
}

void* worker_main(void* arg) noexcept {
  const auto bits = reinterpret_cast<std::uintptr_t>(arg);
  const auto slot = static_cast<unsigned>(bits & 0xffff);
  const auto epoch = static_cast<std::uint32_t>(bits >> 16);
  char name[16];  // the kernel keeps 15 characters of a thread's name
  std::snprintf(name, sizeof name, "kestrel-wk-%u", (slot + 1) % 1000);
  pthread_setname_np(pthread_self(), name);

  state& p = made();
  std::uint64_t last = 0;  // the last job this worker joined
  std::unique_lock lock(p.m);
  for (;;) {
    p.work_cv.wait(lock, [&] {
      return p.epoch != epoch || (p.posted != nullptr && p.generation != last && p.posted->joined < p.posted->helpers);
    });
    if (p.epoch != epoch) break;
    job& j = *p.posted;
    last = p.generation;
    const unsigned id = ++j.joined;
    ++j.active;
    lock.unlock();
    work(j, id);
    lock.lock();
    // The caller may return, and its job vanish, as soon as this is seen.
    if (--j.active == 0) p.done_cv.notify_all();
  }
  lock.unlock();
  p.live.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

// Makes workers until there are `want` (under the mutex). They are made with
// every signal blocked, which they keep; the caller's mask is restored.
// Stops early, with fewer workers, when a thread cannot be made.
void grow(state& p, unsigned want) noexcept {
  if (p.count >= want) return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  while (p.count < want) {
    const auto bits = (static_cast<std::uintptr_t>(p.epoch) << 16) | p.count;
    pthread_t t;
    if (pthread_create(&t, nullptr, worker_main, reinterpret_cast<void*>(bits)) != 0) break;
    p.handles[p.count++] = t;
    p.live.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool run_alone(std::size_t tasks, task_fn task, void* task_context, poll_fn poll, void* poll_context) noexcept {
  for (std::size_t k = 0; k < tasks; ++k) {
    if (k > 0 && !poll(poll_context)) return false;
    task(task_context, k, 0);
  }
  return true;
}

}  // namespace

bool run_erased(std::size_t tasks, unsigned threads, task_fn task, void* task_context, poll_fn poll,
                void* poll_context) noexcept {
  if (threads > max_threads) threads = max_threads;
  // With one task (or one thread) there is nothing to share: no worker is
  // made or woken.
  if (threads <= 1 || tasks <= 1) return run_alone(tasks, task, task_context, poll, poll_context);

  state& p = pool();
  job j;
  j.tasks = tasks;
  j.task = task;
  j.task_context = task_context;
  unsigned workers = 0;
  {
    std::lock_guard lock(p.m);
    // When the pool is busy, this job runs on its own thread: waiting for
    // the pool instead would gain nothing over working right away.
    if (p.running == nullptr) {
      grow(p, threads - 1);
      j.helpers = static_cast<unsigned>(std::min<std::size_t>({threads - 1, tasks - 1, p.count}));
      workers = p.count;
    }
    if (j.helpers > 0) {
      p.running = &j;
      p.running_caller = pthread_self();
      p.posted = &j;
      ++p.generation;
    }
  }
  if (j.helpers == 0) return run_alone(tasks, task, task_context, poll, poll_context);
  if (j.helpers < workers) {
    for (unsigned i = 0; i < j.helpers; ++i) p.work_cv.notify_one();
  } else {
    p.work_cv.notify_all();
  }

  bool stopped = false;
  auto last_poll = clock::now();
  for (;;) {
    const std::size_t k = j.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= tasks || j.stop.load(std::memory_order_relaxed)) break;
    task(task_context, k, 0);
    if (j.next.load(std::memory_order_relaxed) >= tasks) break;
    if (!poll(poll_context)) {
      stopped = true;
      j.stop.store(true, std::memory_order_relaxed);
      break;
    }
    last_poll = clock::now();
  }

  std::unique_lock lock(p.m);
  // No task is left to take: a worker that joined now would find nothing.
  if (p.posted == &j) p.posted = nullptr;
  while (j.active > 0) {
    if (stopped) {
      p.done_cv.wait(lock);
      continue;
    }
    p.done_cv.wait_until(lock, last_poll + poll_interval);
    if (j.active == 0) break;
    if (clock::now() < last_poll + poll_interval) continue;
    // Polled without the lock: poll may run code that forks or asks for
    // another job.
    lock.unlock();
    const bool go = poll(poll_context);
    lock.lock();
    last_poll = clock::now();
    if (!go) {
      stopped = true;
      j.stop.store(true, std::memory_order_relaxed);
    }
  }
  if (p.running == &j) p.running = nullptr;
  return !stopped && !j.lost;
}

}  // namespace detail

void shutdown() noexcept {
  detail::state& p = detail::pool();
  pthread_t handles[detail::max_workers];
  unsigned n;
  {
    std::lock_guard lock(p.m);
    n = p.count;
    for (unsigned i = 0; i < n; ++i) handles[i] = p.handles[i];
    p.count = 0;
    ++p.epoch;
    // A job still running (a thread converting while the interpreter exits)
    // is stopped, so that joining its workers waits for the tasks they hold
    // only; its run returns false.
    if (p.running != nullptr) {
      p.running->stop.store(true, std::memory_order_relaxed);
      p.running->lost = true;
    }
  }
  p.work_cv.notify_all();
  for (unsigned i = 0; i < n; ++i) pthread_join(handles[i], nullptr);
}

unsigned live_workers() noexcept { return detail::pool().live.load(std::memory_order_acquire); }

}  // namespace kestrel::columns
