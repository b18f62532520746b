// The team of threads behind the parallel flows: jobs of every team size,
// back to back, with members that come late or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "effects/flow_team.h"

namespace {

// A job's work: items taken from a common store, each to be done once.
struct shared_work {
    std::atomic<unsigned> next{0};
    std::vector<std::atomic<unsigned>> done;
    std::atomic<unsigned> inside{0};   // members in the job right now
    std::atomic<unsigned> strays{0};   // members numbered outside their team
};

void do_items(void* arg, unsigned member, unsigned team)
{
    shared_work& work = *static_cast<shared_work*>(arg);
    work.inside.fetch_add(1);
    if (member >= team)
        work.strays.fetch_add(1);
    for (unsigned i; (i = work.next.fetch_add(1)) < work.done.size();) {
        work.done[i].fetch_add(1, std::memory_order_relaxed);
        if (i % 4 == 0)  // let the system put members aside now and then
            std::this_thread::yield();
    }
    work.inside.fetch_sub(1);
}

TEST(FlowTeam, JobsBackToBackDoEachItemOnceAndEndWithTheirMembers)
{
    const unsigned team = kwo_team::reserve(6);
    ASSERT_GE(team, 2u) << "no second thread to be had";
    constexpr unsigned k_items = 24;
    shared_work work;
    work.done = std::vector<std::atomic<unsigned>>(k_items);
    // Many short jobs one after another: members still waking from one job
    // meet the next, and teams grow and shrink between jobs.
    for (unsigned j = 0; j < 20000; ++j) {
        const unsigned size = 1 + j % team;
        const unsigned items = 1 + j % k_items;
        work.next.store(k_items - items);  // the last `items` of the store
        for (auto& d : work.done)
            d.store(0, std::memory_order_relaxed);
        kwo_team::run(size, do_items, &work);
        ASSERT_EQ(work.inside.load(), 0u) << "job " << j << " returned with a member still in it";
        for (unsigned i = 0; i < k_items; ++i)
            ASSERT_EQ(work.done[i].load(), i >= k_items - items ? 1u : 0u)
                << "job " << j << ", item " << i;
    }
    EXPECT_EQ(work.strays.load(), 0u);
}

// A value announced by another thread reaches a waiter however late it
// starts waiting.
TEST(FlowTeam, AwaitValueSeesEveryStep)
{
    std::atomic<unsigned> word{0};
    std::atomic<unsigned> echo{0};
    std::thread other([&] {
        for (unsigned v = 1; v <= 20000; ++v) {
            kwo_team::await_value(word, v);
            echo.store(v, std::memory_order_release);
            echo.notify_one();
        }
    });
    for (unsigned v = 1; v <= 20000; ++v) {
        word.store(v, std::memory_order_release);
        word.notify_one();
        kwo_team::await_value(echo, v);
    }
    other.join();
    EXPECT_EQ(echo.load(), 20000u);
}



// Chains run from two threads at once (a program using the library) share
// the team without waiting for each other: each job's items are done once.
TEST(FlowTeam, JobsFromTwoThreadsAtOnce)
{
    const unsigned team = kwo_team::reserve(4);
    ASSERT_GE(team, 2u) << "no second thread to be had";
    auto many_jobs = [team](bool* ok) {
        constexpr unsigned k_items = 16;
        shared_work work;
        work.done = std::vector<std::atomic<unsigned>>(k_items);
        for (unsigned j = 0; j < 5000 && *ok; ++j) {
            work.next.store(0);
            for (auto& d : work.done)
                d.store(0, std::memory_order_relaxed);
            kwo_team::run(kwo_team::reserve(team), do_items, &work);
            for (auto& d : work.done)
                *ok = *ok && d.load() == 1 && work.inside.load() == 0;
        }
    };
    bool first_ok = true, second_ok = true;
    std::thread other(many_jobs, &second_ok);
    many_jobs(&first_ok);
    other.join();
    EXPECT_TRUE(first_ok);
    EXPECT_TRUE(second_ok);
}

}  // namespace
