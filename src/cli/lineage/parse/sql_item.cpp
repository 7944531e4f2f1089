// Per-model SQL processing: a model's compiled SQL with its relations replaced by placeholders,
// parsed, qualified and optimised in the project's dialect, a rule that breaks inside the library
// left out, and every failure a problem record showing the real relation names.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::parse {

namespace {

// The same as the transform with `remove_comments` (which gives every node back unchanged), by a
// plain walk over the arguments: a fraction of the transform's cost.
void drop_comments_of(PyObject* node, PyObject* expression_cls) {
    if (PyObject_SetAttrString(node, "comments", Py_None) != 0) throw py::error_already_set();
    py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(node, "args"));
    if (!args) throw py::error_already_set();
    if (!PyDict_Check(args.ptr())) return;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                PyObject* child = PyList_GET_ITEM(value, i);
                if (PyObject_IsInstance(child, expression_cls) == 1)
                    drop_comments_of(child, expression_cls);
            }
        } else if (PyObject_IsInstance(value, expression_cls) == 1) {
            drop_comments_of(value, expression_cls);
        }
    }
}

void drop_comments(py::handle tree) {
    if (tree.is_none()) return;
    py::object expression_cls = exp().attr("Expression");
    drop_comments_of(tree.ptr(), expression_cls.ptr());
}

py::object parse_sql(const std::string& text, const std::string& dialect) {
    return imports::sqlglot().attr("maybe_parse")(text, "dialect"_a = dialect);
}

std::string render(py::handle tree, const std::string& dialect) {
    return py::str(tree.attr("sql")("dialect"_a = dialect));
}

// Plain text replacement of every relation name by its placeholder, in the map's order. With
// `unquoted`, the relation names are matched without their double quotes (the Snowflake text is
// re-rendered with unquoted table identifiers first, so a quoted relation name would never match).
std::string substitute(std::string text, py::handle find_replace_dict, bool unquoted = false) {
    for (auto item : find_replace_dict.attr("items")()) {
        std::string relation = str_of(item[py::int_(0)]);
        if (unquoted) relation = erase_char(relation, '"');
        text = utils::strings::replace_all(text, relation, str_of(item[py::int_(1)]));
    }
    return text;
}

// The relation name that stands for each placeholder, as the branch of `dialect` writes it into
// the working text: matched without double quotes and in upper case for Snowflake, in lower case
// for the dialects whose text is lowered, as written for BigQuery and Databricks. Of two relations
// with one placeholder the later one wins. Only placeholders that occur in `text` are kept.
std::vector<std::pair<std::string, std::string>> relations_in(const std::string& text,
                                                              py::handle find_replace_dict,
                                                              const std::string& dialect) {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto item : find_replace_dict.attr("items")()) {
        std::string placeholder = str_of(item[py::int_(1)]);
        if (placeholder.empty() || text.find(placeholder) == std::string::npos) continue;
        std::string relation = str_of(item[py::int_(0)]);
        if (dialect == "snowflake")
            relation = upper(erase_char(relation, '"'));
        else if (dialect != "bigquery" && dialect != "databricks")
            relation = lower(relation);
        auto same = std::find_if(found.begin(), found.end(),
                                 [&](const auto& pair) { return pair.first == placeholder; });
        if (same != found.end())
            same->second = relation;
        else
            found.emplace_back(placeholder, relation);
    }
    // The longest first, so that a placeholder that begins another never cuts it.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return found;
}

struct Span {
    std::size_t start;
    std::size_t end;
    const std::string* relation;
};

// Where the placeholders of `relations` stand in `text`, left to right, none overlapping; each
// span points into `relations`.
std::vector<Span> placeholder_spans(
    const std::string& text, const std::vector<std::pair<std::string, std::string>>& relations) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < text.size();) {
        bool found = false;
        for (const auto& [placeholder, relation] : relations) {
            if (text.compare(i, placeholder.size(), placeholder) == 0) {
                spans.push_back({i, i + placeholder.size(), &relation});
                i += placeholder.size();
                found = true;
                break;
            }
        }
        if (!found) ++i;
    }
    return spans;
}

// The part [from, to) of `text` with the placeholders of `spans` (which none of its ends cuts)
// turned into relation names.
std::string named_part(const std::string& text, std::size_t from, std::size_t to,
                       const std::vector<Span>& spans) {
    std::string out;
    std::size_t at = from;
    for (const auto& span : spans) {
        if (span.start < from || span.end > to) continue;
        out.append(text, at, span.start - at);
        out += *span.relation;
        at = span.end;
    }
    out.append(text, at, to - at);
    return out;
}

// A working text with its placeholders turned back into relation names, in one pass (a relation
// name put in is never looked at again): the SQL that a problem record shows.
std::string with_relation_names(const std::string& text, py::handle find_replace_dict,
                                const std::string& dialect) {
    auto relations = relations_in(text, find_replace_dict, dialect);
    if (relations.empty()) return text;
    return named_part(text, 0, text.size(), placeholder_spans(text, relations));
}

// The parser's excerpt of the working text around a fault, as the record shows it: its ends moved
// out to the edges of any placeholder they cut, and every placeholder turned into its relation
// name. None when the excerpt is not in the working text.
std::optional<std::string> excerpt_with_relation_names(const std::string& v_new,
                                                       const std::string& excerpt,
                                                       py::handle find_replace_dict,
                                                       const std::string& dialect) {
    std::size_t from = v_new.find(excerpt);
    if (from == std::string::npos) return std::nullopt;
    std::size_t to = from + excerpt.size();
    auto relations = relations_in(v_new, find_replace_dict, dialect);
    auto spans = placeholder_spans(v_new, relations);
    for (const auto& span : spans) {
        if (span.start < from && from < span.end) from = span.start;
        if (span.start < to && to < span.end) to = span.end;
    }
    return named_part(v_new, from, to, spans);
}

// The message of an error that ended a model's analysis, as its record shows it: plain text (the
// parser underlines the part of its excerpt at fault with terminal codes, which an editor would
// show as they are) and no placeholder, whole or cut. The parser's and the tokenizer's excerpts of
// the working text are cut anew at the edges of placeholders; an excerpt that cannot be mapped
// back is left out.
std::string message_with_relation_names(py::handle error, const std::string& v_new,
                                        const std::string& v_text, py::handle find_replace_dict,
                                        const std::string& dialect) {
    std::string message = py::str(error);
    const std::string mark = "\033[4m";
    const std::string unmark = "\033[0m";
    py::object details = py::getattr(error, "errors", py::none());
    if (py::isinstance<py::list>(details)) {
        for (auto detail : details) {
            if (!py::isinstance<py::dict>(detail)) continue;
            py::dict parts = py::reinterpret_borrow<py::dict>(detail);
            if (!parts.contains("start_context") || !parts.contains("highlight") ||
                !parts.contains("end_context"))
                continue;
            std::string before = str_of(parts["start_context"]);
            std::string marked = str_of(parts["highlight"]);
            std::string after = str_of(parts["end_context"]);
            std::string shown = before + mark + marked + unmark + after;
            std::size_t at = message.find(shown);
            if (at == std::string::npos) continue;
            std::string plain = before + marked + after;
            auto mapped = excerpt_with_relation_names(v_new, plain, find_replace_dict, dialect);
            message.replace(at, shown.size(), mapped ? *mapped : plain);
        }
    }
    message =
        utils::strings::replace_all(utils::strings::replace_all(message, mark, ""), unmark, "");
    // The tokenizer quotes its excerpt: "Error tokenizing '…'", maybe followed by ": " and why.
    const std::string tokenizing = "Error tokenizing '";
    if (message.starts_with(tokenizing)) {
        std::vector<std::size_t> ends;
        if (message.ends_with("'")) ends.push_back(message.size() - 1);
        for (std::size_t at = message.rfind("': "); at != std::string::npos && at > 0;
             at = message.rfind("': ", at - 1))
            if (at >= tokenizing.size()) ends.push_back(at);
        for (std::size_t end : ends) {
            std::string context = message.substr(tokenizing.size(), end - tokenizing.size());
            auto mapped = excerpt_with_relation_names(v_new, context, find_replace_dict, dialect);
            if (!mapped) continue;
            message = tokenizing + *mapped + message.substr(end);
            break;
        }
    }
    message = with_relation_names(message, find_replace_dict, dialect);
    // Whatever excerpt is left holding part of a placeholder goes: the first line stays.
    if (message.find(kSeparator) != std::string::npos &&
        v_text.find(kSeparator) == std::string::npos) {
        std::size_t line_end = message.find('\n');
        if (line_end != std::string::npos) message.erase(line_end);
    }
    return message;
}

// The tree rendered with real relation names and without made-up column names: each table whose
// name is a placeholder becomes its relation; where the table was named by its placeholder alone
// (no alias of the model's own), the alias goes and the columns it qualified name the relation in
// full. The tree is changed.
// A part of a query (`within_query`) may read tables that stand outside it: a column qualified by
// a placeholder reads such a table named by its placeholder alone (any other has its own alias).
std::string render_with_relation_names(py::handle tree, py::handle find_replace_dict,
                                       const std::string& dialect, bool within_query = false) {
    drop_generated_aliases(tree);
    std::string placeholder_sql = py::str(tree.attr("sql")("dialect"_a = dialect));
    auto relations = relations_in(placeholder_sql, find_replace_dict, dialect);
    if (relations.empty()) return placeholder_sql;
    py::dict parts_of;
    for (const auto& [placeholder, relation] : relations)
        parts_of[py::str(placeholder)] = exp().attr("to_table")(relation, "dialect"_a = dialect);
    py::dict unaliased;
    if (within_query) unaliased = py::dict(parts_of.attr("copy")());
    for (auto table : py::list(tree.attr("find_all")(exp().attr("Table")))) {
        py::str name(table.attr("name"));
        if (!parts_of.contains(name)) continue;
        py::object relation = parts_of[name];
        for (const char* part : {"this", "db", "catalog"}) {
            py::object value = relation.attr("args").attr("get")(part);
            table.attr("set")(part, value.is_none() ? value : value.attr("copy")());
        }
        if (py::str(table.attr("alias")).equal(name)) {
            table.attr("set")("alias", py::none());
            unaliased[name] = relation;
        }
    }
    if (py::len(unaliased) > 0) {
        for (auto column : py::list(tree.attr("find_all")(exp().attr("Column")))) {
            py::str qualifier(column.attr("table"));
            if (!unaliased.contains(qualifier)) continue;
            py::object relation = unaliased[qualifier];
            column.attr("set")("table", relation.attr("this").attr("copy")());
            for (const char* part : {"db", "catalog"}) {
                py::object value = relation.attr("args").attr("get")(part);
                column.attr("set")(part, value.is_none() ? value : value.attr("copy")());
            }
        }
    }
    // Whatever still holds a placeholder (a string literal the substitution reached) reads as
    // the text did before it.
    return with_relation_names(py::str(tree.attr("sql")("dialect"_a = dialect)), find_replace_dict,
                               dialect);
}

}  // namespace

std::string expression_with_relation_names(py::handle expression, py::handle find_replace_dict,
                                           const std::string& dialect) {
    return render_with_relation_names(expression.attr("copy")(), find_replace_dict, dialect, true);
}

namespace {

void leave_out_rule(py::handle rules, const char* name) {
    for (auto rule : rules) {
        if (str_of(py::getattr(rule, "__name__", py::str(""))) == name) {
            rules.attr("remove")(rule);
            return;
        }
    }
}

// One run of the pipeline for a model with the given rules: substitution, parse, qualification
// (its findings become records in `findings_to`) and optimisation. `v_new` follows the working
// text, which a failure's record carries; `failed_rule` names the optimiser rule that raised.
// For lineage (`lineage`), the shapes that qualification reads wrongly or cannot walk are put
// right or become findings too: `without_links` tells whether one of them leaves the model's
// columns unknown, and `branch_widths` says why the branches of a set operation cannot be matched
// by position, if they cannot.
py::object run_pipeline(const std::string& v_text, std::string& v_new, py::object k,
                        py::object dialect, py::object find_replace_dict,
                        py::object schema_replaced, py::object findings_to,
                        py::object node_lookup_inv, py::object rules, bool lineage,
                        py::object* failed_rule, bool& without_links, std::string& branch_widths) {
    std::string d = str_of(dialect);
    py::object unquote = module_attr("unquote_identifier");
    v_new = v_text;
    auto qualify_and_optimize = [&](py::object tree) {
        bool misread = false;
        TreeShapes found;
        py::object filtered =
            filter_schema_noting(tree, schema_replaced, misread, lineage ? &found : nullptr);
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
            pad_by_name_unions(tree, found.set_operations, qualification_schema, dialect);
            natural_joins_as_using(tree, found.natural_joins, qualification_schema, dialect);
        }
        py::tuple result = qualify_sql_item(tree, qualification_schema, dialect);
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
                if (truth(set_op.attr("args").attr("get")("by_name")))
                    leave_out_rule(rules, "pushdown_projections");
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
        if (lineage) spell_out_group_by_all(found.groups_by_all);
        if (d == "snowflake") adj_sqlglot_transform(qualified, unquote);
        if (py::len(rules) == 0) return qualified;
        return run_rules(qualified, shared, d, rules, failed_rule);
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
        v_new = lower(substitute(v_new, find_replace_dict));
        // The working text stays as written: the records show it.
        bool unpivots = lineage && d == "duckdb";
        final_tree = qualify_and_optimize(
            parse_sql(unpivots ? unpivot_statements_as_selects(v_new) : v_new, d));
    }
    return final_tree;
}

}  // namespace

ModelAnalysis analyse_sql(py::object k, py::object v, py::object dialect,
                          py::object find_replace_dict, py::object schema_replaced,
                          py::object errors, py::object node_lookup_inv, bool full_optimize,
                          Rendering render_sql) {
    ModelAnalysis out;
    py::list rules(module_attr(full_optimize ? "RULES" : "VALIDATE_RULES"));
    std::string v_text = py::str(v);
    if (v_text.empty()) {
        build_cli_error(errors, lib::errors::error_type("NO_CONTENTS_ERROR"), node_lookup_inv, k, v,
                        dialect, py::str("Model has no contents"), rules);
        return out;
    }
    // The library's own warnings (a scope it cannot walk, say) name the placeholders that stand
    // for relations and tell a caller nothing: they stay off standard error.
    scopes::LoggerMuted quiet("sqlglot");
    py::object findings_to = errors;
    py::object final_tree;
    for (;;) {
        std::string v_new;
        py::object failed_rule = py::none();
        try {
            final_tree = run_pipeline(v_text, v_new, k, dialect, find_replace_dict, schema_replaced,
                                      findings_to, node_lookup_inv, rules, full_optimize,
                                      &failed_rule, out.without_links, out.branch_widths);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A rule that breaks inside the library (not on a problem of the model's SQL) costs
            // the model only that rule: the model is analysed again without it. The second run
            // finds the same qualification problems, which are already recorded.
            bool library_fault = !failed_rule.is_none() &&
                                 !e.matches(imports::sqlglot_errors().attr("SqlglotError"));
            if (library_fault) {
                rules.attr("remove")(failed_rule);
                findings_to = py::list();
                continue;
            }
            const char* kind = "MISCELLANEOUS_ERROR";
            if (e.matches(imports::sqlglot_errors().attr("OptimizeError")))
                kind = "OPTIMIZE_ERROR";
            else if (e.matches(imports::sqlglot_errors().attr("ParseError")))
                kind = "PARSE_ERROR";
            py::object error = e.value();
            if (!failed_rule.is_none())
                error = py::str("Optimizer rule " + str_of(failed_rule.attr("__name__")) +
                                " failed: " + str_of(error));
            // The library quotes the text it failed on: that too shows the relation names.
            error = py::str(message_with_relation_names(error, v_new, v_text, find_replace_dict,
                                                        str_of(dialect)));
            build_cli_error(errors, lib::errors::error_type(kind), node_lookup_inv, k,
                            py::str(with_relation_names(v_new, find_replace_dict, str_of(dialect))),
                            dialect, error, rules);
            return out;
        }
    }
    out.key = find_replace_dict.contains(k) ? py::object(find_replace_dict[k]) : k;
    if (render_sql == Rendering::placeholders)
        out.text = py::str(render(final_tree, str_of(dialect)));
    else if (render_sql == Rendering::relation_names)
        out.text =
            py::str(render_with_relation_names(final_tree, find_replace_dict, str_of(dialect)));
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
