// One model's column graph: its query split into sources (its CTEs and the branches of its main
// query), column qualifiers that name a table by its alias set to the table's name, the edges of
// each source, and CTE-level columns collapsed, or a cycle record; the analysis of one model, in
// the calling process or in a worker.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/utils/graphs.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::lineage {

py::list union_helper(py::object ast, py::object name_override) {
    py::object name = name_override.is_none() ? py::object(ast.attr("alias")) : name_override;
    py::object union_cls = exp().attr("Union");
    py::list unions;
    for (auto node : ast.attr("find_all")(union_cls))
        if (parse::own_set_operation(node, ast)) unions.append(node);
    py::list result;
    if (unions.size() > 0) {
        for (auto set_op : unions) {
            for (const char* side : {"this", "expression"}) {
                py::object operand = set_op.attr("args").attr("get")(side);
                // A branch in parentheses is a query like any other (generated union macros
                // write every branch so); a parenthesised set operation is split by the walk.
                operand = without_parentheses(operand);
                if (operand.is_none() || py::isinstance(operand, union_cls)) continue;
                py::tuple pair = py::make_tuple(name, operand);
                bool seen = false;
                for (auto existing : result) {
                    if (py::object(existing[py::int_(0)]).equal(name) &&
                        py::object(existing[py::int_(1)]).equal(operand)) {
                        seen = true;
                        break;
                    }
                }
                if (!seen) result.append(pair);
            }
        }
        return result;
    }
    py::object body = ast.attr("args").attr("get")("this");
    if (!body.is_none() && py::isinstance(body, exp().attr("Select")))
        result.append(py::make_tuple(name, body));
    else
        result.append(py::make_tuple(name, ast));
    return result;
}

namespace {

// The tables that a source query reads in its own FROM and JOIN clauses.
py::set own_tables(py::handle query, py::handle table_cls) {
    py::set out;
    if (!py::isinstance(query, imports::sqlglot_exp().attr("Select"))) return out;
    for (auto table : parse::sources_written(query))
        if (py::isinstance(table, table_cls)) out.add(table);
    return out;
}

// The text of one cycle of `subgraph`, the same bytes for the same graph: the search walks nodes
// and edges in name order (a graph view may walk them in the order of a set, which differs from
// run to run), and the list starts from the cycle's smallest edge.
std::string cycle_text(py::object subgraph) {
    py::object nx = imports::networkx();
    py::object builtins = imports::builtins();
    py::object ordered = nx.attr("DiGraph")();
    ordered.attr("add_nodes_from")(builtins.attr("sorted")(subgraph.attr("nodes")));
    ordered.attr("add_edges_from")(builtins.attr("sorted")(subgraph.attr("edges")()));
    py::list edges(nx.attr("find_cycle")(ordered));
    py::object first = edges.attr("index")(builtins.attr("min")(edges));
    py::list text = edges[py::slice(first, py::none(), py::none())];
    text.attr("extend")(edges[py::slice(py::none(), first, py::none())]);
    return py::str(text);
}

// Whether a CTE is recursive: it was written in a WITH RECURSIVE (Snowflake, where
// `keyword_optional`, lets a recursive CTE go without it) and its body reads a table of its own
// name.
bool reads_itself(py::handle cte, py::handle table_cls, bool keyword_optional) {
    if (!keyword_optional && !parse::written_recursive(cte)) return false;
    std::string name = str_of(cte.attr("alias"));
    if (name.empty()) return false;
    for (auto table : cte.attr("this").attr("find_all")(table_cls))
        if (str_of(table.attr("name")) == name && str_of(table.attr("db")).empty() &&
            str_of(table.attr("catalog")).empty())
            return true;
    return false;
}

using Kinds = std::set<std::string>;

Kinds kinds_in(py::handle ntype) {
    Kinds out;
    for (auto kind : ntype) out.insert(str_of(kind));
    return out;
}

// A recursive CTE's references to its own columns describe a fixpoint, not a cycle: each of its
// columns reads what the anchor and the recursive branch read, a reference to one of the CTE's
// own columns (itself included, kept aside in `self_reads`) standing for what that column reads,
// with the kinds of every step on the way, as a chain of CTEs composes them. The edges among the
// CTE's columns are replaced by the edges of that fixpoint; every edge left is one of SQL's own.
void resolve_recursive_cte(py::object g, const std::string& name, py::handle self_reads) {
    std::string prefix = name + ".";
    std::set<std::string> columns;
    for (auto node : g.attr("nodes")) {
        std::string text = str_of(node);
        if (text.starts_with(prefix) && !contains(text, kSeparator)) columns.insert(text);
    }
    struct Reference {
        std::string from;
        std::string to;
        Kinds kinds;
    };
    std::vector<Reference> references;
    // Each column's reads outside the CTE, with their kinds.
    std::map<std::string, std::map<std::string, Kinds>> reads;
    py::list own_edges;
    for (const auto& column : columns) {
        py::str node(column);
        auto& outside = reads[column];
        for (auto edge : g.attr("out_edges")(node, "data"_a = true)) {
            std::string to = str_of(edge[py::int_(1)]);
            Kinds kinds = kinds_in(edge[py::int_(2)][py::str("ntype")]);
            if (columns.contains(to)) {
                references.push_back({column, to, std::move(kinds)});
                own_edges.append(py::make_tuple(node, edge[py::int_(1)]));
            } else {
                outside[to] = std::move(kinds);
            }
        }
        py::object itself = self_reads.attr("get")(node);
        if (!itself.is_none()) references.push_back({column, column, kinds_in(itself)});
    }
    if (references.empty()) return;
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& reference : references) {
            const auto read = reads[reference.to];
            auto& outside = reads[reference.from];
            for (const auto& [to, kinds] : read) {
                Kinds& known = outside[to];
                std::size_t before = known.size();
                known.insert(reference.kinds.begin(), reference.kinds.end());
                known.insert(kinds.begin(), kinds.end());
                changed = changed || known.size() != before;
            }
        }
    }
    g.attr("remove_edges_from")(own_edges);
    py::object edges = g.attr("edges");
    for (const auto& [column, outside] : reads) {
        for (const auto& [to, kinds] : outside) {
            py::list ntype;
            for (const auto& kind : kinds) ntype.append(py::str(kind));
            py::str from(column);
            py::str target(to);
            if (g.attr("has_edge")(from, target).cast<bool>())
                edges[py::make_tuple(from, target)][py::str("ntype")] = ntype;
            else
                g.attr("add_edge")(from, target, "ntype"_a = ntype);
        }
    }
}

// What a model's analysis reports besides its graph: why branches of a set operation were left
// out, why unnamed columns were, the COLUMNS expressions that were not followed, the text of a
// cycle among CTE-level columns, and how deep a model nests that is too deep to follow (each empty
// when there is none).
struct GraphProblems {
    std::string branches;
    std::string names;
    std::string expanded;
    std::string cycle;
    // The model nests deeper than its graph can be made.
    std::string depth;
};

// Steps a to d for one model's tree: its column graph with CTE-level columns collapsed, as
// (nodes, edges with their kinds), or no value when its CTE-level columns form a cycle.
// `row_calls`: whether its SQL may unnest a list or call a function that returns rows; `spelled`
// gains the nodes named as the catalog writes them.
py::object model_column_graph(py::object model, py::object model_ast, py::tuple shared,
                              const std::string& dialect, bool row_calls, GraphProblems& problems,
                              py::list& spelled) {
    py::object analysed = shared[kAnalysed];
    py::object filters = shared[kFilters];
    std::string& problem = problems.branches;
    py::object nx = imports::networkx();
    py::object cte_cls = exp().attr("CTE");
    py::object with_cls = exp().attr("With");
    py::object table_cls = exp().attr("Table");
    py::object column_cls = exp().attr("Column");

    // Sources: each CTE, then the main query without its WITH clause. The branches of a set
    // operation are matched by position first; one that cannot be matched gives no edges.
    // The branches left out are held until the sources are split: a popped CTE's nodes may be
    // freed, and a new node could then take the address of one that is no longer held.
    py::list sources;
    std::vector<py::object> unmatched;
    auto add_sources = [&](py::object node, py::object name_override) {
        match_branches_by_position(node, unmatched, problem, dialect);
        for (auto pair : union_helper(node, name_override)) {
            py::object query = pair[py::int_(1)];
            if (std::none_of(unmatched.begin(), unmatched.end(),
                             [&](const py::object& left_out) { return left_out.is(query); }))
                sources.append(pair);
        }
    };
    std::vector<std::string> recursive;
    for (auto cte : model_ast.attr("find_all")(cte_cls)) {
        if (reads_itself(cte, table_cls, dialect == "snowflake"))
            recursive.push_back(without_quotes(str_of(cte.attr("alias"))));
        add_sources(py::reinterpret_borrow<py::object>(cte), py::none());
        cte.attr("pop")();
    }
    py::list withs(model_ast.attr("find_all")(with_cls));
    for (auto with : withs) with.attr("pop")();
    UnnamedColumns unnamed = find_unnamed_columns(model_ast, shared[kFindReplace], dialect);
    add_sources(model_ast, model);

    // Column qualifiers that name a table by its alias name it by its table name. An alias of
    // a table in the query's own FROM or JOIN names that table, as in SQL, whatever earlier
    // source has the same name (the optimiser lifts each derived table into a CTE of its own
    // and keeps the alias: `FROM ranked_2 AS ranked`).
    py::object dot_cls = exp().attr("Dot");
    py::object bracket_cls = exp().attr("Bracket");
    py::object extract_cls = exp().attr("StructExtract");
    std::vector<py::list> accesses_of(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        py::object name = sources[i][py::int_(0)];
        py::object query = sources[i][py::int_(1)];
        py::set previous;
        for (std::size_t j = 0; i >= 2 && j + 1 < i; ++j) {
            py::object earlier = sources[j][py::int_(0)];
            if (!earlier.equal(name)) previous.add(earlier);
        }
        py::set own = own_tables(query, table_cls);
        // One walk finds the query's tables, its columns and its field accesses.
        py::list tables;
        py::list columns;
        py::list& accesses = accesses_of[i];
        for (auto node :
             query.attr("find_all")(table_cls, column_cls, dot_cls, bracket_cls, extract_cls)) {
            if (py::isinstance(node, column_cls))
                columns.append(node);
            else if (py::isinstance(node, table_cls))
                tables.append(node);
            else
                accesses.append(node);
        }
        for (auto table : tables) {
            // A table function's columns are read by its alias, its only name.
            if (!table_function(table).is_none()) continue;
            py::str alias(table.attr("alias"));
            py::str table_name(table.attr("name"));
            bool in_own_clause = own.contains(table);
            for (auto column : columns) {
                py::str qualifier(column.attr("table"));
                if (analysed.contains(qualifier)) continue;
                if ((in_own_clause || !previous.contains(qualifier)) && qualifier.equal(alias))
                    column.attr("set")("table", table_name);
            }
            std::string alias_text = alias;
            if (!alias_text.empty() && alias_text != std::string(table_name))
                table.attr("set")("alias", table_name);
        }
    }

    read_struct_fields(sources, accesses_of, column_style(dialect));

    // The model's column graph.
    py::object g = nx.attr("DiGraph")();
    // A recursive CTE's column that reads itself stands for what it reads: the kinds of such
    // reads, which make no edge, are kept aside for it.
    if (!recursive.empty()) g.attr("graph")[kSelfReads] = py::dict();
    build_model_graph(g, sources, filters, dialect, shared[kSchema], row_calls);
    py::object self_reads = g.attr("graph").attr("pop")(kSelfReads, py::dict());
    problems.names = name_unnamed_columns(g, str_of(model), unnamed,
                                          shared[kPositions].attr("get")(model), spelled);
    problems.expanded = drop_expanded_columns(g, str_of(model), unnamed);

    // Collapse CTE-level columns.
    py::list unqualified;
    for (auto node : g.attr("nodes"))
        if (!contains(str_of(node), ".")) unqualified.append(node);
    g.attr("remove_nodes_from")(unqualified);
    for (const auto& name : recursive) resolve_recursive_cte(g, name, self_reads);
    py::list cte_level;
    for (auto node : g.attr("nodes"))
        if (!contains(str_of(node), kSeparator)) cte_level.append(node);
    py::object subgraph = g.attr("subgraph")(cte_level);
    py::list order;
    try {
        order = py::list(nx.attr("lexicographical_topological_sort")(subgraph));
    } catch (py::error_already_set& e) {
        if (!e.matches(nx.attr("NetworkXUnfeasible"))) throw;
        problems.cycle = cycle_text(subgraph);
        return py::none();
    }
    bool subquery_reads = holds_subquery_reads(g);
    for (auto node : order) {
        py::object column = py::reinterpret_borrow<py::object>(node);
        if (subquery_reads)
            collapse_column(g, column);
        else
            g = utils::graphs::remove_node_and_reconnect(g, column, true);
    }
    if (subquery_reads) drop_subquery_marks(g);
    return py::make_tuple(py::list(g.attr("nodes")), py::list(g.attr("edges")("data"_a = true)));
}

}  // namespace

py::tuple analyse_model(py::tuple shared, py::object k, py::object sql) {
    // Walking the model's scopes may warn too, with placeholder names (see the analysis).
    scopes::LoggerMuted quiet("sqlglot");
    scopes::RecursionLimitAtLeast deep(parse::kNestingFrames);
    py::object dialect = shared[kDialect];
    std::string d = py::str(dialect);
    py::list records;
    parse::ModelAnalysis analysed =
        parse::analyse_sql(k, sql, dialect, shared[kFindReplace], shared[kSchema], records,
                           shared[kLookupInv], true, parse::Rendering::none);
    py::list spelled;
    if (analysed.tree.is_none())
        return py::make_tuple(py::none(), records, py::none(), py::none(), spelled);
    if (analysed.without_links)
        return py::make_tuple(analysed.key, records, py::make_tuple(py::list(), py::list()),
                              py::none(), spelled);
    GraphProblems problems;
    py::object graph;
    try {
        // The library reads a list unnested only where the SQL says UNNEST or EXPLODE, and a
        // function of a select list that returns rows only where the SQL names it.
        bool row_calls = may_return_rows(lower(str_of(sql)), d);
        graph = model_column_graph(analysed.key, analysed.tree, shared, d, row_calls, problems,
                                   spelled);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        // No lineage rather than a part of it.
        problems = GraphProblems{};
        spelled = py::list();
        problems.depth = parse::too_deep(analysed.tree, "", d);
        graph = py::make_tuple(py::list(), py::list());
    }
    analysed.tree = py::none();
    if (!graph.is_none() && analysed.branch_widths.empty() && problems.branches.empty() &&
        problems.names.empty() && problems.expanded.empty() && problems.depth.empty())
        return py::make_tuple(analysed.key, records, graph, py::none(), spelled);

    // The records carry the model's optimised SQL, rendered only now that it is needed.
    py::list scratch;
    parse::ModelAnalysis again =
        parse::analyse_sql(k, sql, dialect, shared[kFindReplace], shared[kSchema], scratch,
                           shared[kLookupInv], true, parse::Rendering::relation_names);
    py::object node_id = shared[kLookupInv].attr("get")(k, analysed.key);
    auto record_of = [&](const char* kind, const std::string& message) {
        py::object record = lib::errors::make_error(node_id, kind, py::str(message), dialect);
        record.attr("attach_context")(again.text, py::list(), false);
        return record;
    };
    const std::string unmatched =
        "Cannot match the columns of a set operation's branches by position: ";
    for (const std::string* why : {&analysed.branch_widths, &problems.branches})
        if (!why->empty()) records.append(record_of("OPTIMIZE_ERROR", unmatched + *why));
    for (const std::string* why : {&problems.names, &problems.expanded})
        if (!why->empty()) records.append(record_of("OPTIMIZE_ERROR", *why));
    if (!problems.depth.empty()) records.append(record_of("MISCELLANEOUS_ERROR", problems.depth));
    if (!graph.is_none()) return py::make_tuple(analysed.key, records, graph, py::none(), spelled);
    // A cycle: the model gives no graph, only its record.
    return py::make_tuple(analysed.key, records, py::none(),
                          record_of("CYCLE_ERROR", "Cycle detected: " + problems.cycle), spelled);
}

}  // namespace kv::cli::lineage::lineage
