// Background threads: the configuration road (the providers, the watcher and its listeners,
// which build and switch the routers, and the entry points' releaser) runs below the
// data-plane loops' priority. A proxy pinned to few cores runs its loops and a reload on the
// same cores; with the reload's threads nicer, a loop that wakes with work takes the core
// back at once instead of waiting out the reload's slice. The scheduler's fair share still
// gives the reload a part of a busy core, so it never starves; it only takes longer.
//
//   pool.GoCtx([this](const Context& ctx) {
//     safe::LowerThreadPriority();   // this thread, and the threads it starts from now on
//     ListenConfigurations(ctx);
//   });
#pragma once

namespace engine::safe {

// How much nicer than the process a background thread runs: a nice-5 thread weighs about a
// third of a nice-0 one, so a reload beside one busy loop still gets about a quarter of the
// core (a 10,000-router apply took 0.31 s instead of 0.16 s beside a saturated loop).
inline constexpr int kBackgroundNiceness = 5;

// Sets the calling thread's nice value to the process's (its main thread's) plus
// kBackgroundNiceness, at most 19, unless it is that nice already (a thread started from a
// background thread inherits its value: Linux keeps one per thread). So what this thread
// starts later runs at the same priority, among them the health checker's thread when the
// first apply creates it. An unprivileged thread cannot take it back. Best effort: an error
// leaves the priority as it was.
void LowerThreadPriority();

}  // namespace engine::safe
