/// \file
/// The threads of the analysis on several cores: a pool that runs a round
/// of tasks, and the number of cores this process may use.
/// Nothing here depends on ROOT.

#ifndef XTALK_WORKER_POOL_H
#define XTALK_WORKER_POOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xtalk_core {

/// Threads that run tasks fn(0) ... fn(tasks - 1), spread over the threads
/// and the caller: `run` returns when all are done; `start` returns at once,
/// so the caller can do other work, and `finish` then helps and waits.
///
/// Task t is first worker t % workers()'s: tasks that work on the same
/// memory step after step (a piece's text, values and sums) then run on the
/// same core, whose cache still holds it. Taken by whichever thread came
/// first, each of the caller's pieces went through the caches of two or three
/// cores, and the analysis on all cores took half as long again. A worker
/// that has run its own tasks takes those of the others that nobody has
/// taken, last first, as the caller does in finish(): a late thread holds up
/// none.
///
/// A round of the analysis hands out tasks twice, about a millisecond apart,
/// and a thread asleep on a condition variable takes tens of microseconds to
/// be woken (more under a hypervisor, which may halt an idle core): so the
/// threads and the waiting caller first spin for a while (`spin_time`), and
/// only then sleep. Half a millisecond bridged nearly every wait here;
/// spinning for 5 ms made the analysis slower (the spinning cores take from
/// the working ones what the machine shares between them).
class WorkerPool {
public:
   explicit WorkerPool(int threads)
   {
      for (int i = 1; i < threads; ++i)
         workers_.emplace_back([this, worker = i - 1] { work(worker); });
   }
   WorkerPool(const WorkerPool &) = delete;
   WorkerPool &operator=(const WorkerPool &) = delete;
   ~WorkerPool()
   {
      // Also when the caller is unwinding from an exception: no new task is
      // taken, and those under way end before their data goes away.
      for (int t = 0; t < tasks_; ++t)
         claimed_[t].store(true);
      wait();
      {
         std::lock_guard<std::mutex> lock(mutex_);
         quit_ = true;
      }
      wake_.notify_all();
      for (auto &w : workers_)
         w.join();
   }

   /// The threads besides the caller.
   int workers() const { return static_cast<int>(workers_.size()); }

   /// `fn` is kept by value: it may capture only what outlives finish().
   void start(int tasks, std::function<void(int)> fn)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         fn_ = std::move(fn);
         if (tasks > room_) { // no thread looks at the flags between finish() and start()
            room_ = std::max(tasks, 2 * room_);
            claimed_.reset(new std::atomic<bool>[static_cast<std::size_t>(room_)]);
         }
         for (int t = 0; t < tasks; ++t)
            claimed_[t].store(false, std::memory_order_relaxed);
         tasks_ = tasks;
         busy_ = workers();
         generation_.fetch_add(1, std::memory_order_release); // after the task, for the spinning threads
      }
      wake_.notify_all();
   }

   void finish()
   {
      take_tasks(-1);
      wait();
   }

   void run(int tasks, std::function<void(int)> fn)
   {
      start(tasks, std::move(fn));
      finish();
   }

private:
   static constexpr std::chrono::microseconds spin_time{500};

   /// Worker `worker`'s own tasks (none for the caller, -1), then the others' left.
   void take_tasks(int worker)
   {
      auto claim = [this](int t) {
         return !claimed_[t].load(std::memory_order_relaxed) && !claimed_[t].exchange(true, std::memory_order_acquire);
      };
      if (worker >= 0)
         for (int t = worker; t < tasks_; t += workers())
            if (claim(t))
               fn_(t);
      for (int t = tasks_ - 1; t >= 0; --t)
         if (claim(t))
            fn_(t);
   }

   /// Spins until `done()` or spin_time has passed; returns done().
   template <class Done>
   static bool spin_until(Done done)
   {
      const auto until = std::chrono::steady_clock::now() + spin_time;
      for (;;) {
         for (int i = 0; i < 64; ++i) {
            if (done())
               return true;
            pause();
         }
         if (std::chrono::steady_clock::now() >= until)
            return done();
      }
   }

   static void pause()
   {
#if defined(__SSE2__)
      _mm_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
   }

   void wait()
   {
      if (spin_until([this] { return busy_.load(std::memory_order_acquire) == 0; }))
         return;
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
   }

   void work(int worker)
   {
      std::uint64_t seen = 0;
      for (;;) {
         if (!spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || generation_.load(std::memory_order_relaxed) != seen; });
            if (quit_)
               return;
         }
         seen = generation_.load(std::memory_order_acquire);
         take_tasks(worker);
         // The last one out tells the caller, under the lock, so that a
         // caller just going to sleep on done_ is not missed.
         if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
         }
      }
   }

   std::vector<std::thread> workers_;
   std::mutex mutex_;
   std::condition_variable wake_, done_;
   std::function<void(int)> fn_;
   int tasks_ = 0;
   std::unique_ptr<std::atomic<bool>[]> claimed_; ///< [t]: task t is taken
   int room_ = 0;                                 ///< tasks claimed_ has room for
   std::atomic<int> busy_{0};
   std::atomic<std::uint64_t> generation_{0};
   bool quit_ = false;
};

/// The cores this process may run on (its CPU affinity), at least 1.
inline int available_cores()
{
   cpu_set_t set;
   if (sched_getaffinity(0, sizeof set, &set) == 0)
      return std::max(1, CPU_COUNT(&set));
   return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace xtalk_core

#endif
