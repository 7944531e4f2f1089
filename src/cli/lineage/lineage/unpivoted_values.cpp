// A PIVOT over the rows of an UNPIVOT: the value column that the PIVOT aggregates holds, in the
// rows of each name, the column unpivoted under that name, so that a pivoted column reads that one
// column alone (`q1` from the rows named 'q1' reads `q1`), never every unpivoted column.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

std::string output_name(py::handle node) {
    return without_quotes(str_of(node.attr("output_name")));
}

// The column that an item named `name` of a query (its `items`) passes on unchanged; none for an
// item that computes something, or when there is no such item or more than one.
py::object passed_column(py::handle items, const std::string& name) {
    py::object e = exp();
    py::object found = py::none();
    for (auto item : items) {
        if (lower(without_quotes(str_of(item.attr("alias_or_name")))) != lower(name)) continue;
        if (!found.is_none()) return py::none();
        py::object value = py::isinstance(item, e.attr("Alias")) ? py::object(item.attr("this"))
                                                                 : item.cast<py::object>();
        if (!py::isinstance(value, e.attr("Column")) || str_of(value.attr("table")).empty())
            return py::none();
        found = value;
    }
    return found;
}

// The UNPIVOT of `query`'s own FROM or JOIN relations named `alias`, over a relation named by a
// table; none when there is none.
py::object unpivot_named(py::handle query, const std::string& alias) {
    py::object e = exp();
    for (auto relation : parse::sources_written(query)) {
        if (!py::isinstance(relation, e.attr("Table"))) continue;
        py::object pivots = relation.attr("args").attr("get")("pivots");
        if (pivots.is_none()) continue;
        for (auto pivot : pivots)
            if (truth(pivot.attr("args").attr("get")("unpivot")) &&
                without_quotes(str_of(pivot.attr("alias"))) == alias &&
                parse::pivot_fault(pivot).empty())
                return py::reinterpret_borrow<py::object>(pivot);
    }
    return py::none();
}

// The query of the source named `name` and its select items, when the model has exactly one such
// source and it is a select query; two nones otherwise.
std::pair<py::object, py::object> source_query(py::handle sources, const std::string& name) {
    py::object found = py::none();
    py::object items = py::none();
    if (sources.is_none()) return {found, items};
    for (auto source : sources) {
        if (without_quotes(str_of(source[py::int_(0)])) != name) continue;
        if (!found.is_none()) return {py::none(), py::none()};
        found = source[py::int_(1)];
        items = source[py::int_(2)];
    }
    if (!py::isinstance(found, exp().attr("Select"))) return {py::none(), py::none()};
    return {found, items};
}

// Whether `value` and `name` of `query` (with its select items) are, through columns passed on
// unchanged by the queries of the model, the value and name columns of one UNPIVOT; that UNPIVOT
// if so.
py::object unpivot_behind(py::handle sources, py::object query, py::object items, std::string value,
                          std::string name, std::size_t depth) {
    for (; depth > 0 && !query.is_none(); --depth) {
        py::object value_column = passed_column(items, value);
        py::object name_column = passed_column(items, name);
        if (value_column.is_none() || name_column.is_none()) return py::none();
        std::string table = without_quotes(str_of(value_column.attr("table")));
        if (table != without_quotes(str_of(name_column.attr("table")))) return py::none();
        value = output_name(value_column);
        name = output_name(name_column);
        py::object unpivot = unpivot_named(query, table);
        if (!unpivot.is_none()) {
            py::object field = unpivot.attr("args")["field"];
            if (lower(output_name(unpivot.attr("args")["expressions"][py::int_(0)])) ==
                    lower(value) &&
                lower(output_name(field.attr("this"))) == lower(name))
                return unpivot;
            return py::none();
        }
        std::tie(query, items) = source_query(sources, table);
    }
    return py::none();
}

// The text of a string value of a PIVOT's IN list (`'q1'`, `'q1' AS first`); no value otherwise.
std::optional<std::string> pivoted_value(py::handle entry) {
    py::object e = exp();
    py::object value = py::isinstance(entry, e.attr("Alias"))
                           ? py::object(entry.attr("this"))
                           : py::reinterpret_borrow<py::object>(entry);
    if (!py::isinstance(value, e.attr("Literal")) || !truth(value.attr("is_string")))
        return std::nullopt;
    return lower(str_of(value.attr("name")));
}

}  // namespace

std::optional<UnpivotedValues> unpivoted_values(py::handle pivot, const std::string& source,
                                                const ColumnStyles& styles) {
    py::object e = exp();
    py::object parent = pivot.attr("parent");
    py::object query = py::none();
    py::object items = py::none();
    if (py::isinstance(parent, e.attr("Subquery"))) {
        // Its own derived table, whose items are read here first.
        query = without_parentheses(parent.attr("this"));
        if (py::isinstance(query, e.attr("Select"))) items = query.attr("expressions");
    } else {
        std::tie(query, items) = source_query(styles.sources, source);
    }
    py::object field = pivot.attr("args")["field"];
    py::object on = field.attr("this");
    py::object values = field.attr("args").attr("get")("expressions");
    if (!py::isinstance(on, e.attr("Column")) || values.is_none() ||
        !py::isinstance(query, e.attr("Select")))
        return std::nullopt;
    py::list aggregates(pivot.attr("args")["expressions"]);
    py::object columns = pivot.attr("args").attr("get")("columns");
    if (columns.is_none() || py::len(columns) != py::len(values) * aggregates.size())
        return std::nullopt;
    std::size_t queries = py::len(styles.sources) + 1;
    // The value column: a column that an aggregate reads and that the UNPIVOT makes.
    for (auto aggregate : aggregates) {
        for (auto column : aggregate.attr("find_all")(e.attr("Column"))) {
            py::object unpivot = unpivot_behind(styles.sources, query, items, output_name(column),
                                                output_name(on), queries);
            if (unpivot.is_none()) continue;
            std::string from = without_quotes(str_of(unpivot.attr("parent").attr("name")));
            UnpivotedValues out;
            out.value_read = column_text(column, styles.style);
            if (str_of(column.attr("table")).empty())
                out.value_read = source + "." + out.value_read;
            for (auto entry : unpivot.attr("args")["field"].attr("expressions")) {
                bool aliased = py::isinstance(entry, e.attr("Alias"));
                py::object unpivoted = aliased ? py::object(entry.attr("this"))
                                               : py::reinterpret_borrow<py::object>(entry);
                std::string text = column_text(unpivoted, styles.style);
                if (str_of(unpivoted.attr("table")).empty()) text = from + "." + text;
                std::string name = aliased ? output_name(entry) : output_name(unpivoted);
                out.by_name[lower(name)] = text;
            }
            for (auto value : values) out.values.push_back(pivoted_value(value));
            return out;
        }
    }
    return std::nullopt;
}

void narrow_to_unpivoted(py::list& reads, const UnpivotedValues& unpivoted, std::size_t value) {
    const auto& name = unpivoted.values[value];
    // A value that is no text may match any name: the column may read every unpivoted column.
    if (!name) return;
    // Where no column was unpivoted under the name, the pivoted column holds no value of any.
    auto column = unpivoted.by_name.find(*name);
    py::list narrowed;
    for (auto read : reads) {
        if (str_of(read) != unpivoted.value_read)
            narrowed.append(read);
        else if (column != unpivoted.by_name.end())
            narrowed.append(py::str(column->second));
    }
    reads = narrowed;
}

}  // namespace kv::cli::lineage::lineage
