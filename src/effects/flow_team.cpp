// The team of threads behind the parallel flows: see flow_team.h.
#include "effects/flow_team.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kwo_team {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// How long a member waiting inside a job (for the work the others took)
// keeps looking before it sleeps: the members of a job run side by side, so
// the wait is usually short, unless a member was put aside by the system.
constexpr nanoseconds k_meeting_spin = std::chrono::microseconds(50);

// How long a worker looks for the next job before it sleeps: enough to be
// there when the jobs of a busy chain follow each other closely. A worker
// woken later only joins the job late (or not at all), so there is no need
// to keep it spinning through longer gaps.
constexpr nanoseconds k_idle_spin = std::chrono::microseconds(20);

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins for at most `spin`, then sleeps.
void await_change(const std::atomic<unsigned>& word, unsigned old, nanoseconds spin)
{
    const clock::time_point until = clock::now() + spin;
    for (unsigned i = 1;; ++i) {
        if (word.load(std::memory_order_acquire) != old)
            return;
        relax();
        if (i % 64 == 0 && clock::now() >= until)
            break;
    }
    word.wait(old, std::memory_order_acquire);
}

// One worker's mailbox: the number of the job it is to run next. On a cache
// line of its own, so that handing out a job touches only the members'.
struct alignas(64) mailbox {
    std::atomic<unsigned> job{0};
};

// Blocks every signal in the calling thread while it lives (threads
// started meanwhile keep the mask), then puts the old mask back.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t old_;
};

class team_of_threads {
public:
    void run(unsigned team, job_fn job, void* arg)
    {
        job_ = job;
        arg_ = arg;
        team_ = team;
        ++number_;
        left_.store(0, std::memory_order_relaxed);
        entry_.store(std::uint64_t{number_} << 32, std::memory_order_relaxed);
        for (unsigned m = 1; m < team; ++m) {
            boxes_[m - 1]->job.store(number_, std::memory_order_release);
            boxes_[m - 1]->job.notify_one();
        }
        job(arg, 0, team);
        // Members still asleep stay out of it: the job is done, and waiting
        // for them to wake would cost more than it took.
        const std::uint64_t entered = entry_.fetch_or(k_closed, std::memory_order_acq_rel);
        kwo_team::await_value(left_, (unsigned)(entered & k_count));
    }

    // Starts workers until there are `workers` (or the system refuses more)
    // and returns how many there are. They never end: the team lives as
    // long as the process, asleep when unused.
    unsigned grow(unsigned workers)
    {
        if (boxes_.size() >= workers)
            return (unsigned)boxes_.size();
        // The workers take no signals: they stay with the thread that
        // handles them (and waits in system calls they should interrupt).
        const signals_blocked blocked;
        try {
            while (boxes_.size() < workers) {
                // The mailbox is the team's before its worker starts, so
                // that a worker never outlives the mailbox it waits on.
                boxes_.push_back(std::make_unique<mailbox>());
                const unsigned member = (unsigned)boxes_.size();
                mailbox& box = *boxes_.back();
                try {
                    std::thread([this, member, &box] { work(member, box); }).detach();
                } catch (...) {
                    boxes_.pop_back();
                    throw;
                }
            }
        } catch (const std::exception&) {
            // No more threads (or memory for them) to be had: the team stays
            // as large as it is.
        }
        return (unsigned)boxes_.size();
    }

private:
    void work(unsigned member, const mailbox& box)
    {
        for (unsigned seen = 0;;) {
            await_change(box.job, seen, k_idle_spin);
            seen = box.job.load(std::memory_order_acquire);
            if (!enter(seen))
                continue;
            job_(arg_, member, team_);
            left_.fetch_add(1, std::memory_order_acq_rel);
            left_.notify_one();
        }
    }

    // Joins job `number` unless it has been closed (or a later one begun).
    bool enter(unsigned number)
    {
        std::uint64_t now = entry_.load(std::memory_order_acquire);
        while ((now >> 32) == number && !(now & k_closed))
            if (entry_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel))
                return true;
        return false;
    }

    std::vector<std::unique_ptr<mailbox>> boxes_;  // worker w's is boxes_[w - 1]
    unsigned number_ = 0;                          // of the latest job
    // The job being run: written before the members' mailboxes, read after.
    job_fn job_ = nullptr;
    void* arg_ = nullptr;
    unsigned team_ = 1;
    // The latest job's number (high 32 bits), whether it is closed to
    // members that come late, and how many members other than 0 entered it.
    static constexpr std::uint64_t k_closed = std::uint64_t{1} << 31;
    static constexpr std::uint64_t k_count = k_closed - 1;
    alignas(64) std::atomic<std::uint64_t> entry_{0};
    alignas(64) std::atomic<unsigned> left_{0};  // members other than 0 that finished it
};

// Never destroyed: the workers may be asleep in it when the process ends.
team_of_threads& the_team()
{
    static team_of_threads* const threads = new team_of_threads;
    return *threads;
}

}  // namespace

void await_change(const std::atomic<unsigned>& word, unsigned old)
{
    await_change(word, old, k_meeting_spin);
}

// Held while a thread grows the team or runs a job on it. Chains run from
// several threads of a program that uses the library do not wait for each
// other: the one that finds the team taken works alone, as a job whose
// members all came too late would.
std::mutex& team_in_use()
{
    static std::mutex* const in_use = new std::mutex;
    return *in_use;
}

unsigned reserve(unsigned team)
{
    if (team <= 1)
        return 1;
    const std::unique_lock<std::mutex> held(team_in_use(), std::try_to_lock);
    if (!held.owns_lock())
        return 1;
    return std::min(the_team().grow(team - 1) + 1, team);
}

void run(unsigned team, job_fn job, void* arg)
{
    if (team <= 1) {
        job(arg, 0, 1);
        return;
    }
    const std::unique_lock<std::mutex> held(team_in_use(), std::try_to_lock);
    if (held.owns_lock())
        the_team().run(team, job, arg);
    else
        job(arg, 0, team);
}

}  // namespace kwo_team
