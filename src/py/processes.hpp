// Worker processes: the start method of the pools and whether this process is already a worker.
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

}  // namespace kv::processes
