// Tests of the column pool (kestrel_src/columns/pool.cpp), as a plain
// program with no Python: every task exactly once, the threads a job really
// uses, stopping through poll, jobs from several threads at once and from
// inside a task, fork() with a live pool, shutdown and growth, and what the
// workers look like (signal mask, name). Prints one line per failed check and
// ends with "N passed, M failed"; exits non-zero when anything failed.
//
// Built and run by tools/tsan.sh; by hand, from the top of the tree:
//   g++ -std=c++20 -pthread -Ikestrel_src tests/cpp/test_pool.cpp kestrel_src/columns/pool.cpp
#include "columns/pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pool = kestrel::columns;

#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

namespace {

int checks_failed = 0;  // in the test now running

void check(bool ok, const char* what, const char* file, int line, long long detail = -1) {
  if (ok) return;
  ++checks_failed;
  if (detail >= 0) {
    std::printf("  FAILED %s:%d: %s (%lld)\n", file, line, what, detail);
  } else {
    std::printf("  FAILED %s:%d: %s\n", file, line, what);
  }
  std::fflush(stdout);
}
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)
#define CHECK_AT(cond, detail) check((cond), #cond, __FILE__, __LINE__, static_cast<long long>(detail))

// Waits (yielding) until pred() holds; false after a generous deadline, so
// that a broken pool fails a check instead of hanging the run.
template <class Pred>
bool wait_for(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool keep_going() noexcept { return true; }

// The value task k writes; the same whatever thread computes it.
std::uint64_t value_of(std::size_t k) {
  std::uint64_t x = k * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 16; ++i) x ^= (x << 13) ^ (x >> 7) ^ (x << 17);
  return x;
}

// One job checked in full: each task runs once, on a worker id below the
// thread count, each worker's tasks in increasing k, run returns true and
// the output equals the single-threaded one.
void check_job(std::size_t tasks, unsigned threads) {
  const unsigned ids = std::clamp(threads, 1u, pool::detail::max_threads);
  std::vector<std::atomic<unsigned>> hits(tasks);
  std::vector<std::uint64_t> out(tasks, 0);
  std::vector<std::size_t> last(ids, 0);  // per worker id: last k + 1
  std::atomic<unsigned> bad_worker{0}, out_of_order{0};
  const bool ok = pool::run(
      tasks, threads,
      [&](std::size_t k, unsigned worker) noexcept {
        if (worker >= ids) {
          bad_worker.fetch_add(1);
          return;
        }
        if (k + 1 <= last[worker]) out_of_order.fetch_add(1);
        last[worker] = k + 1;
        hits[k].fetch_add(1);
        out[k] = value_of(k);
      },
      keep_going);
  CHECK(ok);
  CHECK_AT(bad_worker.load() == 0, bad_worker.load());
  CHECK_AT(out_of_order.load() == 0, out_of_order.load());
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < tasks; ++k) {
    if (hits[k].load() != 1 || out[k] != value_of(k)) ++wrong;
  }
  CHECK_AT(wrong == 0, wrong);
}

void test_every_task_once() {
  for (std::size_t tasks : {0, 1, 2, 3, 5, 64, 1000, 20000}) {
    for (unsigned threads : {0u, 1u, 2u, 3u, 4u, 8u, 17u}) {
      const int before = checks_failed;
      check_job(tasks, threads);
      if (checks_failed != before) std::printf("    (tasks %zu, threads %u)\n", tasks, threads);
    }
  }
}

// `threads` tasks that each wait until all of them have started: passes only
// when the job really runs on that many threads at once. Returns the set of
// threads seen and checks that worker 0 is the calling thread.
std::set<pthread_t> check_all_at_once(unsigned threads) {
  std::atomic<unsigned> arrived{0}, timed_out{0}, caller_wrong{0};
  std::mutex seen_lock;
  std::set<pthread_t> seen;
  const pthread_t caller = pthread_self();
  const bool ok = pool::run(
      threads, threads,
      [&](std::size_t, unsigned worker) noexcept {
        {
          std::lock_guard lock(seen_lock);
          seen.insert(pthread_self());
        }
        if ((worker == 0) != static_cast<bool>(pthread_equal(pthread_self(), caller))) caller_wrong.fetch_add(1);
        arrived.fetch_add(1);
        if (!wait_for([&] { return arrived.load() >= threads; })) timed_out.fetch_add(1);
      },
      keep_going);
  CHECK(ok);
  CHECK_AT(timed_out.load() == 0, arrived.load());
  CHECK(caller_wrong.load() == 0);
  CHECK_AT(seen.size() == threads, seen.size());
  return seen;
}

void test_threads_used() {
  for (unsigned threads : {2u, 3u, 4u, 8u}) check_all_at_once(threads);
  // A pool grown for 8 threads still gives a job of 3 threads no more than 2
  // workers.
  check_all_at_once(8);
  std::mutex seen_lock;
  std::set<pthread_t> seen;
  std::atomic<unsigned> bad_worker{0};
  pool::run(
      3000, 3,
      [&](std::size_t, unsigned worker) noexcept {
        if (worker >= 3) bad_worker.fetch_add(1);
        std::lock_guard lock(seen_lock);
        seen.insert(pthread_self());
      },
      keep_going);
  CHECK(bad_worker.load() == 0);
  CHECK_AT(seen.size() <= 3, seen.size());
}

// poll answers false on its `stop_at`-th call: no task starts after that
// (each worker may have been past its check for one), run returns false, and
// poll is not called again. The pool raises its stop flag just after poll
// returns; the first task a worker starts after poll has answered holds it
// for a while, so that it cannot slip several tasks into that gap.
void check_stop(unsigned threads, unsigned stop_at) {
  constexpr std::size_t tasks = 200000;
  std::atomic<std::size_t> started{0};
  std::atomic<unsigned> spin{0};  // work that takes a moment
  std::atomic<bool> answered_no{false};
  std::atomic<std::size_t> started_at_stop{SIZE_MAX};
  unsigned polls = 0, polls_after_stop = 0;
  std::vector<char> held(threads, 0);  // per worker id: has held once
  const bool ok = pool::run(
      tasks, threads,
      [&](std::size_t, unsigned worker) noexcept {
        started.fetch_add(1);
        if (answered_no.load() && !held[worker]) {
          held[worker] = 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int i = 0; i < 200; ++i) spin.fetch_add(1, std::memory_order_relaxed);
      },
      [&]() noexcept {
        if (polls >= stop_at) ++polls_after_stop;
        if (++polls < stop_at) return true;
        started_at_stop.store(started.load());
        answered_no.store(true);
        return false;
      });
  CHECK(!ok);
  CHECK_AT(polls_after_stop == 0, polls_after_stop);
  const std::size_t at_stop = started_at_stop.load();
  const std::size_t total = started.load();
  CHECK_AT(at_stop != SIZE_MAX, polls);
  CHECK_AT(total < tasks, total);
  CHECK_AT(total - at_stop <= threads - 1, total - at_stop);
  // Nothing runs once run has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  CHECK(started.load() == total);
  if (threads == 1) CHECK_AT(total == stop_at, total);  // polled between tasks
}

void test_stop() {
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    for (unsigned stop_at : {1u, 10u}) {
      const int before = checks_failed;
      check_stop(threads, stop_at);
      if (checks_failed != before) std::printf("    (threads %u, stop at poll %u)\n", threads, stop_at);
    }
  }
  // Alone, poll is called between tasks: not before the first, not after
  // the last.
  unsigned polls = 0;
  pool::run(5, 1, [](std::size_t, unsigned) noexcept {}, [&]() noexcept { return ++polls, true; });
  CHECK_AT(polls == 4, polls);
}

// The caller has finished its own task while a worker still works: it must
// go on polling (from its own thread), and a false answer must reach run.
void check_poll_while_waiting(bool stop) {
  std::atomic<unsigned> polls{0}, worker_started{0}, timed_out{0}, wrong_thread{0};
  const pthread_t caller = pthread_self();
  const bool ok = pool::run(
      2, 2,
      [&](std::size_t, unsigned worker) noexcept {
        if (worker == 0) {
          // Hold this task until the worker has the other one.
          if (!wait_for([&] { return worker_started.load() > 0; })) timed_out.fetch_add(1);
        } else {
          worker_started.store(1);
          if (!wait_for([&] { return polls.load() >= 3; })) timed_out.fetch_add(1);
        }
      },
      [&]() noexcept {
        if (!pthread_equal(pthread_self(), caller)) wrong_thread.fetch_add(1);
        return polls.fetch_add(1) + 1 < 3 || !stop;
      });
  CHECK(timed_out.load() == 0);
  CHECK(wrong_thread.load() == 0);
  CHECK_AT(polls.load() >= 3, polls.load());
  CHECK(ok == !stop);
}

void test_poll_while_waiting() {
  check_poll_while_waiting(false);
  check_poll_while_waiting(true);
}

// Jobs from several threads at once: each gets every task once (some run on
// the pool, the others on their own thread), and each caller's poll runs on
// that caller's thread.
void test_concurrent_runs() {
  constexpr int callers = 4;
  std::atomic<unsigned> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      const pthread_t me = pthread_self();
      for (int round = 0; round < 30; ++round) {
        std::vector<std::atomic<unsigned>> hits(500);
        std::atomic<unsigned> bad{0};
        const bool ok = pool::run(
            hits.size(), 4,
            [&](std::size_t k, unsigned worker) noexcept {
              if (worker >= 4) bad.fetch_add(1);
              hits[k].fetch_add(1);
            },
            [&]() noexcept {
              if (!pthread_equal(pthread_self(), me)) bad.fetch_add(1);
              return true;
            });
        if (!ok || bad.load() != 0) wrong.fetch_add(1);
        for (auto& h : hits) {
          if (h.load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  CHECK_AT(wrong.load() == 0, wrong.load());
}

// A task that asks for a job of its own gets it done on its own thread.
void test_nested_run() {
  std::atomic<unsigned> inner_wrong{0}, outer_hits{0};
  const bool ok = pool::run(
      16, 4,
      [&](std::size_t, unsigned) noexcept {
        outer_hits.fetch_add(1);
        std::vector<unsigned> hits(50, 0);
        const pthread_t me = pthread_self();
        const bool inner_ok = pool::run(
            hits.size(), 4,
            [&](std::size_t k, unsigned worker) noexcept {
              if (worker != 0 || !pthread_equal(pthread_self(), me)) inner_wrong.fetch_add(1);
              ++hits[k];
            },
            keep_going);
        if (!inner_ok) inner_wrong.fetch_add(1);
        for (unsigned h : hits) {
          if (h != 1) inner_wrong.fetch_add(1);
        }
      },
      keep_going);
  CHECK(ok);
  CHECK(outer_hits.load() == 16);
  CHECK_AT(inner_wrong.load() == 0, inner_wrong.load());
}

// The child's part of test_fork: an empty pool, then one of its own that
// runs jobs on all its threads. Its exit status says what failed.
// ThreadSanitizer cannot follow threads made in a child of a multi-threaded
// process (it takes them for the parent's, whose ids they reuse): under it
// the child checks only that it starts empty; the plain build of this
// program, which tools/tsan.sh runs too, checks the rest.
[[noreturn]] void forked_child() {
  int status = 0;
  if (pool::live_workers() != 0) status |= 1;
#ifdef UNDER_TSAN
  std::fflush(stdout);
  _exit(status);
#endif
  std::vector<std::atomic<unsigned>> hits(1000);
  if (!pool::run(hits.size(), 4, [&](std::size_t k, unsigned) noexcept { hits[k].fetch_add(1); }, keep_going)) {
    status |= 2;
  }
  for (auto& h : hits) {
    if (h.load() != 1) status |= 4;
  }
  const int before = checks_failed;
  check_all_at_once(4);
  if (checks_failed != before) status |= 8;
  if (pool::live_workers() != 3) status |= 16;
  pool::shutdown();
  if (pool::live_workers() != 0) status |= 32;
  std::fflush(stdout);
  _exit(status);
}

// fork() while the pool is alive and, in the parent, a job is running on
// another thread: the child starts with no workers and makes its own; the
// parent goes on as before.
void test_fork() {
  check_all_at_once(4);
  CHECK(pool::live_workers() >= 3);
  std::atomic<bool> done{false};
  std::atomic<unsigned> background_wrong{0}, background_jobs{0};
  std::thread background([&] {
    while (!done.load()) {
      std::vector<std::atomic<unsigned>> hits(2000);
      pool::run(hits.size(), 4, [&](std::size_t k, unsigned) noexcept { hits[k].fetch_add(1); }, keep_going);
      for (auto& h : hits) {
        if (h.load() != 1) background_wrong.fetch_add(1);
      }
      background_jobs.fetch_add(1);
    }
  });
  for (int i = 0; i < 4; ++i) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) forked_child();
    CHECK(pid > 0);
    if (pid < 0) break;
    int status = 0;
    // A child stuck on a lock copied from the parent is a failure, not a hang.
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    CHECK(ended);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    CHECK_AT(WIFEXITED(status) && WEXITSTATUS(status) == 0, WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status);
  }
  done.store(true);
  background.join();
  CHECK(background_jobs.load() > 0);
  CHECK_AT(background_wrong.load() == 0, background_wrong.load());
  CHECK(pool::live_workers() >= 3);
  check_all_at_once(4);
  check_job(5000, 4);
}

// fork() from inside a running job's poll (a signal handler run by poll
// could do it): in the child, the task the parent's worker holds never
// finishes, so run neither waits for it nor reports success; in the parent
// the job completes.
void test_fork_inside_job() {
  std::atomic<unsigned> worker_started{0}, timed_out{0};
  std::atomic<bool> forked{false};
  pid_t pid = -1;
  const bool ok = pool::run(
      2, 2,
      [&](std::size_t, unsigned worker) noexcept {
        if (worker == 0) {
          if (!wait_for([&] { return worker_started.load() > 0; })) timed_out.fetch_add(1);
        } else {
          worker_started.store(1);
          if (!wait_for([&] { return forked.load(); })) timed_out.fetch_add(1);
        }
      },
      [&]() noexcept {
        if (!forked.load()) {
          std::fflush(stdout);
          pid = fork();
          forked.store(true);
        }
        return true;
      });
  if (pid == 0) _exit(ok ? 1 : 0);
  CHECK(pid > 0);
  CHECK(ok);
  CHECK(timed_out.load() == 0);
  if (pid > 0) {
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    CHECK(ended);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    CHECK_AT(WIFEXITED(status) && WEXITSTATUS(status) == 0, WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status);
  }
}

// Workers are made on the first job that has work for them, grown to the
// largest count asked for, joined by shutdown and made again after it.
void test_shutdown_and_growth() {
  pool::shutdown();
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  check_job(100, 1);
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  check_job(1, 8);
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  check_all_at_once(3);
  CHECK_AT(pool::live_workers() == 2, pool::live_workers());
  check_all_at_once(5);
  CHECK_AT(pool::live_workers() == 4, pool::live_workers());
  check_all_at_once(2);
  CHECK_AT(pool::live_workers() == 4, pool::live_workers());
  pool::shutdown();
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  pool::shutdown();
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  check_all_at_once(3);
  check_job(3000, 3);
  CHECK_AT(pool::live_workers() == 2, pool::live_workers());
  // More threads than one job can have: served with the most it can.
  check_job(5000, UINT_MAX);
  CHECK_AT(pool::live_workers() <= 255, pool::live_workers());
  pool::shutdown();
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
}

// shutdown while a job runs on another thread: the job stops (no task runs
// twice, no new one starts), its run returns false, and the pool is made
// again afterwards.
void test_shutdown_during_a_job() {
  check_all_at_once(4);
  constexpr std::size_t tasks = 100000;
  std::vector<std::atomic<unsigned>> hits(tasks);
  std::atomic<std::size_t> started{0};
  std::atomic<bool> ok{true};
  std::thread caller([&] {
    ok.store(pool::run(
        tasks, 4,
        [&](std::size_t k, unsigned) noexcept {
          started.fetch_add(1);
          hits[k].fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        },
        keep_going));
  });
  CHECK(wait_for([&] { return started.load() >= 20; }));
  pool::shutdown();
  caller.join();
  CHECK(!ok.load());
  std::size_t twice = 0, run = 0;
  for (auto& h : hits) {
    if (h.load() > 1) ++twice;
    run += h.load();
  }
  CHECK_AT(twice == 0, twice);
  CHECK_AT(run < tasks, run);
  CHECK_AT(pool::live_workers() == 0, pool::live_workers());
  check_all_at_once(4);
  check_job(2000, 4);
}

// Workers block every signal and are named; the caller's own signal mask is
// what it was before the pool grew.
void test_worker_signals_and_names() {
  pool::shutdown();
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  std::atomic<unsigned> arrived{0}, unblocked{0}, unnamed{0}, timed_out{0};
  pool::run(
      3, 3,
      [&](std::size_t, unsigned worker) noexcept {
        if (worker != 0) {
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) {
            if (!sigismember(&mask, sig)) unblocked.fetch_add(1);
          }
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          if (std::strncmp(name, "kestrel-wk-", 11) != 0) unnamed.fetch_add(1);
        }
        arrived.fetch_add(1);
        if (!wait_for([&] { return arrived.load() >= 3; })) timed_out.fetch_add(1);
      },
      keep_going);
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  CHECK(timed_out.load() == 0);
  CHECK_AT(unblocked.load() == 0, unblocked.load());
  CHECK_AT(unnamed.load() == 0, unnamed.load());
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) {
    CHECK_AT(sigismember(&before, sig) == sigismember(&after, sig), sig);
  }
}

struct test_case {
  const char* name;
  void (*run)();
};

}  // namespace

int main() {
  const test_case tests[] = {
      {"every task once", test_every_task_once},
      {"threads used", test_threads_used},
      {"stop", test_stop},
      {"poll while waiting", test_poll_while_waiting},
      {"concurrent runs", test_concurrent_runs},
      {"nested run", test_nested_run},
      {"fork", test_fork},
      {"fork inside a job", test_fork_inside_job},
      {"shutdown and growth", test_shutdown_and_growth},
      {"shutdown during a job", test_shutdown_during_a_job},
      {"worker signals and names", test_worker_signals_and_names},
  };
  int passed = 0, failed = 0;
  for (const test_case& t : tests) {
    checks_failed = 0;
    std::printf("%s\n", t.name);
    std::fflush(stdout);
    t.run();
    if (checks_failed == 0) {
      ++passed;
    } else {
      ++failed;
      std::printf("  %s: %d checks failed\n", t.name, checks_failed);
    }
  }
  pool::shutdown();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
