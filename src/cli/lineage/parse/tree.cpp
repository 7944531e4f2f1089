// Helpers on the SQL library's trees: identifiers unquoted, comments removed, a transform applied
// in place, the relations a query's FROM and JOIN clauses read, the column names the library makes
// up, and the part of the schema that a tree reads.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

py::object unquote_identifier(py::object node) {
    if (!py::isinstance(node, exp().attr("Identifier"))) return node;
    return exp().attr("Identifier")("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object unquote_table_identifier(py::object node) {
    if (!py::isinstance(node, exp().attr("Identifier"))) return node;
    if (!py::isinstance(node.attr("parent"), exp().attr("Table"))) return node;
    return exp().attr("Identifier")("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object remove_comments(py::object node) {
    node.attr("comments") = py::none();
    return node;
}

void drop_comments(py::handle tree) {
    if (tree.is_none()) return;
    walk_nodes(tree, [](PyObject* node, std::size_t) {
        if (PyObject_SetAttrString(node, "comments", Py_None) != 0) throw py::error_already_set();
    });
}

void adj_sqlglot_transform(py::object ast_, py::object transform_func) {
    if (ast_.is_none()) return;
    ast_.attr("transform")(transform_func, "copy"_a = false);
}

py::list sources_written(py::handle query) {
    py::list sources;
    py::object from = arg(query, "from");
    if (!from.is_none()) sources.append(from.attr("this"));
    py::object joins = arg(query, "joins");
    if (!joins.is_none())
        for (auto join : joins) sources.append(join.attr("this"));
    return sources;
}

bool generated_column_name(const std::string& name) {
    const std::string head = "_col_";
    if (name.size() <= head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != head[i]) return false;
    for (std::size_t i = head.size(); i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void drop_generated_aliases(py::handle tree) {
    std::unordered_set<std::string> read;
    for (auto column : tree.attr("find_all")(exp().attr("Column")))
        read.insert(lower(str_of(column.attr("name"))));
    auto unread = [&](py::handle node) {
        std::string name = str_of(node.attr("alias"));
        return generated_column_name(name) && read.count(lower(name)) == 0;
    };
    py::object alias_cls = exp().attr("Alias");
    py::object subquery_cls = exp().attr("Subquery");
    // A set operation holds its first branch's items a second time, as its own: each list that
    // holds an item is rewritten, not only the one the item's parent names.
    for (auto node : py::list(tree.attr("find_all")(exp().attr("Expression")))) {
        if (py::isinstance(node, subquery_cls) && unread(node))
            node.attr("set")("alias", py::none());
        for (auto item : py::dict(node.attr("args")).attr("items")()) {
            py::object value = item[py::int_(1)];
            if (py::isinstance(value, alias_cls) && unread(value)) {
                node.attr("set")(item[py::int_(0)], value.attr("this"));
            } else if (py::isinstance<py::list>(value)) {
                py::list values(value);
                bool changed = false;
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (py::isinstance(values[i], alias_cls) && unread(values[i])) {
                        values[i] = values[i].attr("this");
                        changed = true;
                    }
                }
                if (changed) node.attr("set")(item[py::int_(0)], values);
            }
        }
    }
}

namespace {

// Whether a nested query stands in an expression of the query around it (a scalar subquery,
// EXISTS or IN in a select item, a WHERE, HAVING or QUALIFY clause or a join condition) rather
// than as a relation that the query reads (its FROM, a join's table, a CTE).
bool in_expression(py::handle query, py::handle select_cls, py::handle join_cls) {
    py::object child = py::reinterpret_borrow<py::object>(query);
    py::object parent = child.attr("parent");
    while (!parent.is_none()) {
        std::string key = str_of(child.attr("arg_key"));
        if (py::isinstance(parent, join_cls) && key == "on") return true;
        if (py::isinstance(parent, select_cls))
            return key != "from" && key != "joins" && key != "with";
        child = parent;
        parent = child.attr("parent");
    }
    return false;
}

}  // namespace

// The optimiser's subquery unnesting takes a branch of a set operation inside a subquery, or the
// query of a lateral subquery, for a subquery of its own: it keeps that branch and drops the
// others, or puts a column in place of the lateral subquery. It also turns a subquery of a select
// item, a WHERE, HAVING or QUALIFY clause or a join condition (IN, EXISTS, a scalar comparison)
// into a join on a derived table of its own: the columns that the subquery read only to choose
// the rows would then become keys of that join and, through it, the values of every column.
// `misread` tells whether the tree holds such a shape; the schema's walk finds them at no further
// cost, and the stars and pivots that `shapes` asks for too.
py::dict filter_schema_noting(py::object parsed_sql, py::object schema, bool& misread,
                              TreeShapes* shapes) {
    py::object table_cls = exp().attr("Table");
    py::object lateral_cls = exp().attr("Lateral");
    py::object subquery_cls = exp().attr("Subquery");
    py::object select_cls = exp().attr("Select");
    py::object join_cls = exp().attr("Join");
    py::object star_cls = exp().attr("Star");
    py::object pivot_cls = exp().attr("Pivot");
    py::object with_cls = exp().attr("With");
    py::object union_cls = exp().attr("Union");
    py::object named_cls = exp().attr("PropertyEQ");
    py::object group_cls = exp().attr("Group");
    py::object struct_cls = exp().attr("Struct");
    py::object comprehension_cls = exp().attr("Comprehension");
    py::object read_csv_cls = exp().attr("ReadCSV");
    py::list classes;
    for (py::object cls : {table_cls, lateral_cls, union_cls, select_cls}) classes.append(cls);
    if (shapes) {
        classes.append(star_cls);
        classes.append(pivot_cls);
        classes.append(with_cls);
        classes.append(named_cls);
        classes.append(join_cls);
        classes.append(group_cls);
        classes.append(struct_cls);
        classes.append(comprehension_cls);
        classes.append(read_csv_cls);
    }
    py::set names;
    misread = false;
    for (auto node : parsed_sql.attr("find_all")(*classes)) {
        // Tables first: most of the nodes found are one.
        if (py::isinstance(node, table_cls)) {
            std::string name = py::str(node.attr("name"));
            if (name.find(kSeparator) != std::string::npos) names.add(py::str(name));
        } else if (shapes && py::isinstance(node, star_cls)) {
            shapes->stars.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, pivot_cls)) {
            shapes->pivots.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, named_cls)) {
            shapes->named_arguments.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, join_cls)) {
            if (is_natural(node))
                shapes->natural_joins.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, struct_cls)) {
            shapes->structs.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, group_cls)) {
            if (has(node, "all"))
                shapes->groups_by_all.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, comprehension_cls)) {
            shapes->comprehensions.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, read_csv_cls)) {
            shapes->file_reads.push_back(py::reinterpret_borrow<py::object>(node));
        } else if (shapes && py::isinstance(node, with_cls)) {
            bool recursive = truth(node.attr("args").attr("get")("recursive"));
            shapes->recursive = shapes->recursive || recursive;
            // The optimiser lifts the CTEs of a WITH nested in a derived table into the query's
            // own WITH, which then does not say RECURSIVE: each CTE's body keeps the mark.
            if (recursive)
                for (auto cte : node.attr("expressions"))
                    cte.attr("this").attr("meta")[kWrittenRecursive] = true;
        } else {
            if (shapes && py::isinstance(node, union_cls))
                shapes->set_operations.push_back(py::reinterpret_borrow<py::object>(node));
            if (misread) continue;
            if (py::isinstance(node, lateral_cls))
                misread = py::isinstance(node.attr("this"), subquery_cls);
            else if (py::isinstance(node, select_cls))
                misread = in_expression(node, select_cls, join_cls);
            else
                misread = !own_set_operation(node, parsed_sql);
        }
    }
    py::dict out;
    for (auto item : schema.attr("items")()) {
        if (names.contains(item[py::int_(0)])) out[item[py::int_(0)]] = item[py::int_(1)];
    }
    return out;
}

namespace {

// Whether an item of `select` stands for columns that only the warehouse counts: one that it
// expands, or a column that a star passed on from such an item of a derived table or CTE.
bool counted_by_warehouse(py::handle select, py::handle item, const std::string& dialect) {
    if (dialect != "duckdb") return false;
    std::unordered_set<PyObject*> seen;
    py::object query = py::reinterpret_borrow<py::object>(select);
    py::object current = py::reinterpret_borrow<py::object>(item);
    while (!warehouse_expands(current, dialect)) {
        py::object value = py::isinstance(current, exp().attr("Alias"))
                               ? py::object(current.attr("this"))
                               : current;
        if (!py::isinstance(value, exp().attr("Column")) || !seen.insert(query.ptr()).second)
            return false;
        std::tie(query, current) = item_read(query, value);
        if (current.is_none()) return false;
    }
    return true;
}

// The names of a query's output columns, or no value where they are not known: a star left
// standing, an item whose columns only the warehouse counts, a branch that is no select query.
std::optional<std::vector<std::string>> output_names(py::handle query, const std::string& dialect) {
    py::object node = py::reinterpret_borrow<py::object>(query);
    while (py::isinstance(node, exp().attr("Paren")) ||
           py::isinstance(node, exp().attr("Subquery")))
        node = node.attr("this");
    if (py::isinstance(node, exp().attr("Select"))) {
        std::vector<std::string> names;
        for (auto item : node.attr("expressions")) {
            if (py::isinstance(item, exp().attr("Star")) || item.attr("is_star").cast<bool>() ||
                counted_by_warehouse(node, item, dialect))
                return std::nullopt;
            names.push_back(str_of(item.attr("alias_or_name")));
        }
        return names;
    }
    if (!py::isinstance(node, exp().attr("Union"))) return std::nullopt;
    auto names = output_names(node.attr("this"), dialect);
    if (!names || !truth(node.attr("args").attr("get")("by_name"))) return names;
    // BY NAME: the left side's columns, then the right side's new names.
    auto right = output_names(node.attr("expression"), dialect);
    if (!right) return std::nullopt;
    for (const auto& name : *right)
        if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    return names;
}

}  // namespace

std::string branches_of_other_widths(const std::vector<py::object>& set_operations,
                                     const std::string& dialect) {
    for (const auto& set_op : set_operations) {
        if (truth(set_op.attr("args").attr("get")("by_name"))) continue;
        auto first = output_names(set_op.attr("this"), dialect);
        auto other = output_names(set_op.attr("expression"), dialect);
        if (first && other && first->size() != other->size())
            return "branches of " + std::to_string(first->size()) + " and " +
                   std::to_string(other->size()) + " columns";
    }
    return "";
}

bool warehouse_expands(py::handle item, const std::string& dialect) {
    if (dialect != "duckdb") return false;
    // A column, under its own name or another, holds no call: most items are one.
    py::object value = py::reinterpret_borrow<py::object>(item);
    if (py::isinstance(value, exp().attr("Alias"))) value = value.attr("this");
    if (py::isinstance(value, exp().attr("Column"))) return false;
    for (auto call : item.attr("find_all")(exp().attr("Anonymous")))
        if (lower(str_of(call.attr("name"))) == "columns") return true;
    return false;
}

bool written_recursive(py::handle cte) {
    py::object with = cte.attr("parent");
    if (!with.is_none() && truth(with.attr("args").attr("get")("recursive"))) return true;
    py::object body = cte.attr("this");
    return !body.is_none() && truth(body.attr("meta").attr("get")(kWrittenRecursive));
}

py::dict filter_schema(py::object parsed_sql, py::object schema) {
    bool misread = false;
    return filter_schema_noting(parsed_sql, schema, misread);
}

}  // namespace kv::cli::lineage::parse
