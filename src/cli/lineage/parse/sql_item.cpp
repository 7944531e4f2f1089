// Per-model SQL processing: a model's compiled SQL with its relations replaced by placeholders,
// parsed, qualified and optimised in the project's dialect, a rule that breaks inside the library
// left out, and every failure a problem record showing the real relation names.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::parse {

namespace {

// Calls `visit(node, depth)` for every node of the tree (its root at depth 1), by a walk over the
// nodes' arguments that keeps its own stack, however deep the tree. The nodes are borrowed: the
// visit changes no argument.
template <typename Visit>
void walk_nodes(py::handle tree, Visit visit) {
    py::object expression_cls = exp().attr("Expression");
    std::vector<std::pair<PyObject*, std::size_t>> stack{{tree.ptr(), 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        visit(node, depth);
        py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(node, "args"));
        if (!args) throw py::error_already_set();
        if (!PyDict_Check(args.ptr())) continue;
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    PyObject* child = PyList_GET_ITEM(value, i);
                    if (PyObject_IsInstance(child, expression_cls.ptr()) == 1)
                        stack.emplace_back(child, depth + 1);
                }
            } else if (PyObject_IsInstance(value, expression_cls.ptr()) == 1) {
                stack.emplace_back(value, depth + 1);
            }
        }
    }
}

// The same as the transform with `remove_comments` (which gives every node back unchanged), by a
// plain walk over the arguments: a fraction of the transform's cost.
void drop_comments(py::handle tree) {
    if (tree.is_none()) return;
    walk_nodes(tree, [](PyObject* node, std::size_t) {
        if (PyObject_SetAttrString(node, "comments", Py_None) != 0) throw py::error_already_set();
    });
}

// The parser passes over a list item that is missing (`select id,, name`, `f(,a)`), which every
// warehouse refuses: such a model is a parse error, shown where the second comma stands.
void refuse_missing_items(py::handle tokens, py::handle parser, const std::string& text) {
    py::object types = token_types();
    py::object comma = types.attr("COMMA");
    py::list openers;
    for (const char* name : {"COMMA", "L_PAREN", "L_BRACKET", "L_BRACE", "SELECT"})
        openers.append(types.attr(name));
    py::str token_type("token_type");
    py::object before = py::none();
    for (auto token : tokens) {
        py::object type = token.attr(token_type);
        if (type.is(comma) && !before.is_none() && openers.contains(before)) {
            parser.attr("reset")();
            parser.attr("sql") = text;
            parser.attr("raise_error")("Expecting an expression before ','", token);
        }
        before = type;
    }
}

// The text parsed as the library's `maybe_parse` parses it: its first statement.
py::object parse_sql(const std::string& text, const std::string& dialect) {
    py::object dialect_object = dialect_of(dialect);
    py::object tokens = dialect_object.attr("tokenize")(text);
    py::object parser = dialect_object.attr("parser")();
    refuse_missing_items(tokens, parser, text);
    py::list statements = parser.attr("parse")(tokens, text);
    if (statements.size() == 0 || statements[0].is_none())
        err::raise(imports::sqlglot_errors().attr("ParseError"),
                   "No expression was parsed from '" + text + "'");
    return statements[0];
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

// Whether a table function of that name reads the files its arguments name (DuckDB's read_csv,
// read_parquet, parquet_scan, glob, …).
bool reads_files(const std::string& function) {
    for (const char* head : {"read_", "parquet_", "iceberg_", "delta_"})
        if (function.starts_with(head)) return true;
    return function.ends_with("_scan") || function == "glob" || function == "sniff_csv";
}

// Whether a lowered text may name a file: a call of such a function, or a string right after FROM
// or JOIN (DuckDB reads `FROM 'data/x.csv'` as the file).
bool may_name_files(const std::string& lowered) {
    for (const char* mark :
         {"read_", "parquet_", "iceberg_", "delta_", "_scan", "glob", "sniff_csv"})
        if (lowered.find(mark) != std::string::npos) return true;
    for (std::size_t quote = lowered.find('\''); quote != std::string::npos;
         quote = lowered.find('\'', quote + 1)) {
        std::size_t end = quote;
        while (end > 0 && std::isspace(static_cast<unsigned char>(lowered[end - 1]))) --end;
        if (end >= 4 &&
            (lowered.compare(end - 4, 4, "from") == 0 || lowered.compare(end - 4, 4, "join") == 0))
            return true;
    }
    return false;
}

// The working text in lower case but for the paths of the files it names, which keep their case:
// the strings in the arguments of a function that reads files, and a string that stands as a
// table. A path is no name of the SQL: lowered, it names another file, and the record would show
// that one.
std::string lower_keeping_paths(const std::string& text, const std::string& dialect) {
    std::string lowered = lower(text);
    if (!may_name_files(lowered)) return lowered;
    py::object tokens;
    try {
        tokens = dialect_of(dialect).attr("tokenize")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return lowered;
    }
    py::object types = token_types();
    py::object var = types.attr("VAR");
    py::object string = types.attr("STRING");
    py::object l_paren = types.attr("L_PAREN");
    py::object l_bracket = types.attr("L_BRACKET");
    py::list closing;
    closing.append(types.attr("R_PAREN"));
    closing.append(types.attr("R_BRACKET"));
    py::list tables;
    tables.append(types.attr("FROM"));
    tables.append(types.attr("JOIN"));
    // For each open bracket, whether it holds the arguments of a function that reads files.
    std::vector<bool> in_call;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> kept;
    py::object before = py::none();
    std::string before_text;
    for (auto token : tokens) {
        py::object type = token.attr("token_type");
        bool inside = !in_call.empty() && in_call.back();
        if (type.is(l_paren) || type.is(l_bracket)) {
            in_call.push_back(
                inside || (type.is(l_paren) && before.is(var) && reads_files(lower(before_text))));
        } else if (closing.contains(type)) {
            if (!in_call.empty()) in_call.pop_back();
        } else if (type.is(string) && (inside || (!before.is_none() && tables.contains(before)))) {
            kept.emplace_back(token.attr("start").cast<Py_ssize_t>(),
                              token.attr("end").cast<Py_ssize_t>() + 1);
        }
        before = type;
        before_text = str_of(token.attr("text"));
    }
    if (kept.empty()) return lowered;
    py::str whole(text);
    std::string out;
    Py_ssize_t at = 0;
    auto part = [&](Py_ssize_t from, Py_ssize_t to) {
        return str_of(whole[py::slice(from, to, 1)]);
    };
    for (const auto& [from, to] : kept) {
        out += lower(part(at, from)) + part(from, to);
        at = to;
    }
    return out + lower(part(at, static_cast<Py_ssize_t>(py::len(whole))));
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

// How deep the model's SQL nests: the depth of its tree, or, where it has none, the deepest
// nesting of brackets among the tokens of its text (zero when it cannot be tokenized).
std::size_t nesting_depth(py::handle tree, const std::string& text, const std::string& dialect) {
    std::size_t deepest = 0;
    if (!tree.is_none()) {
        walk_nodes(tree, [&](PyObject*, std::size_t depth) { deepest = std::max(deepest, depth); });
        return deepest;
    }
    try {
        py::object types = token_types();
        py::list opening;
        py::list closing;
        for (const char* name : {"L_PAREN", "L_BRACKET", "L_BRACE"})
            opening.append(types.attr(name));
        for (const char* name : {"R_PAREN", "R_BRACKET", "R_BRACE"})
            closing.append(types.attr(name));
        std::size_t depth = 0;
        for (auto token : dialect_of(dialect).attr("tokenize")(text)) {
            py::object type = token.attr("token_type");
            if (opening.contains(type))
                deepest = std::max(deepest, ++depth);
            else if (closing.contains(type) && depth > 0)
                --depth;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return deepest;
}

}  // namespace

std::string too_deep(py::handle tree, const std::string& text, const std::string& dialect) {
    return "The model's SQL nests expressions " +
           std::to_string(nesting_depth(tree, text, dialect)) +
           " levels deep, deeper than the analysis can follow";
}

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
            pad_by_name_unions(tree, found.set_operations, qualification_schema, dialect);
            natural_joins_as_using(tree, found.natural_joins, qualification_schema, dialect);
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
