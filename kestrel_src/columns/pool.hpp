// The column module's worker threads: one process-wide pool, made on first
// use, grown to the largest thread count asked for, safe across fork() (a
// child process starts with no workers and makes its own on first use) and
// stopped at interpreter exit. Workers block every signal, so that Ctrl-C
// reaches the interpreter's own thread.
#pragma once

#include <cstddef>

namespace kestrel::columns {

// Runs task(k, worker) for every k in [0, tasks) on at most `threads`
// threads, the calling thread included (worker 0 is the calling thread,
// workers 1 .. threads-1 the pool's), and returns when every task that
// started has finished. Tasks are handed out in increasing k.
//
// The calling thread calls poll() between its tasks and, while it waits
// for the others, at least every 20 ms; when poll() returns false, no
// further task starts. run returns false exactly when that happened, and
// poll is not called again after answering false. (It also returns false
// when shutdown stopped the job, and in a child process forked from inside
// the job, by poll, whose copy of the job lost the tasks the parent's
// workers held.)
// `task` and `poll` must not throw. threads == 1 runs everything on the
// calling thread and starts no worker; so does a job of one task. A job
// asked for while another one holds the pool (from another thread, or from
// inside a task) runs on its calling thread alone, as with threads == 1.
// More than detail::max_threads (256) threads are served with that many.
template <class Task, class Poll>
bool run(std::size_t tasks, unsigned threads, Task&& task, Poll&& poll);

// Joins every worker; the pool is made again on next use. A job running
// meanwhile on another thread is stopped: its threads finish the tasks they
// hold, start no other, and its run returns false. Not to be called from a
// task.
void shutdown() noexcept;

// Workers now alive (for tests).
unsigned live_workers() noexcept;

}  // namespace kestrel::columns

#include "pool_impl.hpp"
