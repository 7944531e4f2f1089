// Column lineage builder. Each model's query is split into sources (its CTEs and the branches of
// its main query); every select item links its output column to the columns it reads, with the
// kind of use. CTE-level columns are then collapsed so that model columns link directly to the
// model columns they come from, carrying every kind met on the way.
#include "cli/lineage/lineage.hpp"

#include <string>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/utils/graphs.hpp"
#include "py/imports.hpp"

namespace kv::cli::lineage::lineage {

namespace {

constexpr const char* kSeparator = "_____";
const char* const kKeepList[] = {"Select", "Alias", "Column", "Identifier", "DataType"};

std::string str_of(py::handle value) { return py::str(value); }

std::string without_quotes(std::string text) {
    std::erase(text, '"');
    return text;
}

py::object exp() { return imports::sqlglot_exp(); }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// --- query sources and select-item edges ---------------------------------------------------------

py::list union_helper(py::object ast, py::object name_override) {
    py::object name = name_override.is_none() ? py::object(ast.attr("alias")) : name_override;
    py::object union_cls = exp().attr("Union");
    py::list unions;
    for (auto node : ast.attr("find_all")(union_cls)) unions.append(node);
    py::list result;
    if (unions.size() > 0) {
        for (auto set_op : unions) {
            for (const char* side : {"this", "expression"}) {
                py::object operand = set_op.attr("args").attr("get")(side);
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

py::object lineage_select(py::object expression, py::object sel) {
    if (py::isinstance(expression, exp().attr("Select")))
        return expression.attr("select")(sel, "append"_a = false, "copy"_a = false);
    return expression.attr("args").attr("get")("expression");
}

py::list find_characters_between_equal_and_parenthesis(const std::string& text) {
    return imports::re().attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", text);
}

namespace {

// "as_is" when every class named in the item's debug form is one that passes a column through.
std::string select_item_kind(py::handle item) {
    std::string text = py::repr(item);
    for (auto word : find_characters_between_equal_and_parenthesis(text)) {
        std::string w = py::str(word);
        bool kept = false;
        for (const char* keep : kKeepList) kept = kept || w == keep;
        if (!kept) return "transform";
    }
    return "as_is";
}

}  // namespace

void add_sel_edge(py::object g, py::object tbl_name, py::object sel, py::object to_,
                  py::object ntype) {
    std::string from = without_quotes(str_of(tbl_name) + "." + str_of(sel.attr("alias_or_name")));
    py::str from_name(from);
    if (g.attr("has_edge")(from_name, to_).cast<bool>()) {
        py::object data = g.attr("edges")[py::make_tuple(from_name, to_)];
        py::list merged = py::list(py::set(data[py::str("ntype")]).attr("union")(ntype));
        data[py::str("ntype")] = merged;
        return;
    }
    if (from == str_of(to_)) return;
    g.attr("add_edge")(from_name, to_, "ntype"_a = ntype);
}

namespace {

bool wants(py::handle filters, const char* word) {
    return py::len(filters) == 0 || filters.contains(word);
}

py::list kinds(const char* kind) {
    py::list out;
    out.append(kind);
    return out;
}

std::string column_text(py::handle column, const std::string& dialect) {
    return without_quotes(py::str(column.attr("sql")("dialect"_a = dialect, "comments"_a = false)));
}

// The column graph of one model's sources.
void build_model_graph(py::object g, py::list sources, py::object filters,
                       const std::string& dialect) {
    py::object build_scope = imports::sqlglot_scope().attr("build_scope");
    py::object column_cls = exp().attr("Column");
    for (auto source : sources) {
        py::object k = source[py::int_(0)];
        py::object scope = build_scope(source[py::int_(1)]);
        if (scope.is_none()) continue;

        std::vector<std::pair<std::string, const char*>> non_select;
        auto collect = [&](const char* node_class, const char* kind) {
            for (auto clause : scope.attr("find_all")(exp().attr(node_class)))
                for (auto column : clause.attr("find_all")(column_cls))
                    non_select.emplace_back(py::str(column.attr("sql")()), kind);
        };
        std::vector<std::pair<std::string, const char*>> wheres, groupbys, havings, qualifies,
            joins;
        if (wants(filters, "filter")) {
            collect("Where", "filter");
            wheres.swap(non_select);
            collect("Having", "having");
            havings.swap(non_select);
            collect("Qualify", "qualify");
            qualifies.swap(non_select);
        }
        if (wants(filters, "group_by")) {
            collect("Group", "group_by");
            groupbys.swap(non_select);
        }
        if (wants(filters, "join_key")) {
            for (auto join : scope.attr("find_all")(exp().attr("Join"))) {
                py::object on = join.attr("args").attr("get")("on");
                if (on.is_none()) continue;
                for (auto column : on.attr("find_all")(column_cls))
                    joins.emplace_back(py::str(column.attr("sql")()), "join_key");
            }
        }
        non_select.clear();
        for (auto* part : {&wheres, &groupbys, &havings, &qualifies, &joins})
            non_select.insert(non_select.end(), part->begin(), part->end());

        py::dict named_windows;
        for (auto window : scope.attr("find_all")(exp().attr("Window"))) {
            std::string name = py::str(window.attr("name"));
            if (name.empty()) continue;
            py::list columns;
            for (auto column : window.attr("find_all")(column_cls))
                columns.append(column_text(column, dialect));
            named_windows[py::str(name)] = columns;
        }

        py::object expression = scope.attr("expression");
        py::object projections = expression.attr("args").attr("get")("expressions");
        if (projections.is_none() || !py::isinstance<py::list>(projections)) continue;
        // The walk keeps the list as it stood: isolating an item installs a new list.
        py::list items = py::reinterpret_borrow<py::list>(projections);
        for (auto sel_handle : items) {
            py::object sel = py::reinterpret_borrow<py::object>(sel_handle);
            py::object isolated_query = lineage_select(expression, sel);
            if (isolated_query.is_none()) continue;
            py::object isolated_list = isolated_query.attr("args").attr("get")("expressions");
            if (isolated_list.is_none() || !py::isinstance<py::list>(isolated_list) ||
                py::len(isolated_list) == 0)
                continue;
            py::object item = isolated_list[py::int_(0)];
            std::string kind = select_item_kind(item);
            if (wants(filters, kind.c_str())) {
                for (auto column : item.attr("find_all")(column_cls))
                    add_sel_edge(g, k, sel, py::str(column_text(column, dialect)),
                                 kinds(kind.c_str()));
            }
            if (wants(filters, "transform")) {
                for (auto window : item.attr("find_all")(exp().attr("Window"))) {
                    py::object alias = window.attr("alias");
                    if (str_of(alias).empty() || !named_windows.contains(alias)) continue;
                    for (auto text : named_windows[alias])
                        add_sel_edge(g, k, sel, py::reinterpret_borrow<py::object>(text),
                                     kinds("transform"));
                }
            }
            for (const auto& [text, kind_name] : non_select)
                add_sel_edge(g, k, sel, py::str(without_quotes(text)), kinds(kind_name));
        }
    }
}

}  // namespace

py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters,
                      bool recompile_if_necessary) {
    py::object nx = imports::networkx();
    py::tuple parsed = parse::polyparse(proj, node_ids, predecessor_depth, successor_depth, true,
                                        recompile_if_necessary);
    py::dict compiled_sql_replaced = parsed[0];
    py::dict compiled_ast_replaced = parsed[1];
    py::dict schema_replaced = parsed[2];
    py::object table_dag = parsed[3];
    py::object table_dag_with_parents = parsed[4];
    py::list errors = parsed[5];
    py::dict find_replace_dict = parsed[6];
    py::dict node_lookup = parsed[7];
    py::object paths = parsed[8];
    py::object dialect = proj.attr("dialect");
    std::string d = py::str(dialect);
    if (lineage_filters.is_none()) lineage_filters = py::list();

    // Models by placeholder.
    py::dict model_names;
    for (auto id : table_dag.attr("nodes")) {
        py::object relation = node_lookup.attr("get")(id, id);
        model_names[id] = find_replace_dict.attr("get")(relation, id);
    }
    py::object models_graph = nx.attr("relabel_nodes")(table_dag, model_names, "copy"_a = true);
    py::set analysed(models_graph.attr("nodes"));

    py::object col_graph = nx.attr("DiGraph")();
    py::object unfeasible = nx.attr("NetworkXUnfeasible");
    py::object cte_cls = exp().attr("CTE");
    py::object with_cls = exp().attr("With");
    py::object table_cls = exp().attr("Table");
    py::object column_cls = exp().attr("Column");

    for (auto model : nx.attr("lexicographical_topological_sort")(models_graph)) {
        if (!compiled_ast_replaced.contains(model)) continue;
        // The tree serves this model only (it is rewritten in place): release it afterwards.
        py::object model_ast = compiled_ast_replaced.attr("pop")(model);

        // a. Sources: each CTE, then the main query without its WITH clause.
        py::list sources;
        for (auto cte : model_ast.attr("find_all")(cte_cls)) {
            for (auto pair : union_helper(py::reinterpret_borrow<py::object>(cte), py::none()))
                sources.append(pair);
            cte.attr("pop")();
        }
        py::list withs(model_ast.attr("find_all")(with_cls));
        for (auto with : withs) with.attr("pop")();
        for (auto pair : union_helper(model_ast, py::reinterpret_borrow<py::object>(model)))
            sources.append(pair);

        // b. Column qualifiers that name a table by its alias name it by its table name.
        for (std::size_t i = 0; i < sources.size(); ++i) {
            py::object name = sources[i][py::int_(0)];
            py::object query = sources[i][py::int_(1)];
            py::set previous;
            for (std::size_t j = 0; i >= 2 && j + 1 < i; ++j) {
                py::object earlier = sources[j][py::int_(0)];
                if (!earlier.equal(name)) previous.add(earlier);
            }
            py::list tables(query.attr("find_all")(table_cls));
            for (auto table : tables) {
                py::str alias(table.attr("alias"));
                py::str table_name(table.attr("name"));
                for (auto column : query.attr("find_all")(column_cls)) {
                    py::str qualifier(column.attr("table"));
                    if (analysed.contains(qualifier)) continue;
                    if (!previous.contains(qualifier) && qualifier.equal(alias))
                        column.attr("set")("table", table_name);
                }
                std::string alias_text = alias;
                if (!alias_text.empty() && alias_text != std::string(table_name))
                    table.attr("set")("alias", table_name);
            }
        }

        // c. The model's column graph.
        py::object g = nx.attr("DiGraph")();
        build_model_graph(g, sources, lineage_filters, d);

        // d. Collapse CTE-level columns.
        py::list unqualified;
        for (auto node : g.attr("nodes"))
            if (!contains(str_of(node), ".")) unqualified.append(node);
        g.attr("remove_nodes_from")(unqualified);
        py::list cte_level;
        for (auto node : g.attr("nodes"))
            if (!contains(str_of(node), kSeparator)) cte_level.append(node);
        py::object subgraph = g.attr("subgraph")(cte_level);
        py::list order;
        try {
            order = py::list(nx.attr("lexicographical_topological_sort")(subgraph));
        } catch (py::error_already_set& e) {
            if (!e.matches(unfeasible)) throw;
            // e. A cycle among the CTE columns: report it and leave the model out.
            std::string cycle = py::str(nx.attr("find_cycle")(subgraph));
            py::object record = lib::errors::make_error(
                py::reinterpret_borrow<py::object>(model), "CYCLE_ERROR",
                py::str("Cycle detected: " + cycle), dialect);
            record.attr("attach_context")(compiled_sql_replaced.attr("get")(model), py::list(),
                                          false);
            errors.append(record);
            continue;
        }
        for (auto node : order)
            g = utils::graphs::remove_node_and_reconnect(g, py::reinterpret_borrow<py::object>(node),
                                                         true);
        // Joined in place (same result as compose: g's kinds replace those of an edge both
        // hold); composing into a new graph per model copied everything built so far.
        col_graph.attr("update")(g);
    }

    // 6. Columns that only the catalog knows, for every context node.
    py::set eligible;
    for (auto id : table_dag_with_parents.attr("nodes")) {
        if (!node_lookup.contains(id)) continue;
        py::object placeholder = find_replace_dict.attr("get")(node_lookup[id]);
        if (!placeholder.is_none()) eligible.add(placeholder);
    }
    for (auto item : schema_replaced.attr("items")()) {
        py::object placeholder = item[py::int_(0)];
        if (!eligible.contains(placeholder)) continue;
        for (auto column : item[py::int_(1)]) {
            std::string column_name = py::str(column);
            if (contains(column_name, ".")) continue;
            py::str node(str_of(placeholder) + "." + column_name);
            if (!col_graph.attr("has_node")(node).cast<bool>()) col_graph.attr("add_node")(node);
        }
    }

    // 7. Names back to unique ids.
    py::dict find_replace_inv;
    for (auto item : find_replace_dict.attr("items")()) find_replace_inv[item[py::int_(1)]] = item[py::int_(0)];
    py::dict lookup_node_inv;
    for (auto item : node_lookup.attr("items")()) {
        py::object id = item[py::int_(0)];
        if (table_dag_with_parents.attr("has_node")(id).cast<bool>() ||
            !str_of(id).starts_with("source."))
            lookup_node_inv[item[py::int_(1)]] = id;
    }
    py::list names(col_graph.attr("nodes"));
    py::list new_names = parse::revert_names(names, find_replace_inv, lookup_node_inv, true);
    py::dict mapping;
    for (std::size_t i = 0; i < names.size(); ++i) mapping[names[i]] = new_names[i];
    py::object relabelled = nx.attr("relabel_nodes")(col_graph, mapping, "copy"_a = true);

    py::object node_link = nx.attr("node_link_data");
    return py::make_tuple(node_link(relabelled.attr("reverse")(), "edges"_a = "links"),
                          node_link(table_dag_with_parents.attr("reverse")(), "edges"_a = "links"),
                          errors, paths);
}

void register_lineage(py::module_& m) {
    m.def("union_helper", &union_helper, "ast"_a, "name_override"_a = py::none());
    m.def("lineage_select", &lineage_select, "expression"_a, "sel"_a);
    m.def("find_characters_between_equal_and_parenthesis",
          &find_characters_between_equal_and_parenthesis, "text"_a);
    m.def("add_sel_edge", &add_sel_edge, "g"_a, "tbl_name"_a, "sel"_a, "to_"_a, "ntype"_a);
    m.def("get_lineage", &get_lineage, "proj"_a, "node_ids"_a = py::none(),
          "predecessor_depth"_a = 0, "successor_depth"_a = 1, "lineage_filters"_a = py::list(),
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::lineage
