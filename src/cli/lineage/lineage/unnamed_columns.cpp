// Columns of a model's output that its SQL gives no name (an expression without an alias, which the
// analysis names `_col_N`, as the SQL library names most of them), a name the table never has;
// each warehouse names them its own way (DuckDB "(amount * 2)", "CAST(amount AS INTEGER)",
// PostgreSQL "?column?", Snowflake "AMOUNT * 2"). The catalog lists the table's columns by
// position, so that is where their names come from, or they are left out.
#include <set>
#include <string>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

class Finder {
  public:
    Finder(py::handle find_replace_dict, const std::string& dialect)
        : find_replace_dict(find_replace_dict), dialect(dialect) {}

    UnnamedColumns find(py::object main_query) {
        py::object query = without_parentheses(main_query);
        // Branches are matched by position under the first branch's names.
        while (py::isinstance(query, union_cls)) {
            if (truth(query.attr("args").attr("get")("by_name"))) {
                found.unknown = "its set operation matches the branches by name";
                note_branches(query);
                return std::move(found);
            }
            query = without_parentheses(query.attr("this"));
        }
        if (!py::isinstance(query, select_cls)) return std::move(found);
        py::list items(query.attr("expressions"));
        found.width = items.size();
        for (std::size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            if (py::isinstance(item, exp().attr("Star")) || item.attr("is_star").cast<bool>())
                found.unknown = "a star among its columns could not be expanded";
            std::string name = str_of(item.attr("alias_or_name"));
            if (!parse::generated_column_name(name)) {
                if (parse::warehouse_expands(item, dialect)) {
                    found.unknown = "a COLUMNS expression among its columns is not expanded";
                    found.expanded.push_back(
                        {i, name,
                         parse::expression_with_relation_names(item, find_replace_dict, dialect)});
                    continue;
                }
                found.named.push_back(std::move(name));
                continue;
            }
            if (parse::warehouse_expands(item, dialect))
                found.unknown = "a COLUMNS expression among its columns is not expanded";
            note(item, i);
            // The generated name depends on where the library met the expression (a star over a
            // CTE passes on the CTE's): named after its own position, no two items share a node.
            rename(item, "_col_" + std::to_string(i));
        }
        return std::move(found);
    }

  private:
    py::handle find_replace_dict;
    const std::string& dialect;
    py::object union_cls = exp().attr("Union");
    py::object select_cls = exp().attr("Select");
    UnnamedColumns found;

    void note(py::handle item, std::size_t position) {
        py::object expression;
        if (py::isinstance(item, exp().attr("Alias"))) {
            expression = item.attr("this");
        } else {
            expression = item.attr("copy")();
            expression.attr("set")("alias", py::none());
        }
        found.columns.push_back(
            {position, str_of(item.attr("alias_or_name")),
             parse::expression_with_relation_names(expression, find_replace_dict, dialect)});
    }

    void rename(py::handle item, const std::string& name) {
        if (str_of(item.attr("alias_or_name")) == name) return;
        if (parse::rename_item(item, name)) found.columns.back().name = name;
    }

    // Branches matched by name: a generated name matches the same generated name in another
    // branch, where the warehouse sees two columns of different names.
    void note_branches(py::object query) {
        query = without_parentheses(query);
        if (py::isinstance(query, union_cls)) {
            note_branches(query.attr("this"));
            note_branches(query.attr("expression"));
            return;
        }
        if (!py::isinstance(query, select_cls)) return;
        py::list items(query.attr("expressions"));
        for (std::size_t i = 0; i < items.size(); ++i)
            if (parse::generated_column_name(str_of(items[i].attr("alias_or_name"))))
                note(items[i], i);
    }
};

}  // namespace

UnnamedColumns find_unnamed_columns(py::object main_query, py::handle find_replace_dict,
                                    const std::string& dialect) {
    return Finder(find_replace_dict, dialect).find(main_query);
}

std::string name_unnamed_columns(py::object& g, const std::string& model,
                                 const UnnamedColumns& unnamed, py::handle catalog_names,
                                 py::list& spelled) {
    if (unnamed.columns.empty()) return "";
    auto node_of = [&](const std::string& name) {
        return py::str(without_quotes(model + "." + name));
    };
    std::string why = unnamed.unknown;
    if (why.empty() && catalog_names.is_none())
        why = "the catalog does not list the model's columns";
    if (why.empty() && py::len(catalog_names) != unnamed.width)
        why = "the catalog lists " + std::to_string(py::len(catalog_names)) +
              " columns, the query " + std::to_string(unnamed.width);
    // A catalog older than the SQL (its columns in another order) may give an unnamed column the
    // name of another: the two would become one node. The answer's names are compared as it
    // writes them, in lower case.
    std::set<std::string> taken;
    for (const auto& name : unnamed.named) taken.insert(lower(without_quotes(name)));
    for (const auto& column : unnamed.columns) {
        if (!why.empty()) break;
        std::string name = str_of(catalog_names[py::int_(column.position)]);
        if (!taken.insert(lower(name)).second)
            why = "the catalog's name for column " + std::to_string(column.position + 1) + ", '" +
                  name + "', is that of another of its columns";
    }
    if (why.empty()) {
        // The catalog's name as it holds it, quotes and all: the node is the table's column.
        py::dict mapping;
        for (const auto& column : unnamed.columns) {
            // A column that reads nothing has no node here: the catalog's list of columns gives it
            // one, which takes this spelling too.
            py::str named(model + "." + str_of(catalog_names[py::int_(column.position)]));
            spelled.append(named);
            py::str node = node_of(column.name);
            if (g.attr("has_node")(node).cast<bool>()) mapping[node] = named;
        }
        if (py::len(mapping) > 0)
            g = imports::networkx().attr("relabel_nodes")(g, mapping, "copy"_a = true);
        return "";
    }
    std::string named;
    py::list nodes;
    for (const auto& column : unnamed.columns) {
        nodes.append(node_of(column.name));
        named += (named.empty() ? "" : ", ") + std::string("column ") +
                 std::to_string(column.position + 1) + " (" + column.expression + ")";
    }
    g.attr("remove_nodes_from")(nodes);
    return "No name is known for the model's " + named + ": " + why;
}

std::string drop_expanded_columns(py::object g, const std::string& model,
                                  const UnnamedColumns& unnamed) {
    std::string named;
    for (const auto& column : unnamed.expanded) {
        py::str node(model + "." + column.name);
        if (g.attr("has_node")(node).cast<bool>()) g.attr("remove_node")(node);
        named += (named.empty() ? "" : ", ") + std::string("column ") +
                 std::to_string(column.position + 1) + " (" + column.expression + ")";
    }
    if (named.empty()) return "";
    return "Cannot follow the model's " + named +
           ": the columns that a COLUMNS expression selects are not known";
}

}  // namespace kv::cli::lineage::lineage
