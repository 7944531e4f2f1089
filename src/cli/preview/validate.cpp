// Validation of models' SQL against the warehouse without running it: an EXPLAIN through a
// temporary dbt macro (a dry run for BigQuery), read per warehouse, optionally followed by the
// column-lineage analysis of the node.
#include "cli/preview/validate.hpp"

#include <string>

#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/hints.hpp"
#include "cli/lib/errors.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/preview/_bq_helper.hpp"
#include "cli/preview/query.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::preview::validate {

namespace {

// Module name under which get_validation_parallel finds its worker function, so that a pool
// process can look the same function up again by name.
constexpr const char* kModule = "kestrovan.cli.preview.validate";
// Text that Databricks puts as the first value of the first result row when planning failed; the
// message is then the second row's first value. It must match exactly, trailing space included.
constexpr const char* kPlanningError = "Error occurred during query planning: ";

// One node's result: errors is None when nothing was found, otherwise a list of error records.
// bytes_processed and cost come only from a BigQuery dry run or a Snowflake JSON plan and are None
// otherwise. It is picklable (see register_validate) so that a pool worker can return it.
struct ValidationOutput {
    hints::NodeErrors errors;
    hints::Optional<py::int_> bytes_processed;
    hints::Optional<py::float_> cost;

    // JSON-ready form of one node's result: the error records go through error_forms, while the
    // byte count and cost are stored as they are, None included.
    py::dict to_dict() const {
        py::dict out;
        out["errors"] = lib::errors::error_forms(errors);
        out["bytes_processed"] = bytes_processed;
        out["cost"] = cost;
        return out;
    }
};

// The project's dialect as plain text, compared below with "bigquery", "snowflake" and
// "databricks".
std::string dialect_of(py::object proj) { return py::str(proj.attr("dialect")); }

// Returns (warehouse answer, saved result text, SQL checked). Missing or blank compiled_sql is
// replaced by the project's own compiled SQL, which may still be None. The not-found test comes
// before the BigQuery branch, so a node missing from the manifest gets no dry run.
py::tuple validate_dialect(py::object proj, py::object node_id, py::object compiled_sql) {
    if (!utils::strings::has_text(compiled_sql))
        compiled_sql = proj.attr("get_compiled_sql")(node_id);
    std::string dialect = dialect_of(proj);
    // Only a node with neither SQL nor a manifest entry is reported as unknown; a known node
    // without SQL goes on to the per-dialect answers below.
    if (compiled_sql.is_none() && !query::project_has_node(proj, node_id)) {
        // Nothing to check: no dry run either.
        py::str said = lib::errors::node_not_found(node_id);
        // BigQuery's answer keeps the dry-run triple shape (message, bytes, cost), because
        // process_validation_dialect unpacks that dialect's answer by position.
        py::object answer =
            dialect == "bigquery" ? py::object(py::make_tuple(said, py::none(), py::none())) : said;
        return py::make_tuple(answer, py::none(), compiled_sql);
    }
    // BigQuery checks through a dry run, so nothing is saved and the middle element is None.
    if (dialect == "bigquery")
        return py::make_tuple(bq_helper::bq_dry_run(proj, compiled_sql), py::none(), compiled_sql);
    if (compiled_sql.is_none())
        return py::make_tuple(py::str("No compiled sql found."), py::none(), compiled_sql);
    // Snowflake's JSON plan is where process_validation_dialect reads the byte count; other
    // dialects get a plain EXPLAIN. The opening "(\n" puts the body on the statement's second
    // line, which is where with_model_line_numbers expects it.
    std::string statement = dialect == "snowflake" ? "EXPLAIN USING JSON (\n" : "EXPLAIN (\n";
    // Quoted text keeps its lines as written: a quoted name spanning lines still names the
    // column.
    std::string body = query::wrapped_body(proj, str_of(compiled_sql));
    // The closing parenthesis gets its own line, so a "--" comment on the model's last line cannot
    // comment it out.
    statement += body + "\n)\n";
    dbt::macros::MacroRun run =
        dbt::macros::run_macro(proj, "validate", "validate", dbt::templates::QUERY_PREVIEW_TEMPLATE,
                               dbt::macros::jinja_raw(statement), proj.attr("target_path"),
                               py::str("test"), py::str("json"), false, false);
    dbt::macros::raise_if_refused_for_release(proj, run);
    // The same body is passed on, so error line numbers count from the model's first line;
    // run.result is the saved result text, None when the run saved nothing.
    return py::make_tuple(
        query::with_model_line_numbers(proj, dbt::macros::answered_output(run), body), run.result,
        compiled_sql);
}

// Turns validate_dialect's triple into a ValidationOutput. For BigQuery the first element is the
// dry run's own triple. For other dialects, a missing saved result means failure and dbt's output
// is searched for the error, while a saved result is read per dialect. Example: a Snowflake plan
// with bytesAssigned 200000000000 gives cost 200000000000 * 5 * 1e-12 = 1.0.
ValidationOutput process_validation_dialect(py::object proj, py::object node_id, py::tuple output) {
    std::string dialect = dialect_of(proj);
    py::object message = py::none();
    py::object bytes = py::none();
    py::object cost = py::none();
    py::object saved = output[1];
    py::object sql = output[2];
    // The warehouse's refusal, or dbt's failure marker. The other causes are named as preview and
    // describe name them: a node without compiled SQL was never checked, and a run that failed
    // without any marker (a dbt that printed nothing, or only its own trouble) is no refusal.
    const char* kind = "DATABASE_ERROR";
    // SQL with text means the warehouse really received a query; this decides the error kind and
    // whether the SQL is attached as context.
    bool checked = utils::strings::has_text(sql);
    if (dialect == "bigquery") {
        py::tuple dry = output[0];
        message = dry[0];
        bytes = dry[1];
        cost = dry[2];
        if (!checked) kind = "FILE_NOT_FOUND";
    } else if (saved.is_none()) {
        // A None output reads as empty text, so no marker is found and the fallback message below
        // applies.
        std::string out = output[0].is_none() ? "" : py::str(output[0]).cast<std::string>();
        std::optional<std::string> extracted = dbt::errors::extract_dbt_error(out);
        // A marker with nothing after it names no problem: the output is reported instead.
        if (extracted && !utils::strings::strip(*extracted).empty()) {
            std::string text = utils::strings::strip(*extracted);
            if (dialect == "snowflake") {
                // Keeps only what follows the first ": ", so "A: B: C" becomes "B: C"; text
                // without ": " stays whole.
                auto colon = text.find(": ");
                if (colon != std::string::npos) text = text.substr(colon + 2);
            }
            message = py::str(text);
        } else {
            // A run that saved nothing and named no known failure is never a pass: its output
            // is the problem report.
            std::string text = utils::strings::strip(out);
            // An empty marker keeps DATABASE_ERROR. Without a marker, an unchecked node (such as
            // one answered "No compiled sql found.") gets FILE_NOT_FOUND, and a checked one gets
            // MISCELLANEOUS_ERROR.
            if (!extracted) kind = checked ? "MISCELLANEOUS_ERROR" : "FILE_NOT_FOUND";
            message = py::str(text.empty()
                                  ? "The validation query gave no result, and dbt printed nothing."
                                  : text);
        }
    } else if (dialect == "snowflake") {
        // The saved rows are JSON, and the first row's "content" is itself JSON text of the plan,
        // hence the second loads.
        py::object rows = imports::json().attr("loads")(saved);
        py::object plan = imports::json().attr("loads")(rows[py::int_(0)][py::str("content")]);
        bytes = plan[py::str("GlobalStats")][py::str("bytesAssigned")];
        cost = (bytes * py::int_(5)) * py::float_(1e-12);
    } else if (dialect == "databricks") {
        // Here the saved rows are a Python literal, read with ast.literal_eval. Only a first value
        // equal to kPlanningError makes an error, so any other plan passes with no bytes or cost.
        // The same holds for any other dialect that saved a result.
        py::object rows = imports::module("ast").attr("literal_eval")(saved);
        py::object first = py::list(rows[py::int_(0)].attr("values")())[0];
        if (py::isinstance<py::str>(first) && py::str(first).cast<std::string>() == kPlanningError)
            message = py::list(rows[py::int_(1)].attr("values")())[0];
    }

    // At most one record is made per node; with no message text the result's errors is None, not
    // an empty list.
    if (utils::strings::has_text(message)) {
        py::object record = lib::errors::make_error(node_id, kind, message, proj.attr("dialect"));
        if (checked) record.attr("attach_context")(sql, py::list(), false);
        py::list errors;
        errors.append(record);
        return {errors, bytes, cost};
    }
    return {py::none(), bytes, cost};
}

ValidationOutput get_validation_dialect(py::object proj, py::object node_id,
                                        py::object compiled_sql) {
    return process_validation_dialect(proj, node_id, validate_dialect(proj, node_id, compiled_sql));
}

// Runs the warehouse check first and returns it unchanged when it found errors. Otherwise it runs
// polyparse on this one node with depths 0 and 0, takes errors from element 5 of the analysis, and
// keeps the warehouse's byte count and cost.
ValidationOutput get_validation(py::object proj, py::object node_id, py::object compiled_sql) {
    ValidationOutput checked = get_validation_dialect(proj, node_id, compiled_sql);
    if (!checked.errors.is_none() && py::len(checked.errors) > 0) return checked;
    py::list one;
    one.append(node_id);
    py::tuple analysis = lineage::parse::polyparse(proj, one, py::int_(0), py::int_(0), true, true);
    return {analysis[5], checked.bytes_processed, checked.cost};
}

}  // namespace

// Compiles first when asked to recompile or defer, updating the manifest; a failed compile returns
// its first two outputs and validates nothing. Otherwise each node's ValidationOutput becomes its
// dict, in task order.
py::dict get_validation_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                 bool recompile, bool only_check_database, bool defer) {
    if (recompile || defer) {
        py::tuple compiled =
            proj.attr("dbt_compile")(node_ids, "update_manifest"_a = true, "defer"_a = defer);
        // Element 2 of dbt_compile's answer is read as its success flag; elements 0 and 1 are
        // passed on as they stand.
        if (!compiled[2].cast<bool>())
            return dbt::errors::command_result(false, compiled[0], compiled[1]);
    }
    py::list tasks = query::sql_tasks(node_ids, compiled_sql_list);
    // only_check_database, true by default, picks the warehouse check alone; false adds
    // get_validation's lineage analysis.
    py::object worker = imports::module(kModule).attr(only_check_database ? "get_validation_dialect"
                                                                          : "get_validation");
    // The node count, not the task count, decides between this process and a pool.
    py::list records = query::run_per_node(proj, py::len(node_ids), worker, tasks);
    py::list forms;
    for (auto record : records) forms.append(record.attr("to_dict")());
    return dbt::errors::command_result(true, forms, py::str(""));
}

void register_validate(py::module_& m) {
    using namespace hints;
    // Registered with pickling, so a ValidationOutput returned by a pool worker can travel back to
    // the caller.
    py::class_<ValidationOutput>(m, "ValidationOutput")
        .def(py::init([](decltype(ValidationOutput::errors) errors,
                         decltype(ValidationOutput::bytes_processed) bytes_processed,
                         decltype(ValidationOutput::cost) cost) {
                 return ValidationOutput{std::move(errors), std::move(bytes_processed),
                                         std::move(cost)};
             }),
             "errors"_a, "bytes_processed"_a, "cost"_a)
        .def_readwrite("errors", &ValidationOutput::errors)
        .def_readwrite("bytes_processed", &ValidationOutput::bytes_processed)
        .def_readwrite("cost", &ValidationOutput::cost)
        .def("to_dict", typed<As<JsonObject>(const ValidationOutput&)>(&ValidationOutput::to_dict))
        .def(py::pickle(
            [](const ValidationOutput& o) {
                // The tuple follows the field order, which the restoring lambda reads back by
                // position.
                return py::make_tuple(o.errors, o.bytes_processed, o.cost);
            },
            [](py::tuple t) { return ValidationOutput{t[0], t[1], t[2]}; }));
    // The warehouse's check of one node: BigQuery's dry-run triple (error, bytes, cost) or dbt's
    // output; the saved result text, if any (never for BigQuery); the SQL that was checked.
    using DryRun = py::typing::Tuple<py::typing::Optional<py::str>, py::typing::Optional<py::int_>,
                                     py::typing::Optional<py::float_>>;
    using Checked = py::typing::Tuple<py::typing::Union<py::str, DryRun>,
                                      py::typing::Optional<py::str>, py::typing::Optional<py::str>>;
    m.def("validate_dialect", typed<As<Checked>(Project, Text, OptionalText)>(&validate_dialect),
          "proj"_a, "node_id"_a, "compiled_sql"_a = py::none());
    m.def("process_validation_dialect",
          typed<ValidationOutput(Project, Text, Checked)>(&process_validation_dialect), "proj"_a,
          "node_id"_a, "output"_a);
    // get_validation_dialect and get_validation are the two workers that get_validation_parallel
    // may look up by these names in kModule.
    m.def("get_validation_dialect",
          typed<ValidationOutput(Project, Text, OptionalText)>(&get_validation_dialect), "proj"_a,
          "node_id"_a, "compiled_sql"_a = py::none());
    m.def("get_validation", typed<ValidationOutput(Project, Text, OptionalText)>(&get_validation),
          "proj"_a, "node_id"_a, "compiled_sql"_a = py::none());
    // Python callers' flags are taken as truth values, whatever their type.
    m.def(
        "get_validation_parallel",
        [](Project proj, UniqueIds node_ids,
           Optional<py::typing::List<py::typing::Optional<py::str>>> compiled_sql_list,
           Flag recompile, Flag only_check_database, Flag defer) -> CommandResult {
            // truth() turns each flag into a C++ bool before dispatch.
            return get_validation_parallel(proj, node_ids, compiled_sql_list, truth(recompile),
                                           truth(only_check_database), truth(defer));
        },
        "proj"_a, "node_ids"_a, "compiled_sql_list"_a = py::none(), "recompile"_a = false,
        "only_check_database"_a = true, "defer"_a = false);
}

}  // namespace kv::cli::preview::validate
