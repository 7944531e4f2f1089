// Shapes that the SQL library's qualification reads wrongly or cannot walk, put right for column
// lineage: a star's REPLACE list (the library reads it as a rename list), DuckDB's PIVOT and
// UNPIVOT statements (the library cannot walk the one, nor read the other) as the SELECTs they
// stand for, an UNPIVOT's columns (the library expands a star over it to the unpivoted table's),
// output items the library names after what they hold, and what cannot be followed at all (a star
// over a relation whose columns are not known, a PIVOT or UNPIVOT whose columns are not known),
// each a finding of the model. SQL that is no query at all ends the model's analysis.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"

namespace kv::cli::lineage::parse {

namespace {

py::object type_of(py::handle node) { return py::type::of(node); }

py::object arg(py::handle node, const char* name) { return node.attr("args").attr("get")(name); }

bool has(py::handle node, const char* name) { return truth(arg(node, name)); }

bool is_statement(py::handle pivot) { return has(pivot, "this") || has(pivot, "using"); }

std::string pivot_message(py::handle pivot, const std::string& fault) {
    std::string keyword = has(pivot, "unpivot") ? "UNPIVOT" : "PIVOT";
    return keyword + " cannot be followed" + place_of(pivot, true) + ": " + fault + ".";
}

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

// The SELECT that DuckDB's PIVOT statement stands for: the standard PIVOT of its source, which the
// parser names the columns of; with a GROUP BY, only the grouped columns are kept besides them.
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
        for (auto column : group.attr("expressions")) items.append(column.attr("copy")());
        py::object made = select.attr("find")(exp().attr("Pivot"));
        for (auto name : arg(made, "columns"))
            items.append(exp().attr("Column")("this"_a = name.attr("copy")()));
        select.attr("set")("expressions", items);
    }
    return select;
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

// Why qualification cannot read an UNPIVOT as written; empty when it can. The library expands a
// star over a join with it, and qualifies every column written without a table by it, as if every
// column came out of the UNPIVOT. Once qualified, an UNPIVOT that the optimiser has merged into a
// query with a join (from a CTE or a derived table) is followed like any other.
std::string unqualifiable_fault(py::handle pivot) {
    py::object parent = pivot.attr("parent");
    py::object clause = parent.is_none() ? py::object(py::none()) : parent.attr("parent");
    py::object query = clause.is_none() ? py::object(py::none()) : clause.attr("parent");
    if (!query.is_none() && py::isinstance(query, exp().attr("Select")) && has(query, "joins"))
        return "its query joins it with another relation";
    return "";
}

// An UNPIVOT presented to qualification as the PIVOT whose columns are its name and value columns:
// the library then expands a star over it to the columns it keeps followed by those two, as the
// warehouse does, and takes the two for no columns of the relation. `shape_findings` turns it
// back; its name and value columns stay bare identifiers.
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

// The names an UNPIVOT that cannot be followed gives its value and name columns, written as plain
// columns, become bare identifiers: they are no columns of any relation, and qualification would
// otherwise call them ambiguous beside the finding that says why the UNPIVOT cannot be followed.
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

// A named argument of a call (DuckDB's `struct_pack(a := amount)`, PostgreSQL's `f(a := amount)`)
// is read as a comparison whose left side is a column: its name becomes a bare identifier, so that
// only its value is read. (`=>` is read with its name apart already.)
void name_named_arguments(const std::vector<py::object>& named_arguments) {
    for (const auto& argument : named_arguments) {
        if (!py::isinstance(argument.attr("parent"), exp().attr("Func"))) continue;
        py::object name = argument.attr("this");
        if (py::isinstance(name, exp().attr("Column")) && str_of(name.attr("table")).empty() &&
            py::isinstance(arg(name, "this"), exp().attr("Identifier")))
            argument.attr("set")("this", arg(name, "this").attr("copy")());
    }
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

// Names each CTE that a PIVOT or UNPIVOT with a name of its own reads by the CTE's own name: the
// library would name it as the pivot, and then take it for no CTE (it would neither expand a star
// over it nor keep the CTE). A star qualified by the pivot's name is left to the library, which
// cannot expand it either way: it is then a finding. Whether one of the PIVOTs and UNPIVOTs (a
// PIVOT statement's relation is its own) reads a CTE.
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

// A query, or DuckDB's PIVOT statement.
bool is_query(py::handle tree) {
    for (const char* cls : {"Subqueryable", "Subquery", "Values"})
        if (py::isinstance(tree, exp().attr(cls))) return true;
    return py::isinstance(tree, exp().attr("Pivot")) && is_statement(tree);
}

// The query whose projection list holds `star`, and the item that holds it there (the star, or
// the column `t.*`); none when the star is no select item (as in count(*)).
std::pair<py::object, py::object> projection_of(py::handle star) {
    py::object item = py::reinterpret_borrow<py::object>(star);
    py::object parent = item.attr("parent");
    if (py::isinstance(parent, exp().attr("Column"))) {
        item = parent;
        parent = item.attr("parent");
    }
    if (!py::isinstance(parent, exp().attr("Select"))) return {py::none(), py::none()};
    for (auto projection : parent.attr("expressions"))
        if (projection.is(item)) return {parent, item};
    return {py::none(), py::none()};
}

bool holds_item(py::handle select, py::handle item) {
    py::object items = arg(select, "expressions");
    if (items.is_none()) return false;
    for (auto projection : items)
        if (projection.is(item)) return true;
    return false;
}

// The stars of a tree that hold a list of renamed columns, in the order in which the text writes
// them (the arguments of each node in their declared order).
void replace_stars_in_text_order(py::handle node, py::handle star_cls, py::handle expression_cls,
                                 std::vector<PyObject*>& out) {
    if (py::isinstance(node, star_cls) && has(node, "replace")) out.push_back(node.ptr());
    py::object args = node.attr("args");
    for (auto key : type_of(node).attr("arg_types")) {
        py::object value = args.attr("get")(key);
        if (py::isinstance<py::list>(value)) {
            for (auto child : value)
                if (py::isinstance(child, expression_cls))
                    replace_stars_in_text_order(child, star_cls, expression_cls, out);
        } else if (py::isinstance(value, expression_cls)) {
            replace_stars_in_text_order(value, star_cls, expression_cls, out);
        }
    }
}

// Whether each of `stars` (stars with a list of renamed columns) replaces columns, rather than
// renaming them. The library reads Snowflake's RENAME and REPLACE into the one list: the keyword
// that the text writes after each star tells them apart.
std::vector<bool> replaces(const std::vector<py::object>& stars, py::handle tree,
                           const std::string& dialect, const std::string& text) {
    py::object dialect_object =
        imports::module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(dialect);
    py::object token_type = imports::module("sqlglot.tokens").attr("TokenType");
    py::object replace_type = token_type.attr("REPLACE");
    py::object keywords = dialect_object.attr("tokenizer_class").attr("KEYWORDS");
    if (!py::object(keywords.attr("get")("RENAME")).equal(replace_type))
        return std::vector<bool>(stars.size(), true);

    std::vector<bool> written;
    py::list tokens = dialect_object.attr("tokenize")(text);
    py::object star_type = token_type.attr("STAR");
    py::object except_type = token_type.attr("EXCEPT");
    py::object open_type = token_type.attr("L_PAREN");
    py::object close_type = token_type.attr("R_PAREN");
    auto type_at = [&](std::size_t i) { return py::object(tokens[i].attr("token_type")); };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!type_at(i).equal(star_type)) continue;
        std::size_t j = i + 1;
        while (j + 1 < tokens.size() && type_at(j + 1).equal(open_type) &&
               (type_at(j).equal(except_type) || type_at(j).equal(replace_type))) {
            if (type_at(j).equal(replace_type))
                written.push_back(upper(str_of(tokens[j].attr("text"))) == "REPLACE");
            int depth = 0;
            for (j = j + 1; j < tokens.size(); ++j) {
                if (type_at(j).equal(open_type)) ++depth;
                if (type_at(j).equal(close_type) && --depth == 0) break;
            }
            ++j;
        }
        i = j - 1;
    }
    std::vector<PyObject*> ordered;
    replace_stars_in_text_order(tree, exp().attr("Star"), exp().attr("Expression"), ordered);
    std::vector<bool> out(stars.size(), false);
    // Were the text and the tree to disagree, the library's reading (a rename) stands.
    if (ordered.size() != written.size()) return out;
    for (std::size_t s = 0; s < stars.size(); ++s)
        for (std::size_t k = 0; k < ordered.size(); ++k)
            if (ordered[k] == stars[s].ptr()) out[s] = written[k];
    return out;
}

// The columns that a star's REPLACE list computes, put in place of the columns of the same name
// that the star gave. The list's expressions were qualified where they stood, inside the star.
void put_replacements(const StarNote& note) {
    py::object items = arg(note.select, "expressions");
    for (auto entry : note.replaced) {
        std::string name = str_of(entry.attr("alias"));
        for (std::size_t k = note.position; k < py::len(items); ++k) {
            py::object item = items[py::int_(k)];
            py::object column =
                py::isinstance(item, exp().attr("Alias")) ? item.attr("this") : item;
            if (!py::isinstance(column, exp().attr("Column")) ||
                str_of(item.attr("alias_or_name")) != name)
                continue;
            py::object expression = entry.attr("this").attr("this");
            item.attr("replace")(exp().attr("Alias")(
                "this"_a = expression, "alias"_a = entry.attr("args")["alias"].attr("copy")()));
            break;
        }
    }
}

// Whether a query's columns are columns of the model: it is the main query, a CTE, a derived table
// or a branch of one of them; not a subquery that an expression reads (EXISTS, IN, a value).
bool gives_columns(py::handle select) {
    py::object node = py::reinterpret_borrow<py::object>(select);
    py::object parent = node.attr("parent");
    while (py::isinstance(parent, exp().attr("Union")) ||
           py::isinstance(parent, exp().attr("Subquery")) ||
           py::isinstance(parent, exp().attr("Paren"))) {
        node = parent;
        parent = node.attr("parent");
    }
    if (parent.is_none()) return true;
    for (const char* cls : {"CTE", "From", "Join", "Lateral"})
        if (py::isinstance(parent, exp().attr(cls))) return true;
    return false;
}

// The finding for a star that qualification could not expand, naming the relations and CTEs whose
// columns are not known; none when the star reads no relation at all (a table function, a list of
// values).
py::object unexpanded_finding(const StarNote& note, const std::vector<const StarNote*>& unexpanded,
                              const std::vector<py::object>& unfollowed, py::handle schema) {
    bool qualified = py::isinstance(note.item, exp().attr("Column"));
    std::string qualifier = qualified ? str_of(note.item.attr("table")) : "";
    py::list sources;
    py::object from = arg(note.select, "from");
    if (!from.is_none()) sources.append(from.attr("this"));
    py::object joins = arg(note.select, "joins");
    if (!joins.is_none())
        for (auto join : joins) sources.append(join.attr("this"));

    // CTEs whose columns are not known: those that hold an unexpanded star or a pivot that cannot
    // be followed.
    auto within = [](py::object up, py::handle node) {
        while (!up.is_none() && !up.is(node)) up = up.attr("parent");
        return !up.is_none();
    };
    auto holds_unexpanded = [&](py::handle node) {
        for (const StarNote* other : unexpanded)
            if (within(other->select, node)) return true;
        for (const auto& pivot : unfollowed)
            if (within(pivot, node)) return true;
        return false;
    };
    py::object root = note.select;
    while (!root.attr("parent").is_none()) root = root.attr("parent");
    py::dict ctes;
    for (auto cte : root.attr("find_all")(exp().attr("CTE"))) ctes[cte.attr("alias")] = cte;

    bool reads_relation = false;
    std::vector<std::string> unknown;
    for (auto source : sources) {
        if (qualified && str_of(source.attr("alias_or_name")) != qualifier) continue;
        if (py::isinstance(source, exp().attr("Table")) &&
            py::isinstance(source.attr("this"), exp().attr("Identifier"))) {
            reads_relation = true;
            py::str name(source.attr("name"));
            if (ctes.contains(name)) {
                if (holds_unexpanded(ctes[name])) unknown.push_back(name);
            } else if (!schema.contains(name)) {
                std::string full;
                for (const char* part : {"catalog", "db", "this"}) {
                    py::object value = arg(source, part);
                    if (value.is_none()) continue;
                    full += (full.empty() ? "" : ".") + str_of(value.attr("name"));
                }
                unknown.push_back(full);
            }
        } else if (py::isinstance(source, exp().attr("Subquery"))) {
            // Not named: qualification may have given it its name, and its own star's finding
            // names what it reads.
            reads_relation = true;
        }
    }
    if (!reads_relation) return py::none();
    std::string star = qualified ? qualifier + ".*" : "*";
    std::string message = "Star '" + star + "' could not be expanded" + place_of(note.item, true);
    if (!unknown.empty()) {
        message += ": the columns of ";
        for (std::size_t i = 0; i < unknown.size(); ++i)
            message += (i ? ", '" : "'") + unknown[i] + "'";
        message += " are not known";
    }
    return optimize_error(message + ".");
}

}  // namespace

py::object unparenthesised(py::object query) {
    while (py::isinstance(query, exp().attr("Paren")) ||
           (py::isinstance(query, exp().attr("Subquery")) && str_of(query.attr("alias")).empty()))
        query = query.attr("this");
    return query;
}

bool keeps_its_name(py::object item) {
    item = unparenthesised(item);
    for (const char* cls : {"Column", "Dot", "Star"})
        if (py::isinstance(item, exp().attr(cls))) return true;
    return false;
}

namespace {

// The items of the model's output (its main query, every branch of its own set operations) that
// the SQL leaves unnamed, but which the library would name after a column or a value they hold (a
// cast after its operand, a string after its text), take the library's name for an unnamed
// column, `_col_<position>`: each warehouse names them its own way (DuckDB "CAST(amount AS
// INTEGER)", "'x'"), which only the catalog tells.
void name_unaliased_items(py::object tree) {
    std::vector<py::object> queries{unparenthesised(tree)};
    py::object alias_cls = exp().attr("Alias");
    while (!queries.empty()) {
        py::object query = queries.back();
        queries.pop_back();
        if (py::isinstance(query, exp().attr("Union"))) {
            queries.push_back(unparenthesised(query.attr("this")));
            queries.push_back(unparenthesised(query.attr("expression")));
            continue;
        }
        if (!py::isinstance(query, exp().attr("Select"))) continue;
        py::list items(query.attr("expressions"));
        bool renamed = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            if (py::isinstance(item, alias_cls) || keeps_its_name(item) ||
                str_of(item.attr("output_name")).empty())
                continue;
            items[i] = alias_cls("this"_a = item, "alias"_a = exp().attr("Identifier")(
                                                      "this"_a = "_col_" + std::to_string(i)));
            renamed = true;
        }
        if (renamed) query.attr("set")("expressions", items);
    }
}

}  // namespace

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
    py::object token_type = imports::module("sqlglot.tokens").attr("TokenType");
    py::list tokens;
    try {
        tokens = imports::module("sqlglot.dialects.dialect")
                     .attr("Dialect")
                     .attr("get_or_raise")("duckdb")
                     .attr("tokenize")(text);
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

ShapeNotes prepare_shapes(py::object& tree, const TreeShapes& shapes, const std::string& dialect,
                          const std::string& text) {
    if (!is_query(tree))
        err::raise(imports::sqlglot_errors().attr("ParseError"), "The model's SQL is not a query");
    ShapeNotes notes;
    name_named_arguments(shapes.named_arguments);
    notes.pivots_a_cte = name_pivoted_ctes(shapes.pivots, tree);
    bool rewritten = false;
    for (const auto& pivot : shapes.pivots) {
        std::string fault = pivot_fault(pivot);
        if (fault.empty() && has(pivot, "unpivot")) fault = unqualifiable_fault(pivot);
        if (!fault.empty()) {
            notes.findings.append(optimize_error(pivot_message(pivot, fault)));
            notes.unfollowed.push_back(pivot);
            if (has(pivot, "unpivot")) {
                unread_made_names(pivot);
                notes.without_links = true;
            }
            continue;
        }
        if (has(pivot, "unpivot")) {
            present_as_pivot(pivot);
            notes.unpivots.push_back(pivot);
            continue;
        }
        if (!is_statement(pivot)) continue;
        py::object select = statement_as_select(pivot, dialect);
        if (pivot.is(tree))
            tree = select;
        else
            pivot.attr("replace")(select);
        rewritten = true;
    }
    name_unaliased_items(tree);
    notes.star_names = note_star_names(tree);
    // A statement read anew brings its own stars, and those of the one it replaced are gone.
    std::vector<py::object> stars = shapes.stars;
    if (rewritten) {
        stars.clear();
        for (auto star : tree.attr("find_all")(exp().attr("Star")))
            stars.push_back(py::reinterpret_borrow<py::object>(star));
    }

    std::vector<py::object> listing;
    std::vector<std::size_t> listing_notes;
    for (const auto& star : stars) {
        auto [select, item] = projection_of(star);
        if (select.is_none()) continue;
        StarNote note;
        note.select = select;
        note.item = item;
        for (auto projection : select.attr("expressions")) {
            if (projection.is(item)) break;
            if (!py::isinstance(projection, exp().attr("Star")) &&
                !projection.attr("is_star").cast<bool>())
                ++note.position;
        }
        if (has(star, "replace")) {
            listing.push_back(star);
            listing_notes.push_back(notes.stars.size());
        }
        notes.stars.push_back(note);
    }
    if (!listing.empty()) {
        std::vector<bool> replacing = replaces(listing, tree, dialect, text);
        for (std::size_t i = 0; i < listing.size(); ++i) {
            if (!replacing[i]) continue;
            // In parentheses the expression has no name of its own, so the library's expansion
            // renames nothing by it; it is still qualified where it stands.
            for (auto entry : arg(listing[i], "replace")) {
                entry.attr("set")("this", exp().attr("Paren")("this"_a = entry.attr("this")));
                notes.stars[listing_notes[i]].replaced.append(entry);
            }
        }
    }
    return notes;
}

py::list shape_findings(const ShapeNotes& notes, py::handle filtered_schema) {
    for (const auto& pivot : notes.unpivots) {
        pivot.attr("set")("unpivot", true);
        pivot.attr("set")("columns", py::none());
    }
    if (!notes.star_names.is_none()) name_star_columns(notes.star_names);
    py::list findings = notes.findings.attr("copy")();
    std::vector<const StarNote*> unexpanded;
    for (const auto& note : notes.stars) {
        if (holds_item(note.select, note.item))
            unexpanded.push_back(&note);
        else
            put_replacements(note);
    }
    for (const StarNote* note : unexpanded) {
        if (!gives_columns(note->select)) continue;
        py::object finding =
            unexpanded_finding(*note, unexpanded, notes.unfollowed, filtered_schema);
        if (!finding.is_none()) findings.append(finding);
    }
    return findings;
}

}  // namespace kv::cli::lineage::parse
