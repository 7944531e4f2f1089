// Columns that a star in the model's output passes on from a derived table or CTE whose SQL leaves
// them unnamed, where the library names them after what they hold (a cast after its operand, a
// string after its text): each warehouse names them its own way (DuckDB "CAST(amount AS
// INTEGER)"), which only the catalog tells. The SQL stays as written, so that a query that reads
// such a column by the library's name (valid in PostgreSQL) is still read; only the output column
// takes the library's name for an unnamed column, which the catalog then replaces by position.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// Marks in the metadata of the tree's nodes, which survives the library's copies: an item that
// the warehouse names its own way, an item that the SQL writes in a query that selects a star
// (any other item there came out of a star), and such a query.
constexpr const char* kWarehouseNamed = "kestrovan_warehouse_named";
constexpr const char* kWritten = "kestrovan_written";
constexpr const char* kStarsNoted = "kestrovan_stars_noted";

bool marked(py::handle node, const char* mark) {
    return truth(node.attr("meta").attr("get")(mark));
}

void mark(py::handle node, const char* mark) { node.attr("meta")[mark] = true; }

bool is_star_item(py::handle item) {
    return py::isinstance(item, exp().attr("Star")) || item.attr("is_star").cast<bool>();
}

// The select query whose items name a query's columns: the query itself, or the first branch of
// its set operations; none for anything else (VALUES).
py::object first_branch(py::object query) {
    query = unparenthesised(query);
    while (py::isinstance(query, exp().attr("Union"))) query = unparenthesised(query.attr("this"));
    return py::isinstance(query, exp().attr("Select")) ? query : py::object(py::none());
}

// The CTE named `name` that a query at `node` sees: that of the nearest WITH around it.
py::object cte_named(py::handle node, const std::string& name) {
    for (py::object up = py::reinterpret_borrow<py::object>(node); !up.is_none();
         up = up.attr("parent")) {
        py::object with = up.attr("args").attr("get")("with");
        if (with.is_none()) continue;
        for (auto cte : with.attr("expressions"))
            if (str_of(cte.attr("alias")) == name) return cte.cast<py::object>();
    }
    return py::none();
}

// The query whose columns a source of `select` gives, when the SQL names them by its items alone
// (no column list in its alias, no PIVOT or UNPIVOT): a derived table's query, or the body of the
// CTE that a table names; none for anything else.
py::object query_of(py::handle select, py::handle source) {
    auto named_by_items = [](py::handle node) {
        py::object alias = node.attr("args").attr("get")("alias");
        py::object pivots = node.attr("args").attr("get")("pivots");
        return (alias.is_none() || !truth(alias.attr("args").attr("get")("columns"))) &&
               !truth(pivots);
    };
    if (!named_by_items(source)) return py::none();
    if (py::isinstance(source, exp().attr("Subquery"))) return source.attr("this");
    if (!py::isinstance(source, exp().attr("Table")) || !str_of(source.attr("db")).empty())
        return py::none();
    py::object cte = cte_named(select, str_of(source.attr("name")));
    if (cte.is_none() || !named_by_items(cte)) return py::none();
    return cte.attr("this");
}

// The source of `select` that a qualifier names.
py::object source_named(py::handle select, const std::string& qualifier) {
    for (auto source : sources_written(select))
        if (str_of(source.attr("alias_or_name")) == qualifier) return source.cast<py::object>();
    return py::none();
}

}  // namespace

py::object note_star_names(py::object tree) {
    py::object main = first_branch(tree);
    if (main.is_none()) return py::none();
    bool stars = false;
    for (auto item : main.attr("expressions")) stars = stars || is_star_item(item);
    if (!stars) return py::none();
    py::object alias_cls = exp().attr("Alias");
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> queries{main};
    while (!queries.empty()) {
        py::object select = queries.back();
        queries.pop_back();
        if (!seen.insert(select.ptr()).second) continue;
        mark(select, kStarsNoted);
        for (auto item : select.attr("expressions")) {
            if (!is_star_item(item)) {
                mark(item, kWritten);
                continue;
            }
            std::string qualifier =
                py::isinstance(item, exp().attr("Column")) ? str_of(item.attr("table")) : "";
            for (auto source : sources_written(select)) {
                if (!qualifier.empty() && str_of(source.attr("alias_or_name")) != qualifier)
                    continue;
                py::object query = query_of(select, source);
                py::object read = query.is_none() ? query : first_branch(query);
                if (read.is_none()) continue;
                bool holds_star = false;
                for (auto column : read.attr("expressions")) {
                    holds_star = holds_star || is_star_item(column);
                    if (!py::isinstance(column, alias_cls) &&
                        !keeps_its_name(column.cast<py::object>()) &&
                        !str_of(column.attr("output_name")).empty())
                        mark(column, kWarehouseNamed);
                }
                if (holds_star) queries.push_back(read);
            }
        }
    }
    return main;
}

std::pair<py::object, py::object> item_read(py::handle select, py::handle column) {
    py::object source = source_named(select, str_of(column.attr("table")));
    py::object query = source.is_none() ? source : query_of(select, source);
    py::object read = query.is_none() ? query : first_branch(query);
    if (read.is_none()) return {py::none(), py::none()};
    std::string name = str_of(column.attr("name"));
    for (auto item : read.attr("expressions"))
        if (str_of(item.attr("alias_or_name")) == name) return {read, item.cast<py::object>()};
    return {py::none(), py::none()};
}

namespace {

// Whether a column that a star passed on to `select` comes, through any further stars, from an
// item that the warehouse names its own way.
bool warehouse_named(py::handle select, py::handle column, std::unordered_set<PyObject*>& seen) {
    if (!seen.insert(select.ptr()).second) return false;
    auto [read, item] = item_read(select, column);
    if (item.is_none()) return false;
    py::object value =
        py::isinstance(item, exp().attr("Alias")) ? py::object(item.attr("this")) : item;
    if (marked(item, kWarehouseNamed) || marked(value, kWarehouseNamed)) return true;
    // A column that a star of that query passed on in its turn.
    if (!marked(read, kStarsNoted) || marked(item, kWritten) || marked(value, kWritten) ||
        !py::isinstance(value, exp().attr("Column")))
        return false;
    return warehouse_named(read, value, seen);
}

}  // namespace

void name_star_columns(py::handle query) {
    py::list items(query.attr("expressions"));
    py::object alias_cls = exp().attr("Alias");
    py::object identifier_cls = exp().attr("Identifier");
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        // Qualification names every item; one that a star passed on under its own name is a
        // column of the source it reads.
        if (!py::isinstance(item, alias_cls) || marked(item, kWritten)) continue;
        py::object column = item.attr("this");
        if (!py::isinstance(column, exp().attr("Column")) || marked(column, kWritten) ||
            str_of(item.attr("alias")) != str_of(column.attr("name")))
            continue;
        std::unordered_set<PyObject*> seen;
        if (warehouse_named(query, column, seen))
            item.attr("set")("alias", identifier_cls("this"_a = "_col_" + std::to_string(i)));
    }
}

}  // namespace kv::cli::lineage::parse
