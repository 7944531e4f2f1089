// Previews of model results: a node's compiled SQL wrapped in a limited outer query runs in the
// warehouse through a temporary dbt macro, whose result rows come back as dbt's JSON text.
#include "cli/preview/query.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/hints.hpp"
#include "cli/lib/errors.hpp"
#include "cli/project.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"
#include "py/processes.hpp"

namespace kv::cli::preview::query {

namespace {

constexpr const char* kModule = "kestrovan.cli.preview.query";
constexpr const char* kNoCompiledSql = "Could not get compiled sql for model";
constexpr const char* kSilentRun = "The preview query gave no result, and dbt printed nothing.";

struct PreviewOutput {
    hints::Optional<py::typing::List<hints::CliError>> errors;
    hints::OptionalText preview;

    py::dict to_dict() const {
        py::dict out;
        out["errors"] = lib::errors::error_forms(errors);
        out["preview"] = preview;
        return out;
    }
};

// The model's SQL is indented as it stands in the outer query, but for its quoted text: the rows
// are those the model's SQL gives, a literal that spans lines included.
std::string preview_query(const std::string& body, py::object limit) {
    std::string out = "select * from (\n" + body + "\n";
    if (limit.is_none())
        out += ") as qp \n";
    else
        out += ") as qp limit " + py::str(limit).cast<std::string>() + "\n";
    return out;
}

py::tuple get_preview(py::object proj, py::object node_id, py::object compiled_sql,
                      py::object limit) {
    if (!utils::strings::has_text(compiled_sql)) {
        compiled_sql = proj.attr("get_compiled_sql")(node_id);
        if (compiled_sql.is_none())
            return py::make_tuple(project_has_node(proj, node_id)
                                      ? py::str(kNoCompiledSql)
                                      : lib::errors::node_not_found(node_id),
                                  py::none());
    }
    std::string body = wrapped_body(proj, str_of(compiled_sql));
    std::string query = preview_query(body, limit);
    py::object save_path = imports::os_path().attr("dirname")(proj.attr("manifest_path"));
    dbt::macros::MacroRun run =
        dbt::macros::run_macro(proj, "preview", "preview", dbt::templates::QUERY_PREVIEW_TEMPLATE,
                               dbt::macros::jinja_raw(query), save_path, py::str("preview"),
                               py::str("json"), false, false);
    dbt::macros::raise_if_refused_for_release(proj, run);
    return py::make_tuple(with_model_line_numbers(proj, dbt::macros::answered_output(run), body),
                          run.result);
}

PreviewOutput process_preview_output(py::object proj, py::object node_id, py::tuple output) {
    py::object out = output[0];
    py::object saved = output[1];
    if (!saved.is_none()) return {py::none(), saved};
    std::string text = out.is_none() ? "" : py::str(out).cast<std::string>();
    const char* kind;
    py::object message;
    if (text == kNoCompiledSql || text == str_of(lib::errors::node_not_found(node_id))) {
        kind = "FILE_NOT_FOUND";
        message = out;
    } else if (dbt::errors::has_dbt_error(text)) {
        kind = "DATABASE_ERROR";
        // dbt's text after its marker, or its whole output when nothing follows the marker.
        message = py::str(dbt::errors::failure_message(text, ""));
    } else {
        kind = "MISCELLANEOUS_ERROR";
        // A record always says something: a run that answered nothing at all is named as such.
        message = utils::strings::strip(text).empty() ? py::str(kSilentRun) : out;
    }
    py::list errors;
    errors.append(lib::errors::make_error(node_id, kind, message, proj.attr("dialect")));
    return {errors, py::none()};
}

PreviewOutput query_preview(py::object proj, py::object node_id, py::object compiled_sql,
                            py::object limit) {
    return process_preview_output(proj, node_id, get_preview(proj, node_id, compiled_sql, limit));
}

py::dict query_preview_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                py::object limit, bool recompile, bool defer) {
    if (recompile || defer) {
        py::tuple compiled =
            proj.attr("dbt_compile")(node_ids, "update_manifest"_a = true, "defer"_a = defer);
        if (!compiled[2].cast<bool>())
            return dbt::errors::command_result(false, compiled[0], compiled[1]);
    }
    py::list tasks;
    for (auto pair : sql_tasks(node_ids, compiled_sql_list))
        tasks.append(py::make_tuple(pair[py::int_(0)], pair[py::int_(1)], limit));
    py::list records = run_per_node(proj, py::len(node_ids),
                                    imports::module(kModule).attr("query_preview"), tasks);
    py::list forms;
    for (auto record : records) forms.append(record.attr("to_dict")());
    return dbt::errors::command_result(true, forms, py::str(""));
}

}  // namespace

py::dict query_preview_parallel_entry(py::object proj, py::object node_ids, py::object limit,
                                      bool recompile, bool defer) {
    return query_preview_parallel(proj, node_ids, py::none(), limit, recompile, defer);
}

std::string wrapped_body(py::object proj, const std::string& sql) {
    return utils::strings::indent_sql_keeping_quotes(sql, str_of(proj.attr("dialect")))
        .value_or("");
}

namespace {

// How many lines dbt's query comment puts before a query, as the project's "query-comment" sets
// it: by default one line in front (a JSON object); none when it is turned off or appended; as
// many as a comment of its own holds, unless Jinja in a comment of several lines makes that
// unknown (none then).
std::optional<long> query_comment_lines(py::object proj) {
    py::object yml = py::getattr(proj, "dbt_project_yml", py::none());
    if (yml.is_none() || !imports::is_mapping(yml) || !yml.contains("query-comment")) return 1;
    py::object setting = yml[py::str("query-comment")];
    py::object comment = setting;
    if (imports::is_mapping(setting)) {
        py::object append = setting.attr("get")("append");
        if (!append.is_none() && py::bool_(append)) return 0;
        if (!setting.contains("comment")) return 1;
        comment = setting[py::str("comment")];
    }
    if (comment.is_none() || !py::bool_(comment)) return 0;
    std::string text = utils::strings::strip(str_of(comment));
    long breaks = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    bool jinja = text.find("{{") != std::string::npos || text.find("{%") != std::string::npos;
    if (jinja && breaks > 0) return std::nullopt;
    return breaks + 1;
}

bool all_carets(const std::string& line) {
    return line.find('^') != std::string::npos && line.find_first_not_of(" ^") == std::string::npos;
}

}  // namespace

py::object with_model_line_numbers(py::object proj, py::object output, const std::string& body) {
    // PostgreSQL and DuckDB name the line of an error "LINE n:", counted in the query that ran:
    // dbt's query comment, a line break of run_query's, one of the macro's, the wrapper's first
    // line, then the model's SQL.
    std::string dialect = str_of(proj.attr("dialect"));
    if (output.is_none() || (dialect != "postgres" && dialect != "duckdb")) return output;
    std::optional<long> comment_lines = query_comment_lines(proj);
    if (!comment_lines) return output;
    long before = *comment_lines + 3;
    long model_lines = static_cast<long>(std::count(body.begin(), body.end(), '\n')) + 1;
    std::string text = str_of(output);
    std::string out;
    std::size_t shift = 0;  // blanks that the caret line under a renumbered line loses
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        std::size_t lead = line.find_first_not_of(' ');
        if (shift > 0 && all_carets(line) && lead != std::string::npos && lead >= shift)
            line.erase(0, shift);
        shift = 0;
        if (lead != std::string::npos && line.compare(lead, 5, "LINE ") == 0) {
            std::size_t digits = lead + 5;
            std::size_t colon = line.find_first_not_of("0123456789", digits);
            if (colon != std::string::npos && colon > digits && line[colon] == ':' &&
                colon - digits < 10) {
                long n = std::stol(line.substr(digits, colon - digits));
                long m = n - before;
                if (m >= 1 && m <= model_lines) {
                    std::string number = std::to_string(m);
                    shift = (colon - digits) - number.size();
                    line.replace(digits, colon - digits, number);
                }
            }
        }
        out += line;
        if (end < text.size()) out += '\n';
        at = end + 1;
    }
    return py::str(out);
}

bool project_has_node(py::object proj, py::handle node_id) {
    py::object manifest = proj.attr("manifest");
    for (const char* section : {"nodes", "sources", "disabled"}) {
        py::object records = manifest.attr("get")(section);
        if (!records.is_none() && records.contains(node_id)) return true;
    }
    return false;
}

py::list sql_tasks(py::object node_ids, py::object compiled_sql_list) {
    py::list ids(node_ids);
    py::list out;
    if (compiled_sql_list.is_none() || py::len(compiled_sql_list) == 0) {
        for (auto id : ids) out.append(py::make_tuple(id, py::none()));
        return out;
    }
    py::list sqls(compiled_sql_list);
    std::size_t n = std::min(ids.size(), sqls.size());
    for (std::size_t i = 0; i < n; ++i) out.append(py::make_tuple(ids[i], sqls[i]));
    return out;
}

namespace {

// A pool worker's preparation, before its first task. Workers forked from the pool's server start
// with the environment that the server had: each takes the caller's own, as a spawned worker would
// have it. And a worker's standard output goes to standard error: the program's own output is its
// one answer line, which dbt's report of a worker stopped mid-run (after another worker's error)
// would spoil. And the pool's signal to stop a worker cancels the worker's running query.
void prepare_worker(py::dict environ) {
    project::cancel_queries_on_signals();
    py::object current = imports::os().attr("environ");
    current.attr("clear")();
    current.attr("update")(environ);
    imports::sys().attr("stdout").attr("flush")();
    imports::os().attr("dup2")(2, 1);
}

constexpr const char* kServerSetUp = "KESTROVAN_POOL_SERVER_SET_UP";

bool takes_pool(py::handle dialect, std::size_t node_count) {
    return node_count > 1 && py::str(dialect).cast<std::string>() != "duckdb";
}

// The pool of the node drivers. Its fork server imports kestrovan, dbt's command line with what a
// run-operation loads on its first run and the dialect's adapter; at kestrovan's import it also
// does dbt's one-time set-up (set_up_pool_server), asked for through its environment.
processes::PoolSpec pool_spec(py::handle dialect) {
    std::string adapter = "dbt.adapters." + py::str(dialect).cast<std::string>();
    processes::PoolSpec spec;
    spec.preload = {"kestrovan", "dbt.cli.main", "dbt.task.run_operation",
                    "dbt_common.clients.agate_helper", adapter};
    spec.server_set_up = {{kServerSetUp, adapter}};
    return spec;
}

}  // namespace

void start_pool_server(py::handle dialect, std::size_t node_count) {
    if (takes_pool(dialect, node_count)) processes::start_worker_server(pool_spec(dialect));
}

void set_up_pool_server() {
    py::object adapter = imports::os().attr("environ").attr("pop")(kServerSetUp, py::none());
    if (adapter.is_none()) return;
    try {
        // The validation schemas of the project, profile and selector files and of the adapter's
        // credentials, which dbt builds from its dataclasses on first use (most of a worker's
        // first run), and the compiled loader of the saved parse state.
        py::object contracts = imports::module("dbt.contracts.project");
        for (const char* name :
             {"Project", "ProjectFlags", "ProfileConfig", "PackageConfig", "Configuration"})
            contracts.attr(name).attr("json_schema")();
        imports::module("dbt.contracts.selection").attr("SelectorFile").attr("json_schema")();
        py::object plugin =
            imports::module(py::str(adapter).cast<std::string>().c_str()).attr("Plugin");
        plugin.attr("credentials").attr("json_schema")();
        py::object manifest = imports::module("dbt.contracts.graph.manifest").attr("Manifest");
        manifest.attr("from_msgpack")(manifest().attr("to_msgpack")());
    } catch (py::error_already_set& e) {
        // Only a head start: a worker does what is left of it on its first run.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::list run_per_node(py::object proj, std::size_t node_count, py::object worker, py::list tasks) {
    py::object dialect = proj.attr("dialect");
    bool in_pool = takes_pool(dialect, node_count);
    processes::PoolSpec spec;
    if (in_pool) {
        long long threads = proj.attr("max_threads").cast<long long>();
        spec = pool_spec(dialect);
        spec.workers = std::min<long long>(static_cast<long long>(node_count), threads);
        py::object environ = py::dict(imports::os().attr("environ"));
        spec.prepare_worker =
            imports::module("functools")
                .attr("partial")(imports::module(kModule).attr("_prepare_worker"), environ);
    }
    spec.shared = proj;
    return processes::map_here_or_in_pool(in_pool, spec, worker, tasks);
}

void register_query(py::module_& m) {
    m.def("_prepare_worker", &prepare_worker, "environ"_a);
    using namespace hints;
    py::class_<PreviewOutput>(m, "PreviewOutput")
        .def(py::init([](decltype(PreviewOutput::errors) errors,
                         decltype(PreviewOutput::preview) preview) {
                 return PreviewOutput{std::move(errors), std::move(preview)};
             }),
             "errors"_a, "preview"_a)
        .def_readwrite("errors", &PreviewOutput::errors)
        .def_readwrite("preview", &PreviewOutput::preview)
        .def("to_dict", typed<As<JsonObject>(const PreviewOutput&)>(&PreviewOutput::to_dict))
        .def(py::pickle([](const PreviewOutput& o) { return py::make_tuple(o.errors, o.preview); },
                        [](py::tuple t) { return PreviewOutput{t[0], t[1]}; }));
    // The dbt run's output and the saved result text, if any.
    using PreviewPair = Tuple<py::typing::Optional<py::str>, py::typing::Optional<py::str>>;
    m.def("get_preview",
          typed<PreviewPair(Project, Text, OptionalText, Optional<py::int_>)>(&get_preview),
          "proj"_a, "node_id"_a, "compiled_sql"_a = py::none(), "limit"_a = 100);
    m.def("process_preview_output",
          typed<PreviewOutput(
              Project, Text,
              py::typing::Tuple<py::typing::Optional<py::str>, py::typing::Optional<py::str>>)>(
              &process_preview_output),
          "proj"_a, "node_id"_a, "output"_a);
    m.def("query_preview",
          typed<PreviewOutput(Project, Text, OptionalText, Optional<py::int_>)>(&query_preview),
          "proj"_a, "node_id"_a, "compiled_sql"_a = py::none(), "limit"_a = 100);
    // Python callers' flags are taken as truth values, whatever their type.
    m.def(
        "query_preview_parallel",
        [](Project proj, UniqueIds node_ids,
           Optional<py::typing::List<py::typing::Optional<py::str>>> compiled_sql_list,
           Optional<py::int_> limit, Flag recompile, Flag defer) -> CommandResult {
            return query_preview_parallel(proj, node_ids, compiled_sql_list, limit,
                                          truth(recompile), truth(defer));
        },
        "proj"_a, "node_ids"_a, "compiled_sql_list"_a = py::none(), "limit"_a = 100,
        "recompile"_a = false, "defer"_a = false);
}

}  // namespace kv::cli::preview::query
