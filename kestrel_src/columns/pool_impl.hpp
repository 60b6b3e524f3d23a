// The template face of the column pool: run() erases the task and poll
// callables to a function pointer and a context pointer each and hands them
// to the one compiled core in pool.cpp, so that every caller's job goes
// through the same code and nothing is allocated to carry the callables.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace kestrel::columns {

namespace detail {

using task_fn = void (*)(void* context, std::size_t k, unsigned worker) noexcept;
using poll_fn = bool (*)(void* context) noexcept;

// The most threads one job uses (the calling thread and 255 workers); a
// larger count asked for is served with this many.
inline constexpr unsigned max_threads = 256;

// The compiled core of run(). Runs the job on the pool when it is free and
// on the calling thread alone when another job holds it, or when a task of
// a running job calls run again.
bool run_erased(std::size_t tasks, unsigned threads, task_fn task, void* task_context, poll_fn poll,
                void* poll_context) noexcept;

// A callable as an object whose address can be passed on: a function is
// taken by pointer, anything else by reference.
template <class F>
decltype(auto) as_object(F&& f) noexcept {
  if constexpr (std::is_function_v<std::remove_reference_t<F>>) {
    return &f;
  } else {
    return (f);
  }
}

template <class F>
void* erase(F& f) noexcept {
  return const_cast<void*>(static_cast<const void*>(std::addressof(f)));
}

}  // namespace detail

template <class Task, class Poll>
bool run(std::size_t tasks, unsigned threads, Task&& task, Poll&& poll) {
  auto&& task_object = detail::as_object(task);
  auto&& poll_object = detail::as_object(poll);
  using task_type = std::remove_reference_t<decltype(task_object)>;
  using poll_type = std::remove_reference_t<decltype(poll_object)>;
  // The callables stay where the caller keeps them; the job only points at
  // them, and run returns only after every task that started has finished.
  return detail::run_erased(
      tasks, threads,
      [](void* context, std::size_t k, unsigned worker) noexcept { (*static_cast<task_type*>(context))(k, worker); },
      detail::erase(task_object), [](void* context) noexcept -> bool { return (*static_cast<poll_type*>(context))(); },
      detail::erase(poll_object));
}

}  // namespace kestrel::columns
