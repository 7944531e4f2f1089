// Calls run in a fresh interpreter with a dialect's installed modules patched for their duration,
// the modules' sources written back on every way out.
#include <string>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/packages.hpp"
#include "py/imports.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::project {

namespace {

std::string joined_reprs(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

std::string repr_of(py::handle value) { return py::str(py::repr(value)); }

// The program a patched call runs in a fresh interpreter: the method's own text as the body of a
// subclass, called on a project built from the instance's members.
std::string patched_call_program(py::object method, py::object self, py::args args,
                                 py::kwargs kwargs) {
    py::object original = method;
    while (py::hasattr(original, "__wrapped__")) original = original.attr("__wrapped__");
    std::string source = py::str(imports::inspect().attr("getsource")(original));
    py::object decorator = imports::re().attr("compile")("^\\s*@");
    std::string method_code;
    bool first = true;
    for (auto line : py::str(source).attr("split")("\n")) {
        if (!decorator.attr("match")(line).is_none()) continue;
        if (!first) method_code += "\n";
        method_code += py::str(line).cast<std::string>();
        first = false;
    }
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) positional.push_back(repr_of(args[i]));
    std::vector<std::string> named;
    for (auto item : kwargs) named.push_back(str_of(item.first) + "=" + repr_of(item.second));
    std::vector<std::string> attributes;
    for (auto item : py::dict(imports::builtins().attr("vars")(self)))
        attributes.push_back(str_of(item.first) + "=" + repr_of(item.second));

    std::string program = "from kestrovan.cli.project import DBTProject\n\n";
    program += "from typing import *\n";
    program += "class DecoratorHelper(DBTProject):\n";
    program += method_code + "\n\n";
    program += "DecoratorHelper(" + joined_reprs(attributes) + ")." +
               str_of(method.attr("__name__")) + "(";
    if (!positional.empty()) program += joined_reprs(positional) + ",";
    if (!named.empty()) program += joined_reprs(named);
    program += ")\n";
    return program;
}

}  // namespace

Adapter patch_module_temporarily(DialectTable dialect_module_dict) {
    return py::cpp_function([dialect_module_dict](py::object method) -> py::object {
        auto run = [dialect_module_dict, method](py::args args, py::kwargs kwargs) -> py::object {
            py::object self = args[0];
            py::object config = dialect_module_dict.attr("get")(self.attr("dialect"), py::dict());
            if (config.equal(py::dict())) return method(*args, **kwargs);
            py::object reverse_helper = utils::packages::fix_imports(config);
            // The sources are written back on every exit; an error from doing so reaches the caller
            // in place of the call's result or error, so a module left rewritten never goes unseen.
            py::object done;
            try {
                std::string program = patched_call_program(method, self, args, kwargs);
                py::list command;
                command.append(imports::sys().attr("executable"));
                command.append("-c");
                command.append(program);
                done = utils::functions::child_runner()(command, "capture_output"_a = true,
                                                        "text"_a = true);
            } catch (...) {
                utils::packages::reverse_fix_imports(reverse_helper);
                throw;
            }
            utils::packages::reverse_fix_imports(reverse_helper);
            return py::make_tuple(done.attr("stdout"), done.attr("stderr"),
                                  done.attr("returncode"));
        };
        return wrappers::make(run, method);
    });
}

}  // namespace kv::cli::project
