// Running a function against a new virtual environment of the running Python, built offline by
// the runtime's own environment builder (pip comes from ensurepip).
#include "cli/utils/venvs.hpp"

#include <string>

#include "cli/utils/functions.hpp"
#include "py/imports.hpp"
#include "py/typing.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::utils::venvs {

py::object create_venv_and_run(py::object func) {
    auto run = [func](py::args args, py::kwargs kwargs) -> py::object {
        long long moment = imports::time().attr("time_ns")().cast<long long>();
        std::string dir = "tests/my_venv_" + std::to_string(moment);
        imports::module("venv").attr("create")(dir, "with_pip"_a = true);
        // The activation runs in a shell of its own: it changes neither this process nor what
        // func is given, and its outcome does not matter.
        functions::child_runner()(
            py::make_tuple("/bin/sh", "-c", "source " + dir + "/bin/activate"));
        py::list positional;
        positional.append(py::str(dir + "/bin/python"));
        for (auto arg : args) positional.append(arg);
        return func(*py::tuple(positional), **kwargs);
    };
    return wrappers::make(run, func);
}

void register_venvs(py::module_& m) {
    // func takes the new interpreter's path first; the wrapped function takes the rest.
    m.def(
        "create_venv_and_run",
        [](typing::Callable func) -> typing::Callable { return create_venv_and_run(func); },
        "func"_a);
}

}  // namespace kv::cli::utils::venvs
