// Cloning a production schema with the warehouse's CLONE statements through one temporary dbt
// macro, then rebuilding the selected views in the clone schema with dbt; generating run SQL with
// the profile pointed at a clone schema; estimating run costs through the validate driver.
// Every call that targets a clone schema runs under the project's temporary schema patch, so the
// user's profiles.yml is written back on every exit path.
#include "cli/dbt/clone.hpp"

#include <string>
#include <vector>

#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/project.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/typing.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::dbt::clone {

namespace {

bool is_bigquery(py::handle proj) { return str_of(proj.attr("dialect")) == "bigquery"; }

// Names go into SQL and into a Jinja macro unquoted (Snowflake folds unquoted names to upper case,
// which the clone relies on): only what an unquoted name may hold passes, letters, digits,
// underscores and dollar signs, and hyphens in BigQuery project names. A dollar sign never comes
// first: there it would start a PostgreSQL dollar-quoted string or a Snowflake column reference.
std::string checked_name(const char* what, py::handle value, bool hyphen_allowed) {
    std::string name = str_of(value);
    bool plain = !name.empty() && name.front() != '$';
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$' || (hyphen_allowed && c == '-');
        plain = plain && ok;
    }
    if (!plain)
        err::value_error(std::string("Refusing to clone with ") + what + " '" + name +
                         "': it may hold only letters, digits, underscores" +
                         (hyphen_allowed ? ", hyphens" : "") +
                         " and dollar signs, and may not start with a dollar sign");
    return name;
}

// A name that stands in the macro text but reaches no statement the warehouse runs (the database of
// the "USE DATABASE" line, every name of a dry run, which only logs its statements) must not break
// out of the macro: no Jinja delimiters and no line breaks, whatever else the warehouse allows.
std::string checked_macro_text(const char* what, py::handle value) {
    std::string name = str_of(value);
    for (unsigned char c : name)
        if (c == '{' || c == '}' || c < 0x20 || c == 0x7f)
            err::value_error(std::string("Refusing to clone with ") + what + " '" + name +
                             "': it may hold no braces and no control characters");
    return name;
}

std::string back_quoted(const std::string& name) { return "`" + name + "`"; }

// `func` made callable under DBTProject.set_schema_temporarily, which finds the clone schema by
// binding the call to the function's signature.
py::object under_clone_schema(wrappers::Call body, const std::vector<std::string>& names,
                              py::tuple call_args) {
    py::object inspect = imports::inspect();
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const auto& name : names)
        parameters.append(parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD")));
    py::object inner = wrappers::make(std::move(body));
    inner.attr("__signature__") = inspect.attr("Signature")(parameters);
    py::object patched =
        project::DBTProject().attr("set_schema_temporarily")("clone_schema")(inner);
    return patched(*call_args);
}

struct NodeRecord {
    std::string node_id;
    std::string name;
    std::string fqtn_original;
    std::string fqtn_clone;
    std::string type;
    bool enabled;
};

py::tuple clone_in_schema(py::object proj, py::object prod_db_value, py::object prod_schema_value,
                          py::object clone_schema_value, py::object node_ids,
                          py::object successor_depth, py::object predecessor_depth, bool dry_run) {
    bool bigquery = is_bigquery(proj);
    bool snowflake = str_of(proj.attr("dialect")) == "snowflake";
    // Only names that reach a statement the warehouse runs are held to the strict rule: views,
    // disabled nodes and (on Snowflake, which clones the whole schema) every node stay out of the
    // statements, and a dry run only logs them.
    auto checked = [&](const char* what, py::handle value, bool hyphen_allowed) {
        return dry_run ? checked_macro_text(what, value)
                       : checked_name(what, value, hyphen_allowed);
    };
    std::string prod_db = str_of(prod_db_value);
    std::string prod_schema = str_of(prod_schema_value);
    std::string clone_schema = checked_name("clone schema", clone_schema_value, false);

    proj.attr("mount_manifest")();
    proj.attr("get_db")();
    std::string db = checked_macro_text("database", proj.attr("db"));
    py::object selection = proj.attr("get_node_list")(node_ids, predecessor_depth, successor_depth);
    py::object nodes = proj.attr("manifest")[py::str("nodes")];

    std::vector<NodeRecord> records;
    bool production_named = snowflake;
    for (auto id : selection) {
        py::object node = nodes[id];
        py::object config = node[py::str("config")];
        NodeRecord record{str_of(id),
                          str_of(node[py::str("name")]),
                          "",
                          "",
                          str_of(config[py::str("materialized")]),
                          py::bool_(config[py::str("enabled")]).cast<bool>()};
        std::string database = str_of(node[py::str("database")]);
        if (!snowflake && record.type != "view" && record.enabled) {
            checked("model name", py::str(record.name), false);
            checked("database", py::str(database), bigquery);
            production_named = true;
        }
        const std::string& name = record.name;
        if (bigquery) {
            record.fqtn_original =
                back_quoted(prod_db) + "." + back_quoted(prod_schema) + "." + back_quoted(name);
            record.fqtn_clone =
                back_quoted(database) + "." + back_quoted(clone_schema) + "." + back_quoted(name);
        } else {
            record.fqtn_original = prod_db + "." + prod_schema + "." + name;
            record.fqtn_clone = database + "." + clone_schema + "." + name;
        }
        records.push_back(std::move(record));
    }
    if (production_named) {
        checked("production database", py::str(prod_db), bigquery);
        checked("production schema", py::str(prod_schema), false);
    }

    std::string contents = "USE DATABASE " + db + "\n";
    contents += "{% set schemas_stmt %}\n";
    contents += "CREATE SCHEMA IF NOT EXISTS " + clone_schema + "\n";
    contents += "{% endset %}\n";
    contents += "{% set clone_stmt %}\n";
    if (snowflake) {
        contents += "CREATE OR REPLACE SCHEMA " + clone_schema + " CLONE " + prod_db + "." +
                    prod_schema + ";\n";
    } else {
        for (const auto& record : records) {
            if (record.type == "view" || !record.enabled) continue;
            contents += "CREATE OR REPLACE TABLE " + record.fqtn_clone + " CLONE " +
                        record.fqtn_original + ";\n";
        }
    }
    contents += "{% endset %}\n";
    if (dry_run) {
        contents += "{% do log(schemas_stmt, info=true) %}\n";
        contents += "{% do log(clone_stmt, info=true) %}\n";
    } else {
        contents += "{% do run_query(schemas_stmt) %}\n";
        contents += "{% do run_query(clone_stmt) %}\n";
    }

    macros::MacroRun run = macros::run_macro(proj, "production_clone", "production_clone",
                                             templates::BASIC_MACRO_TEMPLATE, contents, py::none(),
                                             py::none(), py::none(), false, false);
    py::object output = run.output;
    // dbt's own verdict counts as well as its failure markers.
    if (!run.success || errors::has_dbt_error(str_of(output)))
        return py::make_tuple(output, py::str(""), false);

    // A dry run only logs the clone statements; the views are rebuilt in the clone schema all the
    // same.
    py::list view_names;
    for (const auto& record : records)
        if (record.type == "view") view_names.append(record.name);
    if (view_names.empty()) return py::make_tuple(output, py::str(""), true);

    // dbt selects by node name: a full unique id selects nothing.
    py::list command;
    command.append("run");
    command.append("-s");
    for (auto name : view_names) command.append(name);
    py::tuple rebuilt = proj.attr("run_dbt_command")(command);
    return py::make_tuple(py::str(str_of(rebuilt[0]) + "\n\n" + str_of(output)), rebuilt[1],
                          rebuilt[2]);
}

void check_clone_schema(py::handle clone_schema) {
    if (!clone_schema.is_none()) checked_name("clone schema", clone_schema, false);
}

}  // namespace

py::tuple create_clone(py::object proj, py::object prod_db, py::object prod_schema,
                       py::object clone_schema, py::object node_ids, py::object successor_depth,
                       py::object predecessor_depth, bool dry_run) {
    check_clone_schema(clone_schema);
    auto body = [](py::args a, py::kwargs) -> py::object {
        return clone_in_schema(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7].cast<bool>());
    };
    return under_clone_schema(body,
                              {"proj", "prod_db", "prod_schema", "clone_schema", "node_ids",
                               "successor_depth", "predecessor_depth", "dry_run"},
                              py::make_tuple(proj, prod_db, prod_schema, clone_schema, node_ids,
                                             successor_depth, predecessor_depth, dry_run));
}

py::object generate_cloned_run_sql_files(py::object proj, py::object clone_schema,
                                         py::object node_ids) {
    check_clone_schema(clone_schema);
    auto body = [](py::args a, py::kwargs) -> py::object {
        return a[0].attr("generate_run_sql_files")(a[2]);
    };
    return under_clone_schema(body, {"proj", "clone_schema", "node_ids"},
                              py::make_tuple(proj, clone_schema, node_ids));
}

py::object get_run_costs(py::object proj, py::object node_ids, py::object successor_depth,
                         py::object predecessor_depth, [[maybe_unused]] py::object clone_schema) {
    // No schema patch here: the run SQL read below already names the schema it was written for.
    py::list selection(proj.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    py::list run_sql;
    for (auto id : selection)
        run_sql.append(proj.attr("get_compiled_sql")(id, "get_run_sql"_a = true));
    py::object driver =
        imports::module("kestrovan.cli.preview.validate").attr("get_validation_parallel");
    py::object result = driver(proj, selection, run_sql);
    return result[py::str("stdout")];
}

void register_clone(py::module_& m) {
    using Project = typing::Named<"kestrovan.cli.project.DBTProject">;
    using Text = typing::Named<"str">;
    using NodeIds = typing::Named<"list[str] | None">;
    using Depth = typing::Named<"int">;
    m.def(
        "create_clone",
        [](Project proj, Text prod_db, Text prod_schema, Text clone_schema, NodeIds node_ids,
           Depth successor_depth, Depth predecessor_depth, bool dry_run) -> project::DBTRunResult {
            return create_clone(proj, prod_db, prod_schema, clone_schema, node_ids, successor_depth,
                                predecessor_depth, dry_run);
        },
        "proj"_a, "prod_db"_a, "prod_schema"_a, "clone_schema"_a, "node_ids"_a = py::none(),
        "successor_depth"_a = 0, "predecessor_depth"_a = 0, "dry_run"_a = false);
    m.def(
        "generate_cloned_run_sql_files",
        [](Project proj, Text clone_schema, NodeIds node_ids) -> project::DBTRunResult {
            return generate_cloned_run_sql_files(proj, clone_schema, node_ids);
        },
        "proj"_a, "clone_schema"_a, "node_ids"_a = py::none());
    m.def(
        "get_run_costs",
        [](Project proj, NodeIds node_ids, Depth successor_depth, Depth predecessor_depth,
           typing::Named<"str | None"> clone_schema)
            -> typing::Named<"list[dict[str, typing.Any]]"> {
            return get_run_costs(proj, node_ids, successor_depth, predecessor_depth, clone_schema);
        },
        "proj"_a, "node_ids"_a = py::none(), "successor_depth"_a = 0, "predecessor_depth"_a = 0,
        "clone_schema"_a = py::none());
}

}  // namespace kv::cli::dbt::clone
