// Rewriting the source files of installed modules by text replacement, and writing the earlier
// texts back (kestrovan.cli.utils.packages).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::packages {

// Applies each module's (find, replace) pairs to its source file; returns the undo record
// {module name: (file path, earlier text)} of the files rewritten.
py::dict fix_imports(py::object module_dict);
// Writes each saved text back to its file; a file that no longer exists is not recreated.
void reverse_fix_imports(py::object reverse_helper);

void register_packages(py::module_& m);

}  // namespace kv::cli::utils::packages
