// DuckDB's PIVOT and UNPIVOT statements (the library cannot walk the one, nor read the other) as
// the SELECTs they stand for, an UNPIVOT's columns (the library expands a star over it to the
// unpivoted table's), and the PIVOTs and UNPIVOTs whose columns are not known, each a finding of
// the model.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"

namespace kv::cli::lineage::parse {

namespace {

// The mark in the metadata of the PIVOT that stands for a DuckDB PIVOT statement with a GROUP BY:
// the names of the columns it groups by.
constexpr const char* kGroupedBy = "kestrovan_pivot_grouped_by";

// Why DuckDB's PIVOT statement cannot be read as a SELECT; empty when it can: one ON column with
// an IN list, and a name for each aggregate when there are several.
std::string statement_fault(py::handle pivot) {
    py::object on = arg(pivot, "expressions");
    if (on.is_none() || py::len(on) == 0) return "it has no ON column";
    if (py::len(on) > 1) return "with more than one ON column its columns are not known";
    py::object field = on[py::int_(0)];
    if (!py::isinstance(field, exp().attr("In")) || !has(field, "expressions"))
        return "without an IN list its columns are not known";
    if (!py::isinstance(field.attr("this"), exp().attr("Column")))
        return "it pivots on an expression";
    py::object using_ = arg(pivot, "using");
    if (using_.is_none() || py::len(using_) == 0) return "it has no USING aggregate";
    py::object group = arg(pivot, "group");
    if (!group.is_none())
        for (auto item : group.attr("args").attr("items")())
            if (str_of(item[py::int_(0)]) != "expressions" && truth(item[py::int_(1)]))
                return "its GROUP BY is not a list of columns";
    return "";
}

// The name an UNPIVOT gives a column (its value or name column), written as a plain column or, once
// presented to qualification, as a bare identifier; none for anything else.
py::object unpivot_name(py::handle node) {
    if (py::isinstance(node, exp().attr("Identifier")))
        return py::reinterpret_borrow<py::object>(node);
    if (!py::isinstance(node, exp().attr("Column")) || !str_of(node.attr("table")).empty())
        return py::none();
    py::object name = arg(node, "this");
    return py::isinstance(name, exp().attr("Identifier")) ? name : py::none();
}

// Why an UNPIVOT's columns cannot be known; empty when they can: one value column, a name column,
// an IN list of columns (each maybe with an alias) and no other PIVOT or UNPIVOT of the relation.
std::string unpivot_fault(py::handle pivot) {
    py::object values = arg(pivot, "expressions");
    if (values.is_none() || py::len(values) != 1 ||
        py::isinstance(values[py::int_(0)], exp().attr("Tuple")))
        return "it has more than one value column";
    if (unpivot_name(values[py::int_(0)]).is_none()) return "its value column is not a plain name";
    py::object field = arg(pivot, "field");
    if (!py::isinstance(field, exp().attr("In")) || unpivot_name(field.attr("this")).is_none())
        return "its name column is not a plain name";
    py::object unpivoted = arg(field, "expressions");
    if (unpivoted.is_none() || py::len(unpivoted) == 0) return "it has no IN list";
    for (auto entry : unpivoted) {
        py::object column = py::isinstance(entry, exp().attr("Alias")) ? entry.attr("this")
                                                                       : entry.cast<py::object>();
        if (!py::isinstance(column, exp().attr("Column")) ||
            !py::isinstance(arg(column, "this"), exp().attr("Identifier")))
            return "its IN list is not a list of columns";
    }
    if (lower(str_of(unpivot_name(values[py::int_(0)]).attr("name"))) ==
        lower(str_of(unpivot_name(field.attr("this")).attr("name"))))
        return "two of its columns have the same name";
    py::object parent = pivot.attr("parent");
    if (parent.is_none()) return "";
    py::object pivots = arg(parent, "pivots");
    if (!pivots.is_none() && py::len(pivots) > 1)
        return "it is not the only PIVOT or UNPIVOT of its relation";
    return "";
}

// Whether the query that reads `relation` has a star select item qualified by `name`.
bool star_of(py::handle relation, const std::string& name) {
    py::object clause = relation.attr("parent");
    py::object query = clause.is_none() ? py::object(py::none()) : clause.attr("parent");
    if (!py::isinstance(query, exp().attr("Select"))) return false;
    for (auto item : query.attr("expressions"))
        if (py::isinstance(item, exp().attr("Column")) && item.attr("is_star").cast<bool>() &&
            str_of(item.attr("table")) == name)
            return true;
    return false;
}

}  // namespace

bool is_statement(py::handle pivot) { return has(pivot, "this") || has(pivot, "using"); }

std::string pivot_message(py::handle pivot, const std::string& fault) {
    std::string keyword = has(pivot, "unpivot") ? "UNPIVOT" : "PIVOT";
    return keyword + " cannot be followed" + place_of(pivot, true) + ": " + fault + ".";
}

py::object statement_as_select(py::handle pivot, const std::string& dialect) {
    auto sql = [&](py::handle node) { return str_of(node.attr("sql")("dialect"_a = dialect)); };
    auto joined = [&](py::handle nodes) {
        std::string out;
        for (auto node : nodes) out += (out.empty() ? "" : ", ") + sql(node);
        return out;
    };
    py::object field = arg(pivot, "expressions")[py::int_(0)];
    std::string text = "SELECT * FROM " + sql(arg(pivot, "this")) + " PIVOT (" +
                       joined(arg(pivot, "using")) + " FOR " + sql(field.attr("this")) + " IN (" +
                       joined(field.attr("expressions")) + "))";
    py::object select = imports::sqlglot().attr("maybe_parse")(text, "dialect"_a = dialect);
    py::object group = arg(pivot, "group");
    if (!group.is_none()) {
        py::list items;
        py::list grouped;
        for (auto column : group.attr("expressions")) {
            items.append(column.attr("copy")());
            for (auto read : column.attr("find_all")(exp().attr("Column")))
                grouped.append(read.attr("name"));
        }
        py::object made = select.attr("find")(exp().attr("Pivot"));
        for (auto name : arg(made, "columns"))
            items.append(exp().attr("Column")("this"_a = name.attr("copy")()));
        select.attr("set")("expressions", items);
        // The standard PIVOT groups by every column it keeps; the query around it may keep fewer.
        made.attr("meta")[kGroupedBy] = grouped;
    }
    return select;
}

std::optional<std::vector<std::string>> statement_group_by(py::handle pivot) {
    py::object grouped = pivot.attr("meta").attr("get")(kGroupedBy);
    if (grouped.is_none()) return std::nullopt;
    std::vector<std::string> out;
    for (auto name : grouped) out.push_back(erase_char(str_of(name), '"'));
    return out;
}

std::string unqualifiable_fault(py::handle pivot) {
    py::object parent = pivot.attr("parent");
    py::object clause = parent.is_none() ? py::object(py::none()) : parent.attr("parent");
    py::object query = clause.is_none() ? py::object(py::none()) : clause.attr("parent");
    if (!query.is_none() && py::isinstance(query, exp().attr("Select")) && has(query, "joins"))
        return "its query joins it with another relation";
    return "";
}

void present_as_pivot(py::handle pivot) {
    py::object value = unpivot_name(arg(pivot, "expressions")[py::int_(0)]).attr("copy")();
    py::object field = arg(pivot, "field");
    py::object name = unpivot_name(field.attr("this")).attr("copy")();
    py::list values;
    values.append(value);
    pivot.attr("set")("expressions", values);
    field.attr("set")("this", name);
    py::list columns;
    columns.append(name.attr("copy")());
    columns.append(value.attr("copy")());
    pivot.attr("set")("columns", columns);
    pivot.attr("set")("unpivot", false);
}

void unread_made_names(py::handle pivot) {
    std::vector<py::object> made;
    py::object values = arg(pivot, "expressions");
    if (!values.is_none())
        for (auto value : values) {
            if (!py::isinstance(value, exp().attr("Tuple"))) {
                made.push_back(py::reinterpret_borrow<py::object>(value));
                continue;
            }
            for (auto part : value.attr("expressions"))
                made.push_back(py::reinterpret_borrow<py::object>(part));
        }
    py::object field = arg(pivot, "field");
    if (py::isinstance(field, exp().attr("In"))) made.push_back(field.attr("this"));
    for (const auto& node : made) {
        py::object name = unpivot_name(node);
        if (!name.is_none() && !name.is(node)) node.attr("replace")(name.attr("copy")());
    }
}

void lift_statement_into_cte(py::handle pivot) {
    py::object subquery = pivot.attr("parent");
    if (!py::isinstance(subquery, exp().attr("Subquery"))) return;
    py::object alias = arg(subquery, "alias");
    if (alias.is_none() || str_of(subquery.attr("alias")).empty()) return;
    py::object holder = subquery.attr("parent");
    if (!py::isinstance(holder, exp().attr("From")) && !py::isinstance(holder, exp().attr("Join")))
        return;
    py::object select = holder.attr("parent");
    if (!py::isinstance(select, exp().attr("Select"))) return;
    py::object with = arg(select, "with");
    std::string name = str_of(subquery.attr("alias"));
    if (!with.is_none())
        for (auto cte : with.attr("expressions"))
            if (str_of(cte.attr("alias")) == name) return;
    py::object table = exp().attr("Table")("this"_a = arg(alias, "this").attr("copy")());
    subquery.attr("replace")(table);
    py::object cte = exp().attr("CTE")("this"_a = pivot, "alias"_a = alias);
    if (with.is_none())
        select.attr("set")("with", exp().attr("With")("expressions"_a = py::make_tuple(cte)));
    else
        with.attr("append")("expressions", cte);
}

bool name_pivoted_ctes(const std::vector<py::object>& pivots, py::handle tree) {
    py::set ctes;
    bool reads = false;
    for (const auto& pivot : pivots) {
        py::object relation = is_statement(pivot) ? arg(pivot, "this") : pivot.attr("parent");
        if (!py::isinstance(relation, exp().attr("Table"))) continue;
        if (py::len(ctes) == 0)
            for (auto cte : tree.attr("find_all")(exp().attr("CTE"))) ctes.add(cte.attr("alias"));
        if (!ctes.contains(relation.attr("name"))) continue;
        reads = true;
        std::string name = str_of(pivot.attr("alias"));
        if (!is_statement(pivot) && !name.empty() && str_of(relation.attr("alias")).empty() &&
            !star_of(relation, name))
            relation.attr("set")(
                "alias", exp().attr("TableAlias")("this"_a = relation.attr("this").attr("copy")()));
    }
    return reads;
}

std::string pivot_fault(py::handle pivot) {
    if (has(pivot, "unpivot")) return unpivot_fault(pivot);
    if (is_statement(pivot)) return statement_fault(pivot);
    py::object field = arg(pivot, "field");
    if (field.is_none() || !has(field, "expressions"))
        return "without an IN list its columns are not known";
    py::set names;
    py::object columns = arg(pivot, "columns");
    if (columns.is_none() || py::len(columns) == 0)
        return "without an IN list its columns are not known";
    for (auto column : columns) {
        py::str name(column.attr("output_name"));
        if (names.contains(name)) return "two of its columns have the same name";
        names.add(name);
    }
    return "";
}

std::string unpivot_statements_as_selects(const std::string& text) {
    const std::string keyword = "unpivot";
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    };
    if (std::search(text.begin(), text.end(), keyword.begin(), keyword.end(), same) == text.end())
        return text;
    py::object token_type = token_types();
    py::list tokens;
    try {
        tokens = dialect_of("duckdb").attr("tokenize")(text);
    } catch (py::error_already_set& e) {
        // The parser meets the same fault and reports it.
        if (!e.matches(imports::sqlglot_errors().attr("SqlglotError"))) throw;
        return text;
    }
    std::vector<py::object> types;
    for (auto token : tokens) types.push_back(token.attr("token_type"));
    auto is = [&](std::size_t i, const char* type) {
        return i < types.size() && types[i].equal(token_type.attr(type));
    };
    auto word = [&](std::size_t i) { return upper(str_of(tokens[i].attr("text"))); };
    // The tokens' positions count characters; the text is cut in bytes.
    std::vector<std::size_t> offsets = utils::strings::char_offsets(text);
    auto start = [&](std::size_t i) {
        return offsets.at(tokens[i].attr("start").cast<std::size_t>());
    };
    auto end = [&](std::size_t i) {
        return offsets.at(tokens[i].attr("end").cast<std::size_t>() + 1);
    };
    auto slice = [&](std::size_t first, std::size_t last) {
        return text.substr(start(first), end(last) - start(first));
    };
    // The statement's tokens from `i` on, at its own depth, up to the first of `stops`; the index
    // of that token, or of the statement's end (a closing parenthesis, a semicolon, the text's).
    auto scan = [&](std::size_t i, std::initializer_list<const char*> stops) {
        int depth = 0;
        for (; i < types.size(); ++i) {
            if (depth == 0) {
                for (const char* stop : stops)
                    if (is(i, stop)) return i;
                if (is(i, "SEMICOLON") || is(i, "R_PAREN")) return i;
            }
            if (is(i, "L_PAREN")) ++depth;
            if (is(i, "R_PAREN")) --depth;
        }
        return i;
    };
    // Whether the closing parenthesis at `close` ends the body of a CTE.
    auto after_cte = [&](std::size_t close) {
        if (!is(close, "R_PAREN")) return false;
        int depth = 0;
        for (std::size_t j = close + 1; j-- > 0;) {
            if (is(j, "R_PAREN")) ++depth;
            if (is(j, "L_PAREN") && --depth == 0) return j > 0 && is(j - 1, "ALIAS");
        }
        return false;
    };
    struct Edit {
        std::size_t from;
        std::size_t to;
        std::string with;
    };
    std::vector<Edit> edits;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // A statement begins the text, follows another, its WITH clause (the body of a CTE, in
        // parentheses after AS) or stands in parentheses; the UNPIVOT of a SELECT follows the
        // relation it unpivots.
        if (!is(i, "UNPIVOT")) continue;
        if (i > 0 && !is(i - 1, "L_PAREN") && !is(i - 1, "SEMICOLON") && !after_cte(i - 1))
            continue;
        std::size_t on = scan(i + 1, {"ON"});
        if (!is(on, "ON") || on == i + 1) continue;
        std::size_t into = scan(on + 1, {"INTO"});
        if (into == on + 1) continue;
        std::string name = "name";
        std::string values = "value";
        std::size_t last = into - 1;
        if (is(into, "INTO")) {
            if (into + 4 >= types.size() || word(into + 1) != "NAME" || word(into + 3) != "VALUE")
                continue;
            name = slice(into + 2, into + 2);
            last = into + 4;
            while (is(last + 1, "COMMA") && last + 2 < types.size()) last += 2;
            values = slice(into + 4, last);
            if (last > into + 4) values = "(" + values + ")";
        }
        edits.push_back({start(i), end(last),
                         "SELECT * FROM " + slice(i + 1, on - 1) + " UNPIVOT (" + values + " FOR " +
                             name + " IN (" + slice(on + 1, into - 1) + "))"});
    }
    std::string out = text;
    for (auto it = edits.rbegin(); it != edits.rend(); ++it)
        out.replace(it->from, it->to - it->from, it->with);
    return out;
}

}  // namespace kv::cli::lineage::parse
