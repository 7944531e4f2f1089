// Worker processes: the start method of the pools and whether this process is already a worker.
#include "py/processes.hpp"

#include "py/imports.hpp"

namespace kv::processes {

std::string worker_start_method(std::initializer_list<const char*> preload) {
    py::object mp = imports::module("multiprocessing");
    py::list methods = mp.attr("get_all_start_methods")();
    if (!methods.contains("forkserver")) return "spawn";
    py::list modules;
    for (const char* name : preload) modules.append(name);
    mp.attr("set_forkserver_preload")(modules);
    return "forkserver";
}

bool inside_worker_process() {
    py::object mp = imports::module("multiprocessing");
    return !mp.attr("parent_process")().is_none() ||
           mp.attr("current_process")().attr("daemon").cast<bool>();
}

}  // namespace kv::processes
