// Cached imports of the Python libraries the core calls. Each accessor imports its module once per
// interpreter (GIL-safe) and hands out new references; heavy libraries load on first use only.
#pragma once

#include "py/common.hpp"

namespace kv::imports {

py::object builtins();
py::object sys();
py::object os();
py::object os_path();
py::object io();
py::object inspect();
py::object typing();
py::object enum_();
py::object json();
py::object math();
py::object logging();
py::object re();
py::object orjson();
py::object networkx();
py::object pandas();
py::object typer();
py::object logtail();
py::object sqlfmt_api();
py::object sqlfmt_mode();
py::object sqlfmt_exception();
py::object subprocess();
py::object copy();
py::object argparse();
py::object ruamel_yaml();
py::object random();
py::object dbt_cli_main();
py::object sqlglot();
py::object sqlglot_exp();
py::object sqlglot_errors();
py::object sqlglot_scope();
py::object requests();
py::object urllib_parse();
py::object zipfile();
py::object hashlib();
py::object shutil();
py::object pydantic();
py::object github();
py::object urllib3_retry();
py::object urllib3_exceptions();
py::object time();
py::object pathlib();

// Any module by dotted name, looked up through sys.modules/import each time (for modules of this
// package, whose objects are created during registration).
py::object module(const char* dotted);

// isinstance(value, collections.abc.Mapping): a dict and a YAML round-trip mapping alike.
bool is_mapping(py::handle value);

}  // namespace kv::imports
