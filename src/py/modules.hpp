// Submodules of the extension that import by their own dotted names (kestrovan.cli.dbt.dialect).
#pragma once

#include "py/common.hpp"

namespace kv::modules {

// Create (or return) the submodule `name` of `parent`, named "<parent name>.<name>", registered in
// sys.modules so that `import kestrovan.x.y` and pickling by reference find it.
py::module_ submodule(py::module_& parent, const char* name);

}  // namespace kv::modules
