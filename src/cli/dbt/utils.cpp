// Dropping a warehouse schema through a temporary dbt macro. The schema is named through dbt's own
// relation (its quoting policy) and dropped by the adapter's own drop, so a schema that dbt created
// is the one dropped, in the form each warehouse accepts.
#include "cli/dbt/utils.hpp"

#include <string>
#include <vector>

#include "cli/dbt/dialect.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/project.hpp"
#include "py/errors.hpp"
#include "py/typing.hpp"

namespace kv::cli::dbt::utils {

// ASCII only, whatever the process locale says a letter is.
bool is_plain_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::string drop_refusal(const std::string& name) {
    return "Refusing to drop schema '" + name +
           "': a schema name may hold only letters, digits and underscores";
}

namespace {

void refuse_unless_plain(const std::string& schema) {
    // The name goes into SQL: only letters, digits and underscores are accepted.
    if (!is_plain_name(schema)) err::value_error(drop_refusal(schema));
}

}  // namespace

py::tuple delete_schema(py::object proj, const std::string& schema, bool dry_run) {
    refuse_unless_plain(schema);
    // The name as the build created it: an over-long one is fitted to the warehouse the same way.
    std::vector<std::string> names{dialect::fit_schema_name(schema, proj.attr("dialect"))};
    return drop_schemas(proj, names, dry_run);
}

py::tuple drop_schemas(py::object proj, const std::vector<std::string>& names, bool dry_run) {
    for (const std::string& name : names) refuse_unless_plain(name);
    std::string contents;
    for (const std::string& name : names) {
        contents += "{% set relation = api.Relation.create(database=target.database, schema='" +
                    name +
                    "') %}\n"
                    "{% set delete_stmt %}\n"
                    "DROP SCHEMA IF EXISTS {{ relation.without_identifier() }} CASCADE;\n"
                    "{% endset %}\n" +
                    // The adapter's drop, not the statement above: Postgres and Redshift refuse a
                    // schema qualified by its database, and the adapter commits what it dropped.
                    std::string(dry_run ? "{% do log(delete_stmt, info=true) %}\n"
                                        : "{% do adapter.drop_schema(relation) %}\n");
    }
    macros::MacroRun run =
        macros::run_macro(proj, "delete_schema", "delete_schema", templates::BASIC_MACRO_TEMPLATE,
                          contents, py::none(), py::none(), py::none(), false, false);
    std::string output = py::str(run.output);
    // A failed drop is never success: dbt's own verdict counts as well as its failure markers.
    bool success = run.success && !errors::has_dbt_error(output);
    return py::make_tuple(run.output, py::str(""), success);
}

void register_utils(py::module_& m) {
    m.def(
        "delete_schema",
        [](typing::Named<"kestrovan.cli.project.DBTProject"> proj, const std::string& schema,
           bool dry_run) -> project::DBTRunResult { return delete_schema(proj, schema, dry_run); },
        "proj"_a, "schema"_a, "dry_run"_a = false);
}

}  // namespace kv::cli::dbt::utils
