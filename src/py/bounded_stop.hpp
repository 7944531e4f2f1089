// The bounded stop: a stop that the normal way out does not finish in time (a library's thread
// stuck in a blocking call, its caller waiting for it) ends the process all the same. From the
// first stop signal on, a thread of its own sends the stop again to a main thread held in a
// library's wait, and ends the process by force once the stop's clean-up has had its time: the
// actions still registered run, the processes it started are killed, and it exits stopped.
#pragma once

#include <cstdint>
#include <functional>

namespace kv::stop_signals {

// The bound of a stop's own clean-up (queries cancelled over a connection of their own, temporary
// files removed, the pools' helpers ended), unless a clean-up asks for more (ExtraTime).
inline constexpr double kStopCleanUpSeconds = 15.0;
// What the normal way out gets beyond the clean-up's bound before the process is ended by force.
inline constexpr double kStopGraceSeconds = 5.0;
// While the main thread is inside a library run that took the stop as an interrupt and has not
// come back (dbt waits for its worker threads, one of them blocked for good), the stop is sent to
// it again this often: each time it leaves the wait it was held in.
inline constexpr double kStopRepeatSeconds = 5.0;

// An action that a forced end of the process still runs: files removed or put back, registered
// for the life of the guard that owns them. It runs on a thread of its own, without the GIL, while
// the main thread may be held anywhere: it calls no Python code and may find its work half done
// by the owner's own clean-up (removing what is gone already is no error). Actions run newest
// first, at most once.
class AtForcedEnd {
  public:
    explicit AtForcedEnd(std::function<void()> action);
    ~AtForcedEnd();
    AtForcedEnd(const AtForcedEnd&) = delete;
    AtForcedEnd& operator=(const AtForcedEnd&) = delete;
    // The owner has decided otherwise (a run that came back keeps what it wrote): the action is
    // dropped now. Waits while a forced end is running the actions, which ends the process.
    void release();

  private:
    std::uint64_t id_ = 0;
};

// While one lives, a clean-up with a bound of its own (a schema drop, GitHub requests) is under
// way: a stop is ended by force no earlier than `seconds` from the scope's start, and the grace
// after that.
class ExtraTime {
  public:
    explicit ExtraTime(double seconds);
    ~ExtraTime();
    ExtraTime(const ExtraTime&) = delete;
    ExtraTime& operator=(const ExtraTime&) = delete;

  private:
    double previous_;
};

// What the program's signal handlers (py/signals.cpp) tell the bounded stop; nothing else calls
// these.
// The first stop signal starts the thread that bounds the stop; later ones change nothing.
void note_stop(int signum);
// The calling thread, the main one, has the program's handlers in place (`active`), or no longer.
void set_handlers_thread(bool active);
// Whether the calling thread is that main thread while the handlers are in place.
bool on_handlers_thread();
// That thread enters (or leaves) a library run that takes the stop as an interrupt: a stop is
// repeated there while it is inside one.
void enter_interruptible();
void leave_interruptible();
// Whether the signal being handled is a repeat of the stop that was due; it is due no longer.
bool take_repeat();

}  // namespace kv::stop_signals
