// The column pool's own costs, apart from any conversion: what one job costs
// when its tasks do nothing (posting it, waking the workers, waiting for
// them), what handing out one task costs when tasks are tiny, and how a job
// of equal compute-bound tasks scales with the thread count. Prints a table;
// bench/pool.sh builds and runs it.
#include "columns/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace pool = kestrel::columns;

namespace {

using clock_type = std::chrono::steady_clock;

bool keep_going() noexcept { return true; }

// Median of `rounds` timings of f(), in nanoseconds.
template <class F>
double median_ns(int rounds, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    const auto start = clock_type::now();
    f();
    t.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Work that the compiler cannot drop: `n` steps of a xorshift.
std::uint64_t spin(std::uint64_t seed, unsigned n) noexcept {
  for (unsigned i = 0; i < n; ++i) seed ^= (seed << 13) ^ (seed >> 7) ^ (seed << 17);
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 51 : 301;
  const unsigned thread_counts[] = {1, 2, 4, 8};
  std::vector<std::uint64_t> sink(1 << 16);

  std::printf("one job of empty tasks (tasks = 4 x threads), median of %d, microseconds\n", rounds);
  for (unsigned threads : thread_counts) {
    const std::size_t tasks = 4 * threads;
    pool::run(tasks, threads, [](std::size_t, unsigned) noexcept {}, keep_going);  // workers made
    const double ns = median_ns(
        rounds, [&] { pool::run(tasks, threads, [&](std::size_t k, unsigned) noexcept { sink[k] = k; }, keep_going); });
    std::printf("  threads %2u  %8.1f\n", threads, ns / 1000);
  }

  const std::size_t tiny = quick ? 100000 : 1000000;
  std::printf("\n%zu tiny tasks in one job (one shared counter), nanoseconds per task\n", tiny);
  for (unsigned threads : thread_counts) {
    const double ns = median_ns(quick ? 5 : 11, [&] {
      // Each worker writes its own cache line: what is left is the counter.
      pool::run(tiny, threads, [&](std::size_t k, unsigned worker) noexcept { sink[8 * worker] = k; }, keep_going);
    });
    std::printf("  threads %2u  %8.2f\n", threads, ns / static_cast<double>(tiny));
  }

  const std::size_t tasks = 256;
  const unsigned steps = quick ? 20000 : 100000;
  std::printf("\n%zu compute-bound tasks of %u steps, speed-up over one thread\n", tasks, steps);
  double one = 0;
  for (unsigned threads : thread_counts) {
    const double ns = median_ns(quick ? 3 : 7, [&] {
      pool::run(tasks, threads, [&](std::size_t k, unsigned) noexcept { sink[k] = spin(k + 1, steps); }, keep_going);
    });
    if (threads == 1) one = ns;
    std::printf("  threads %2u  %6.2fx  (%.1f ms)\n", threads, one / ns, ns / 1e6);
  }
  pool::shutdown();
  return sink[0] == 12345 ? 1 : 0;  // keeps the sink's stores
}
