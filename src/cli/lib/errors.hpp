// Problem kinds and the problem record of one node (kestrovan.cli.lib.errors).
#pragma once

#include "py/common.hpp"
#include "py/typing.hpp"

namespace kv::cli::lib::errors {

// One problem in one node: data that travels inside results, never raised.
struct KestrovanCliError {
    typing::Named<"str"> node_id;
    typing::Named<"kestrovan.cli.lib.errors.KestrovanErrorType"> type;
    typing::Named<"str | None"> msg;
    typing::Named<"kestrovan.cli.dbt.dialect.DBTDialect"> dialect;
    // None until a context is attached, then {"sql": ..., "adj_rules": ...}, or {} when building
    // it failed.
    typing::Named<"dict[str, str] | None"> context = py::none();

    py::dict to_dict() const;
    void attach_context(py::handle sql, py::handle func_rules, bool format_sql = false);
};

// {"sql": non-blank lines joined by "\n", "adj_rules": "[rule, ...]"}, or {} when building fails.
py::dict build_sqlglot_context(py::handle sql, py::handle func_rules, bool format_sql = false);
// The SQL laid out by sqlfmt's defaults; unchanged when sqlfmt rejects it.
py::object format_jinja_sql(py::handle sql);

// The enum class KestrovanErrorType and a member of it by name (e.g. "FILE_NOT_FOUND").
py::object KestrovanErrorType();
py::object error_type(const char* member);
// A new record, as a Python object.
py::object make_error(py::object node_id, const char* type_member, py::object msg,
                      py::object dialect);

// The message of the record for a node id that the project does not have (a misspelt one).
py::str node_not_found(py::handle node_id);

// The JSON forms of a list of records, in order; an empty list for None.
py::list error_forms(py::handle errors);

void register_errors(py::module_& m);

}  // namespace kv::cli::lib::errors
