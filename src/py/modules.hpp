// Submodules of the extension that import by their own dotted names (kestrovan.cli.dbt.dialect).
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace kv::modules {

// Create (or return) the submodule `name` of `parent`, named "<parent name>.<name>", registered in
// sys.modules so that `import kestrovan.x.y` and pickling by reference find it.
py::module_ submodule(py::module_& parent, const char* name);

// Attributes of module `m` that are made when first read (the module's `__getattr__`), for values
// that would import a heavy library at start-up. A made value is stored in the module, so later
// reads (and a test's monkeypatch) see a plain attribute. The module's `__dir__` lists them beside
// its other members, so that tools that look a module over (the stub generator) find them too.
using LazyAttributes = std::vector<std::pair<const char*, std::function<py::object()>>>;
void lazy_attributes(py::module_& m, LazyAttributes makers);

}  // namespace kv::modules
