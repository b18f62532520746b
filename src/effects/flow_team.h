// A team of threads kept for the per-channel flows of an effects chain.
//
// The threads are started the first time a block is worth sharing and then
// kept for later blocks and later runs. Between jobs each one spins for a
// short while (the next block of a busy chain usually follows within
// microseconds) and then sleeps on its own word until it is handed another
// job, so a team that has nothing to do uses no processor time.
#ifndef ZUV_EFFECTS_FLOW_TEAM_H
#define ZUV_EFFECTS_FLOW_TEAM_H

#include <atomic>

namespace kwo_team {

// Starts threads so that a team of `team` can work (the calling thread and
// team - 1 others) and returns the team there can be: fewer when the system
// refuses more threads, 1 at the least.
unsigned reserve(unsigned team);

// Runs `job(arg, member, team)` on up to `team` members at once, the
// calling thread being member 0, and returns when member 0 and every other
// member that took part have returned. A member that has not woken up by
// the time member 0 returns keeps out of the job, so the job must not hand
// work to members in advance: they take it from a common store as they
// come, and member 0 alone must be able to do all of it. The team must have
// been reserved; a team of 1 is the calling thread alone. While one thread
// runs a job on the team, a job run from another thread has member 0 alone.
using job_fn = void (*)(void* arg, unsigned member, unsigned team);
void run(unsigned team, job_fn job, void* arg);

// Waits until `word` no longer holds `old`: spins a little (the others in
// a job are usually close behind), then sleeps until a notify on the word.
void await_change(const std::atomic<unsigned>& word, unsigned old);

// Waits until `word` holds `wanted`, which the thread that stores it
// announces with a notify on the word.
inline void await_value(const std::atomic<unsigned>& word, unsigned wanted)
{
    for (unsigned now; (now = word.load(std::memory_order_acquire)) != wanted;)
        await_change(word, now);
}

}  // namespace kwo_team

#endif
