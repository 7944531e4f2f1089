// Qualification checks and problem records: the columns that qualification leaves unresolved or
// ambiguous, the optimiser's rules run on a model's tree, and the records of a model's problems.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

// Any sequence of nodes is accepted, a tuple as well as a list. The answer is a new sequence
// of the caller's kind: the caller's own list is never extended in place.
py::object get_parents(py::object tpl) {
    py::list out;
    for (auto node : tpl) out.append(node);
    if (out.size() > 0) {
        py::object node = out[out.size() - 1].attr("parent");
        while (!node.is_none()) {
            out.append(node);
            node = node.attr("parent");
        }
    }
    if (py::isinstance<py::tuple>(tpl)) return py::tuple(out);
    return out;
}

py::object get_lowest_cte(py::object tpl) {
    for (auto node : get_parents(tpl))
        if (py::isinstance(node, exp().attr("CTE"))) return node.attr("alias");
    return py::none();
}

py::object optimize_error(const std::string& message) {
    return imports::sqlglot_errors().attr("OptimizeError")(message);
}

namespace {

py::list one(py::object value) {
    py::list out;
    out.append(std::move(value));
    return out;
}

// The columns that a scope's set-operation subqueries hand on to it as unresolved. Qualification
// lists a set operation's output columns under the operation itself (the first branch's select
// items, held a second time); seen from the enclosing query they read no source of it, but they
// are the branch's own, and the branch's scope checks them.
std::vector<py::object> set_operation_columns(py::handle scope, py::handle union_cls) {
    std::vector<py::object> out;
    for (const char* kind : {"subquery_scopes", "udtf_scopes"})
        for (auto inner : scope.attr(kind))
            if (py::isinstance(inner.attr("expression"), union_cls))
                for (auto column : inner.attr("external_columns"))
                    out.push_back(py::reinterpret_borrow<py::object>(column));
    return out;
}

// A correlated subquery may read the columns of the queries around it. A branch of a set operation
// in a subquery belongs to that subquery and may read them too.
bool is_correlated(py::handle scope, py::handle union_cls) {
    if (scope.attr("is_correlated_subquery").cast<bool>()) return true;
    py::object query = py::reinterpret_borrow<py::object>(scope);
    py::object union_type = imports::sqlglot_scope().attr("ScopeType").attr("UNION");
    while (py::object(query.attr("scope_type")).equal(union_type) &&
           !query.attr("parent").is_none())
        query = query.attr("parent");
    if (query.is(scope) || !py::isinstance(query.attr("expression"), union_cls)) return false;
    py::object parent = query.attr("parent");
    return query.attr("is_subquery").cast<bool>() ||
           (!parent.is_none() && py::isinstance(parent.attr("expression"), exp().attr("Lateral")));
}

}  // namespace

std::string place_of(py::handle node, bool unresolved) {
    py::object cte = get_lowest_cte(one(py::reinterpret_borrow<py::object>(node)));
    bool in_cte = !cte.is_none() && !str_of(cte).empty();
    if (unresolved) return in_cte ? " in cte: '" + str_of(cte) + "'" : " in main clause";
    return in_cte ? "in cte: '" + str_of(cte) + "'" : "in main clause";
}

py::list validate_qualify_columns_errors(py::object expression) {
    py::list findings;
    py::object select_cls = exp().attr("Select");
    py::object union_cls = exp().attr("Union");
    for (auto scope : imports::sqlglot_scope().attr("traverse_scope")(expression)) {
        if (!py::isinstance(scope.attr("expression"), select_cls)) continue;
        py::object external = scope.attr("external_columns");
        if (py::len(external) > 0 && !is_correlated(scope, union_cls) &&
            py::len(scope.attr("pivots")) == 0) {
            auto handed_on = set_operation_columns(scope, union_cls);
            for (auto column : external) {
                if (std::any_of(handed_on.begin(), handed_on.end(),
                                [&](const py::object& other) { return other.is(column); }))
                    continue;
                std::string text = py::str(column.attr("sql")("comments"_a = false));
                findings.append(optimize_error("Column '" + text + "' could not be resolved" +
                                               place_of(column, true) +
                                               ". Please qualify this column."));
            }
        }
        for (auto column : scope.attr("unqualified_columns")) {
            std::string text = py::str(column.attr("sql")("comments"_a = false));
            findings.append(optimize_error("Ambiguous column '" + text + "' " +
                                           place_of(column, false) +
                                           ". Please qualify this column."));
        }
        // The library does not look at a table function's arguments: one that no relation
        // before the call was found to hold would otherwise be read as nothing.
        py::object query = scope.attr("expression");
        for (auto relation : sources_written(query)) {
            py::object call = table_call_of(relation);
            if (call.is_none()) continue;
            for (auto column : arguments_without_relation(call, query)) {
                std::string text = py::str(column.attr("sql")("comments"_a = false));
                findings.append(optimize_error("Column '" + text + "' could not be resolved" +
                                               place_of(column, true) +
                                               ". Please qualify this column."));
            }
        }
    }
    return findings;
}

py::tuple qualify_sql_item(py::object ast_, py::object filtered_schema, py::object dialect) {
    leave_files_unread(ast_);
    return qualify_files_left_unread(ast_, filtered_schema, dialect);
}

py::tuple qualify_files_left_unread(py::object ast_, py::object filtered_schema,
                                    py::object dialect) {
    std::string d = str_of(dialect);
    py::object qualified = qualify_as_warehouse(ast_, filtered_schema, d);
    py::list findings = validate_qualify_columns_errors(qualified);
    if (findings.size() > 0) {
        // Against the schema some columns stay unresolved: try again letting the library infer.
        qualified = qualify_as_warehouse(qualified, py::none(), d);
        findings = validate_qualify_columns_errors(qualified);
    }
    return py::make_tuple(qualified, findings);
}

namespace {

py::object node_id_for(py::object node_lookup_inv, py::object k) {
    py::object id = node_lookup_inv[k];
    if (id.is_none() || str_of(id).empty()) return py::str("");
    return id;
}

}  // namespace

py::object process_qualification_errors(py::object errors, py::object qualification_errors_it,
                                        py::object k, py::object v_new, py::object dialect,
                                        py::object func_rules, py::object node_lookup_inv) {
    for (auto finding : qualification_errors_it) {
        py::object record = lib::errors::make_error(node_id_for(node_lookup_inv, k),
                                                    "OPTIMIZE_ERROR", py::str(finding), dialect);
        record.attr("attach_context")(v_new, func_rules);
        errors.attr("append")(record);
    }
    return errors;
}

// The optimiser's own rule loop, run on the tree itself: the library's entry point first makes a
// deep copy of a tree that nobody uses again. `failed_rule` names the rule that raised, if any.
py::object run_rules(py::object tree, py::object schema, const std::string& dialect,
                     py::handle rules, py::object* failed_rule) {
    py::dict possible;
    possible["db"] = py::none();
    possible["catalog"] = py::none();
    possible["schema"] = schema;
    possible["dialect"] = dialect;
    possible["isolate_tables"] = true;
    possible["quote_identifiers"] = false;
    for (auto rule : rules) {
        py::dict kwargs;
        for (auto param : rule.attr("__code__").attr("co_varnames"))
            if (possible.contains(param)) kwargs[param] = possible[param];
        try {
            tree = rule(tree, **kwargs);
        } catch (py::error_already_set&) {
            if (failed_rule) *failed_rule = py::reinterpret_borrow<py::object>(rule);
            throw;
        }
    }
    return tree;
}

namespace {

bool one_word(const py::str& name) {
    std::string text = name;
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80)
            ascii = false;
        else if (!std::isalnum(c) && c != '_')
            return false;
    }
    return ascii ? !text.empty() : name.attr("replace")("_", "").attr("isalnum")().cast<bool>();
}

}  // namespace

py::object names_read_as_written(py::object filtered_schema, const std::string& dialect) {
    py::dict out;
    bool changed = false;
    for (auto table : filtered_schema.attr("items")()) {
        py::object columns = table[py::int_(1)];
        py::dict quoted;
        bool plain = true;
        for (auto column : columns.attr("items")()) {
            py::str name(column[py::int_(0)]);
            if (one_word(name)) {
                quoted[name] = column[py::int_(1)];
                continue;
            }
            plain = false;
            quoted[exp()
                       .attr("to_identifier")(name, "quoted"_a = true)
                       .attr("sql")("dialect"_a = dialect)] = column[py::int_(1)];
        }
        out[table[py::int_(0)]] = plain ? columns : py::object(quoted);
        changed = changed || !plain;
    }
    return changed ? py::object(out) : filtered_schema;
}

// What the optimiser makes of a schema argument: an empty mapping stands for the library's
// default schema, anything else becomes one schema object (built once per model and shared by
// qualification and the rules).
py::object schema_object(py::object filtered_schema, const std::string& dialect) {
    if (py::len(filtered_schema) == 0) return imports::module("sqlglot").attr("schema");
    return imports::module("sqlglot.schema")
        .attr("ensure_schema")(names_read_as_written(filtered_schema, dialect),
                               "dialect"_a = dialect);
}

py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules) {
    if (py::len(rules) == 0) return ast_;
    std::string d = str_of(dialect);
    // As the library's entry point: the caller's tree stays as it was.
    return run_rules(ast_.attr("copy")(), schema_object(filtered_schema, d), d, rules, nullptr);
}

void build_cli_error(py::object errors, py::object error_type, py::object node_lookup_inv,
                     py::object k, py::object v_new, py::object dialect, py::object e,
                     py::object func_rules) {
    py::object record = imports::module("kestrovan.cli.lib.errors")
                            .attr("KestrovanCliError")(node_id_for(node_lookup_inv, k), error_type,
                                                       py::str(e), dialect);
    record.attr("attach_context")(v_new, func_rules);
    errors.attr("append")(record);
}

}  // namespace kv::cli::lineage::parse
