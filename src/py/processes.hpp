// Worker processes: the start method of the pools, whether this process is already a worker, and
// the end of the pools' helper processes.
#pragma once

#include <initializer_list>
#include <string>

#include "py/common.hpp"

namespace kv::processes {

// "forkserver" where the platform has it, its server importing `preload` once so that each
// worker is forked with them loaded (workers stay fresh processes that share nothing with the
// caller); "spawn" elsewhere. The preload applies when this process starts its server.
std::string worker_start_method(std::initializer_list<const char*> preload);

// Whether this process was started by a process pool (a daemonic worker cannot start children).
bool inside_worker_process();

// Ends the helper processes that the pools of this process started, the fork server and the
// resource tracker, and reaps them, so that none outlives the program. Meant for the program's
// end: the tracker is not started again afterwards.
void stop_pool_helpers();

}  // namespace kv::processes
