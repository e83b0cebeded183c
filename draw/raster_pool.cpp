// The host build's pool of threads (raster_pool.h).
#include "draw/raster_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro::raster {
namespace {

thread_local LaunchPosition position{0, 0, 1};

// More threads than this gain nothing on the memory traffic of painting.
constexpr int kMostDefaultThreads = 8;

int default_threads() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    int count = 1;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        count = CPU_COUNT(&usable);
    }
    return std::clamp(count, 1, kMostDefaultThreads);
}

// One launch: the blocks are numbered by `taken` and run from the last.
struct Launch {
    std::int64_t blocks;
    std::int64_t threads_per_block;
    ThreadBody body;
    const void* context;
    std::atomic<std::int64_t> taken{0};
};

void run_blocks(Launch& launch) {
    for (;;) {
        const std::int64_t n = launch.taken.fetch_add(1, std::memory_order_relaxed);
        if (n >= launch.blocks) {
            return;
        }
        position.block = launch.blocks - 1 - n;
        position.threads_per_block = launch.threads_per_block;
        for (std::int64_t t = 0; t < launch.threads_per_block; ++t) {
            position.thread = t;
            launch.body(launch.context);
        }
    }
}

class Pool {
public:
    explicit Pool(int wanted) : wanted_(wanted) {}

    // The thread count, read in a child process right after fork, where
    // the fork's own thread is the only one.
    int wanted_after_fork() const { return wanted_; }

    // Taken by a launch, by a change of the thread count and by fork.
    std::mutex launching;

    int threads() {
        std::lock_guard hold(launching);
        return wanted_;
    }

    int set_threads(int count) {
        std::lock_guard hold(launching);
        const int previous = wanted_;
        stop_workers();
        wanted_ = std::max(count, 1);
        return previous;
    }

    void run(Launch& launch) {
        std::lock_guard hold(launching);
        if (wanted_ == 1 || launch.blocks <= 1) {
            run_blocks(launch);
            return;
        }
        start_workers();
        current_ = &launch;
        running_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        // Taking the lock between the store and the wake-up: a worker that
        // is about to sleep either sees the new launch or gets the wake-up.
        {
            std::lock_guard state(state_);
        }
        wake_.notify_all();
        run_blocks(launch);
        if (!spin_until([this] { return running_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock state(state_);
            finished_.wait(state, [this] { return running_.load(std::memory_order_acquire) == 0; });
        }
        current_ = nullptr;
    }

private:
    // Launches come in bursts (a frame's batches), and waking a sleeping
    // thread costs tens of microseconds: a thread polls for a while before
    // it sleeps.
    template <typename Condition>
    static bool spin_until(Condition done) {
        for (int k = 0; k < kSpins; ++k) {
            if (done()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return done();
    }

    void start_workers() {
        // A new worker waits for the next launch after the ones made so
        // far, however late it starts to wait.
        const std::uint64_t made = generation_.load(std::memory_order_relaxed);
        while (static_cast<int>(workers_.size()) < wanted_ - 1) {
            workers_.emplace_back([this, made] { work(made); });
        }
    }

    void stop_workers() {
        stopping_.store(true, std::memory_order_release);
        {
            std::lock_guard state(state_);
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        stopping_.store(false, std::memory_order_relaxed);
    }

    bool woken(std::uint64_t seen) const {
        return stopping_.load(std::memory_order_acquire) ||
               generation_.load(std::memory_order_acquire) != seen;
    }

    void work(std::uint64_t seen) {
        for (;;) {
            if (!spin_until([&] { return woken(seen); })) {
                std::unique_lock state(state_);
                wake_.wait(state, [&] { return woken(seen); });
            }
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
            seen = generation_.load(std::memory_order_acquire);
            run_blocks(*current_);
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                {
                    std::lock_guard state(state_);
                }
                finished_.notify_one();
            }
        }
    }

    static constexpr int kSpins = 4000;

    int wanted_;
    std::vector<std::thread> workers_;
    std::mutex state_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Launch* current_ = nullptr;
    std::atomic<int> running_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopping_{false};
};

// The pool lives until the process ends (its workers wait for work then);
// a child process after fork gets a new one, since it has none of the
// parent's threads. The old one is left as it is: its workers' records
// name threads that do not exist in the child.
Pool* the_pool = nullptr;

void before_fork() { the_pool->launching.lock(); }
void after_fork_in_parent() { the_pool->launching.unlock(); }
void after_fork_in_child() { the_pool = new Pool(the_pool->wanted_after_fork()); }

Pool& pool() {
    static const bool made = [] {
        the_pool = new Pool(default_threads());
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return true;
    }();
    static_cast<void>(made);
    return *the_pool;
}

}  // namespace

const LaunchPosition& current_position() { return position; }

void run_launch(std::int64_t blocks, std::int64_t threads_per_block, ThreadBody body,
                const void* context) {
    if (blocks <= 0 || threads_per_block <= 0) {
        return;
    }
    Launch launch{blocks, threads_per_block, body, context};
    pool().run(launch);
}

int pool_threads() { return pool().threads(); }

int set_pool_threads(int count) { return pool().set_threads(count); }

}  // namespace tessaro::raster
