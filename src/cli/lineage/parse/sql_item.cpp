// Per-model SQL processing: a model's compiled SQL with its relations replaced by placeholders,
// parsed, qualified and optimised in the project's dialect, a rule that breaks inside the library
// left out, and every failure a problem record showing the real relation names.
#include <string>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::parse {

namespace {

std::string render(py::handle tree, const std::string& dialect) {
    return py::str(tree.attr("sql")("dialect"_a = dialect));
}

void leave_out_rule(py::handle rules, const char* name) {
    for (auto rule : rules) {
        if (str_of(py::getattr(rule, "__name__", py::str(""))) == name) {
            rules.attr("remove")(rule);
            return;
        }
    }
}

// How far a run of the pipeline got: the step it is in, the last tree it made, and the optimiser
// rule that raised, if any.
struct Progress {
    enum Step { reading, qualifying, optimising } step = reading;
    py::object tree = py::none();
    py::object failed_rule = py::none();
};

// One run of the pipeline for a model with the given rules: substitution, parse, qualification
// (its findings become records in `findings_to`) and optimisation. `v_new` follows the working
// text, which a failure's record carries; `progress` follows the run.
// For lineage (`lineage`), the shapes that qualification reads wrongly or cannot walk are put
// right or become findings too: `without_links` tells whether one of them leaves the model's
// columns unknown, and `branch_widths` says why the branches of a set operation cannot be matched
// by position, if they cannot.
py::object run_pipeline(const std::string& v_text, std::string& v_new, py::object k,
                        py::object dialect, py::object find_replace_dict,
                        py::object schema_replaced, py::object findings_to,
                        py::object node_lookup_inv, py::object rules, bool lineage,
                        Progress& progress, bool& without_links, std::string& branch_widths) {
    std::string d = str_of(dialect);
    py::object unquote = module_attr("unquote_identifier");
    v_new = v_text;
    auto qualify_and_optimize = [&](py::object tree) {
        progress.step = Progress::qualifying;
        progress.tree = tree;
        bool misread = false;
        TreeShapes found;
        py::object filtered =
            filter_schema_noting(tree, schema_replaced, misread, lineage ? &found : nullptr);
        // Before any copy of the tree is qualified: qualification would read the files.
        if (lineage) leave_files_unread(found.file_reads);
        ShapeNotes shapes;
        if (lineage) shapes = prepare_shapes(tree, found, d, v_text);
        without_links = shapes.without_links;
        if (misread) leave_out_rule(rules, "unnest_subqueries");
        // The projection pushdown takes a recursive CTE's columns that the query around it does
        // not read away from the CTE, also those that its recursive branch reads: the branch
        // would then read columns the CTE no longer has, and their lineage would be lost.
        if (found.recursive) leave_out_rule(rules, "pushdown_projections");
        // It keeps every column of a CTE that a PIVOT or UNPIVOT reads only where the query that
        // holds the WITH clause is the pivoted one: from a CTE read by another CTE's pivot it takes
        // the columns that the pivot keeps, and they would be left without parents.
        if (shapes.pivots_a_cte) leave_out_rule(rules, "pushdown_projections");
        py::object shared = schema_object(filtered, d);
        // Qualification builds its schema object from a mapping the same way; an empty mapping
        // stays one (the optimiser then falls back to the library's default schema).
        py::object qualification_schema = py::len(filtered) == 0 ? filtered : shared;
        if (lineage) {
            found.orders_by_all = find_orders_by_all(tree, v_new);
            mark_orders_by_all(found.orders_by_all);
            // One qualified copy of the tree serves both rewrites.
            EarlyQualification early(tree, qualification_schema, dialect);
            pad_by_name_unions(tree, found.set_operations, early);
            natural_joins_as_using(found.natural_joins, early);
        }
        py::tuple result = lineage ? qualify_files_left_unread(tree, qualification_schema, dialect)
                                   : qualify_sql_item(tree, qualification_schema, dialect);
        py::list findings = result[1];
        if (lineage) {
            findings.attr("extend")(shape_findings(shapes, filtered));
            // Wherever the set operation stands, with the stars expanded and before the optimiser
            // prunes the columns that nothing reads. Those columns are kept, so that the SQL
            // that the record shows has the widths it names, and the branches of a CTE are left
            // out as those of the main query are.
            branch_widths = branches_of_other_widths(found.set_operations, d);
            if (!branch_widths.empty()) leave_out_rule(rules, "pushdown_projections");
            // The pushdown names a set operation's columns after its first branch alone, so it
            // takes away the columns that a UNION ... BY NAME gets from a later branch only.
            for (const auto& set_op : found.set_operations)
                if (has(set_op, "by_name")) leave_out_rule(rules, "pushdown_projections");
        }
        if (py::len(findings) > 0) {
            // A finding quotes a column, whose qualifier may be a placeholder.
            py::list shown;
            for (auto finding : findings)
                shown.append(
                    optimize_error(with_relation_names(str_of(finding), find_replace_dict, d)));
            process_qualification_errors(findings_to, shown, k,
                                         py::str(with_relation_names(v_new, find_replace_dict, d)),
                                         dialect, rules, node_lookup_inv);
        }
        py::object qualified = result[0];
        if (lineage) {
            spell_out_group_by_all(found.groups_by_all);
            spell_out_order_by_all(found.orders_by_all);
        }
        progress.tree = qualified;
        if (d == "snowflake") adj_sqlglot_transform(qualified, unquote);
        if (py::len(rules) == 0) return qualified;
        progress.step = Progress::optimising;
        return run_rules(qualified, shared, d, rules, &progress.failed_rule);
    };
    py::object final_tree;
    if (d == "snowflake") {
        py::object first = parse_sql(v_new, d);
        adj_sqlglot_transform(first, module_attr("unquote_table_identifier"));
        v_new = render(first, d);
        v_new = upper(substitute(v_new, find_replace_dict, true));
        py::object tree = parse_sql(v_new, d);
        adj_sqlglot_transform(tree, unquote);
        final_tree = qualify_and_optimize(tree);
        adj_sqlglot_transform(final_tree, unquote);
    } else if (d == "bigquery" || d == "databricks") {
        v_new = substitute(v_new, find_replace_dict);
        final_tree = qualify_and_optimize(parse_sql(v_new, d));
        adj_sqlglot_transform(final_tree, unquote);
    } else {
        v_new = lower_keeping_paths(substitute(v_new, find_replace_dict), d);
        // The working text stays as written: the records show it.
        bool unpivots = lineage && d == "duckdb";
        final_tree = qualify_and_optimize(
            parse_sql(unpivots ? unpivot_statements_as_selects(v_new) : v_new, d));
    }
    return final_tree;
}

// What a record says of an error that is none of the library's (a fault of the program or of the
// library itself, whose own words mean nothing to the model's author): what could not be done.
std::string what_failed(const Progress& progress) {
    switch (progress.step) {
        case Progress::reading:
            return "The model's SQL could not be read";
        case Progress::qualifying:
            return "The columns of the model's SQL could not be qualified";
        case Progress::optimising:
            break;
    }
    return "The model's SQL could not be optimised";
}

}  // namespace

ModelAnalysis analyse_sql(py::object k, py::object v, py::object dialect,
                          py::object find_replace_dict, py::object schema_replaced,
                          py::object errors, py::object node_lookup_inv, bool full_optimize,
                          Rendering render_sql) {
    ModelAnalysis out;
    py::list rules(module_attr(full_optimize ? "RULES" : "VALIDATE_RULES"));
    std::string v_text = py::str(v);
    std::string d = str_of(dialect);
    if (v_text.empty()) {
        build_cli_error(errors, lib::errors::error_type("NO_CONTENTS_ERROR"), node_lookup_inv, k, v,
                        dialect, py::str("Model has no contents"), rules);
        return out;
    }
    // The library's own warnings (a scope it cannot walk, say) name the placeholders that stand
    // for relations and tell a caller nothing: they stay off standard error.
    scopes::LoggerMuted quiet("sqlglot");
    // The library recurses as deep as the SQL nests.
    scopes::RecursionLimitAtLeast deep(kNestingFrames);
    py::object findings_to = errors;
    py::object final_tree;
    std::string v_new;
    auto record = [&](const char* kind, py::object error) {
        build_cli_error(errors, lib::errors::error_type(kind), node_lookup_inv, k,
                        py::str(with_relation_names(v_new, find_replace_dict, d)), dialect, error,
                        rules);
    };
    for (;;) {
        Progress progress;
        try {
            final_tree = run_pipeline(v_text, v_new, k, dialect, find_replace_dict, schema_replaced,
                                      findings_to, node_lookup_inv, rules, full_optimize, progress,
                                      out.without_links, out.branch_widths);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            bool library_error = e.matches(imports::sqlglot_errors().attr("SqlglotError"));
            // A rule that breaks inside the library (not on a problem of the model's SQL), or that
            // recurses deeper than the interpreter lets it, costs the model only that rule: the
            // model is analysed again without it. The second run finds the same qualification
            // problems, which are already recorded.
            if (!progress.failed_rule.is_none() && !library_error) {
                rules.attr("remove")(progress.failed_rule);
                findings_to = py::list();
                continue;
            }
            if (e.matches(PyExc_RecursionError)) {
                record("MISCELLANEOUS_ERROR", py::str(too_deep(progress.tree, v_new, d)));
                return out;
            }
            if (!library_error) {
                record("MISCELLANEOUS_ERROR", py::str(what_failed(progress)));
                return out;
            }
            const char* kind = "MISCELLANEOUS_ERROR";
            if (e.matches(imports::sqlglot_errors().attr("OptimizeError")))
                kind = "OPTIMIZE_ERROR";
            else if (e.matches(imports::sqlglot_errors().attr("ParseError")))
                kind = "PARSE_ERROR";
            py::object error = e.value();
            if (!progress.failed_rule.is_none())
                error = py::str("Optimizer rule " + str_of(progress.failed_rule.attr("__name__")) +
                                " failed: " + str_of(error));
            // The library quotes the text it failed on: that too shows the relation names.
            record(kind, py::str(message_with_relation_names(error, v_new, v_text,
                                                             find_replace_dict, d)));
            return out;
        }
    }
    out.key = find_replace_dict.contains(k) ? py::object(find_replace_dict[k]) : k;
    try {
        if (render_sql == Rendering::placeholders)
            out.text = py::str(render(final_tree, d));
        else if (render_sql == Rendering::relation_names)
            out.text = py::str(render_with_relation_names(final_tree, find_replace_dict, d));
    } catch (py::error_already_set& e) {
        // Rendering too recurses as deep as the tree nests.
        if (!e.matches(PyExc_RecursionError)) throw;
        if (render_sql == Rendering::placeholders) {
            record("MISCELLANEOUS_ERROR", py::str(too_deep(final_tree, v_new, d)));
            out.key = py::none();
            return out;
        }
        // A record shows the model's SQL as written instead.
        out.text = py::str(with_relation_names(v_new, find_replace_dict, d));
    }
    drop_comments(final_tree);
    out.tree = final_tree;
    return out;
}

py::tuple process_sql_item(py::object k, py::object v, py::object dialect,
                           py::object find_replace_dict, py::object schema_replaced,
                           py::object errors, py::object node_lookup_inv, bool full_optimize) {
    py::dict trees;
    py::dict texts;
    ModelAnalysis result = analyse_sql(k, v, dialect, find_replace_dict, schema_replaced, errors,
                                       node_lookup_inv, full_optimize, Rendering::placeholders);
    if (!result.tree.is_none()) {
        texts[result.key] = result.text;
        trees[result.key] = result.tree;
    }
    return py::make_tuple(trees, texts, errors);
}

}  // namespace kv::cli::lineage::parse
