// Cached imports of the Python libraries the core calls.
#include "py/imports.hpp"

#include "py/signals.hpp"

namespace kv::imports {

namespace {

// Imports a module whole: a stop signal that arrives meanwhile is raised once the import is done.
// Raised half-way, it would leave a half-made module behind, and extension modules whose start
// does not expect a failure (orjson's) crash the process instead.
py::object import_whole(const char* dotted) {
    // A signal already pending was raised before; clean-up that imports must not raise it again.
    bool first = stop_signals::pending() == 0;
    py::object imported;
    {
        stop_signals::Deferral finish_first;
        imported = py::module_::import(dotted);
    }
    if (first) stop_signals::raise_if_pending();
    return imported;
}

}  // namespace

#define KV_CACHED_IMPORT(fn, name)                                                               \
    py::object fn() {                                                                            \
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;            \
        return store.call_once_and_store_result([] { return import_whole(name); }).get_stored(); \
    }

KV_CACHED_IMPORT(builtins, "builtins")
KV_CACHED_IMPORT(sys, "sys")
KV_CACHED_IMPORT(os, "os")
KV_CACHED_IMPORT(os_path, "os.path")
KV_CACHED_IMPORT(io, "io")
KV_CACHED_IMPORT(inspect, "inspect")
KV_CACHED_IMPORT(typing, "typing")
KV_CACHED_IMPORT(enum_, "enum")
KV_CACHED_IMPORT(json, "json")
KV_CACHED_IMPORT(math, "math")
KV_CACHED_IMPORT(logging, "logging")
KV_CACHED_IMPORT(re, "re")
KV_CACHED_IMPORT(orjson, "orjson")
KV_CACHED_IMPORT(networkx, "networkx")
KV_CACHED_IMPORT(pandas, "pandas")
KV_CACHED_IMPORT(logtail, "logtail")
KV_CACHED_IMPORT(sqlfmt_api, "sqlfmt.api")
KV_CACHED_IMPORT(sqlfmt_mode, "sqlfmt.mode")
KV_CACHED_IMPORT(sqlfmt_exception, "sqlfmt.exception")
KV_CACHED_IMPORT(subprocess, "subprocess")
KV_CACHED_IMPORT(copy, "copy")
KV_CACHED_IMPORT(argparse, "argparse")
KV_CACHED_IMPORT(ruamel_yaml, "ruamel.yaml")
KV_CACHED_IMPORT(random, "random")
KV_CACHED_IMPORT(dbt_cli_main, "dbt.cli.main")
KV_CACHED_IMPORT(sqlglot, "sqlglot")
KV_CACHED_IMPORT(sqlglot_exp, "sqlglot.expressions")
KV_CACHED_IMPORT(sqlglot_errors, "sqlglot.errors")
KV_CACHED_IMPORT(sqlglot_scope, "sqlglot.optimizer.scope")
KV_CACHED_IMPORT(requests, "requests")
KV_CACHED_IMPORT(urllib_parse, "urllib.parse")
KV_CACHED_IMPORT(zipfile, "zipfile")
KV_CACHED_IMPORT(hashlib, "hashlib")
KV_CACHED_IMPORT(shutil, "shutil")
KV_CACHED_IMPORT(pydantic, "pydantic")
KV_CACHED_IMPORT(github, "github")
KV_CACHED_IMPORT(urllib3_retry, "urllib3.util.retry")
KV_CACHED_IMPORT(urllib3_exceptions, "urllib3.exceptions")
KV_CACHED_IMPORT(time, "time")
KV_CACHED_IMPORT(pathlib, "pathlib")

#undef KV_CACHED_IMPORT

namespace {

// A stand-in for module `target` whose attributes are the module's own, imported (after `first`)
// when one is first read.
py::object deferred_module(const char* target, const char* first) {
    py::object stand_in = module("types").attr("ModuleType")(target);
    stand_in.attr("__getattr__") = py::cpp_function([target, first](py::str name) {
        import_whole(first);
        return import_whole(target).attr(name);
    });
    return stand_in;
}

}  // namespace

// typer imports its rich output (help panels, error boxes) with itself, which takes as long as
// typer does, while most runs format neither help nor an error. Unless rich is loaded already,
// typer is imported with rich hidden, and its formatting module is then given stand-ins that
// import rich when help or an error is first formatted: the output is the same.
py::object typer() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([] {
            py::object modules = sys().attr("modules");
            bool defer = !modules.contains("rich") && !modules.contains("typer");
            if (!defer) return import_whole("typer");
            modules["rich"] = py::none();
            py::object typer;
            try {
                typer = import_whole("typer");
            } catch (py::error_already_set&) {
                modules.attr("pop")("rich", py::none());
                throw;
            }
            modules.attr("pop")("rich", py::none());
            py::object core = import_whole("typer.core");
            core.attr("rich") = deferred_module("rich", "typer.rich_utils");
            core.attr("rich_utils") = deferred_module("typer.rich_utils", "typer.rich_utils");
            return typer;
        })
        .get_stored();
}

py::object module(const char* dotted) { return import_whole(dotted); }

bool is_mapping(py::handle value) {
    return py::isinstance(value, module("collections.abc").attr("Mapping"));
}

}  // namespace kv::imports
