// Clauses that qualification and the optimiser read as something else than the warehouse does,
// written out in the form they stand for: a NATURAL JOIN as the USING join of the columns both
// sides have, GROUP BY ALL as the list of the select items it groups by, and ORDER BY ALL as the
// list of the output columns it orders by.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// DuckDB's aggregate functions that the SQL library reads as calls of unknown functions (the
// ones it knows are its aggregate classes, `first` and `last`).
constexpr const char* kPlainCallAggregates[] = {
    "arbitrary",
    "arg_max_null",
    "arg_max_nulls_last",
    "arg_min_null",
    "arg_min_nulls_last",
    "bit_and",
    "bit_or",
    "bit_xor",
    "bitstring_agg",
    "combine_aggr",
    "corr",
    "count_star",
    "countif",
    "covar_pop",
    "covar_samp",
    "decimal_average",
    "entropy",
    "favg",
    "fsum",
    "histogram",
    "histogram_exact",
    "kahan_sum",
    "kurtosis",
    "kurtosis_pop",
    "list",
    "listagg",
    "mad",
    "mean",
    "mode",
    "product",
    "regr_avgx",
    "regr_avgy",
    "regr_count",
    "regr_intercept",
    "regr_r2",
    "regr_slope",
    "regr_sxx",
    "regr_sxy",
    "regr_syy",
    "reservoir_quantile",
    "sem",
    "skewness",
    "sum_no_overflow",
    "sumkahan",
};

bool plain_call_aggregate(py::handle call) {
    std::string name = lower(str_of(call.attr("name")));
    return std::any_of(std::begin(kPlainCallAggregates), std::end(kPlainCallAggregates),
                       [&](const char* known) { return name == known; });
}

// Whether GROUP BY ALL leaves a select item's expression out of the grouping: it computes an
// aggregate or a window (which the warehouse refuses to group by), or holds a query of its own,
// which gives one value whatever the group; or it reads no column, and grouping by a constant
// groups nothing.
bool not_grouped(py::handle expression) {
    py::object e = exp();
    if (py::isinstance(expression, e.attr("Star")) || expression.attr("is_star").cast<bool>())
        return true;
    bool reads_column = false;
    for (auto node : expression.attr("find_all")(e.attr("AggFunc"), e.attr("First"), e.attr("Last"),
                                                 e.attr("Anonymous"), e.attr("Window"),
                                                 e.attr("Subqueryable"), e.attr("Column"))) {
        if (py::isinstance(node, e.attr("Column"))) {
            reads_column = true;
        } else if (!py::isinstance(node, e.attr("Anonymous")) || plain_call_aggregate(node)) {
            return true;
        }
    }
    return !reads_column;
}

// A source before a join: its name as qualification gave it, and whether the library's USING step
// looks for a USING column in it (the FROM relation and the joins with USING or NATURAL; a
// relation joined ON a condition is not one).
struct Before {
    std::string name;
    bool looked_into;
};

// The sources that stand before join number `index` of a qualified query (`select`; `written`
// is the query as written, whose USING lists qualification has not yet turned into conditions):
// the FROM relation and the joins before it.
std::vector<Before> sources_before(py::handle select, py::handle written, std::size_t index) {
    std::vector<Before> out;
    py::object from = arg(select, "from");
    if (!from.is_none()) out.push_back({str_of(from.attr("this").attr("alias_or_name")), true});
    py::list joins(arg(select, "joins"));
    py::list written_joins(arg(written, "joins"));
    for (std::size_t i = 0; i < index && i < joins.size() && i < written_joins.size(); ++i)
        out.push_back({str_of(joins[i].attr("alias_or_name")),
                       is_natural(written_joins[i]) || has(written_joins[i], "using")});
    return out;
}

// The columns of a source as qualification resolves them; no value when they are not known.
std::optional<std::vector<std::string>> source_columns(py::handle resolver,
                                                       const std::string& name) {
    std::vector<std::string> out;
    try {
        for (auto column : resolver.attr("get_source_columns")(name)) {
            std::string text = str_of(column);
            if (text == "*") return std::nullopt;
            out.push_back(text);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The columns that a NATURAL JOIN joins on: those of the joined relation that a relation before
// it has, in the order of those. None when either side's columns are not known, or when a key is
// a column of a relation joined ON a condition alone, which the library's USING step does not
// look into.
std::vector<std::string> natural_keys(py::handle scope, py::handle schema, py::handle select,
                                      py::handle written, std::size_t index) {
    py::object resolver = imports::module("sqlglot.optimizer.qualify_columns")
                              .attr("Resolver")(scope, schema, "infer_schema"_a = true);
    py::list joins(arg(select, "joins"));
    auto right = source_columns(resolver, str_of(joins[index].attr("alias_or_name")));
    if (!right) return {};
    std::vector<std::string> keys;
    for (const auto& source : sources_before(select, written, index)) {
        auto left = source_columns(resolver, source.name);
        if (!left) return {};
        for (const auto& column : *left) {
            if (std::find(right->begin(), right->end(), column) == right->end() ||
                std::find(keys.begin(), keys.end(), column) != keys.end())
                continue;
            if (!source.looked_into) return {};
            keys.push_back(column);
        }
    }
    return keys;
}

}  // namespace

bool is_natural(py::handle join) { return lower(str_of(arg(join, "method"))) == "natural"; }

void natural_joins_as_using(const std::vector<py::object>& natural_joins,
                            EarlyQualification& early) {
    if (natural_joins.empty()) return;
    // The columns of each side are those that qualification finds, with every star and derived
    // table expanded: the qualified copy of the tree as it now is holds them.
    py::object copy = early.current_copy();
    if (copy.is_none()) return;
    std::vector<py::object> copied;
    for (auto join : copy.attr("find_all")(exp().attr("Join")))
        if (is_natural(join)) copied.push_back(py::reinterpret_borrow<py::object>(join));
    // The copy's joins stand where the tree's do, in the order of the same walk.
    const std::vector<py::object>& joins = natural_joins;
    if (copied.size() != joins.size()) return;
    py::list scopes(imports::sqlglot_scope().attr("traverse_scope")(copy));
    py::object resolved_schema =
        imports::module("sqlglot.schema")
            .attr("ensure_schema")(early.schema(), "dialect"_a = early.dialect());
    py::object identifier_cls = exp().attr("Identifier");
    for (std::size_t i = 0; i < joins.size(); ++i) {
        py::object select = copied[i].attr("parent");
        py::object scope = py::none();
        for (auto candidate : scopes)
            if (py::object(candidate.attr("expression")).is(select))
                scope = candidate.cast<py::object>();
        if (scope.is_none()) continue;
        py::list siblings(arg(select, "joins"));
        std::size_t index = 0;
        while (index < siblings.size() && !py::object(siblings[index]).is(copied[i])) ++index;
        if (index == siblings.size()) continue;
        py::object written = joins[i].attr("parent");
        if (!py::isinstance(written, exp().attr("Select"))) continue;
        auto keys = natural_keys(scope, resolved_schema, select, written, index);
        // Without a column in common (the warehouse refuses the join) or where the columns are not
        // known, it is left as written.
        if (keys.empty()) continue;
        py::list using_;
        for (const auto& name : keys)
            using_.append(identifier_cls("this"_a = name, "quoted"_a = true));
        joins[i].attr("set")("method", py::none());
        joins[i].attr("set")("using", using_);
    }
}

void spell_out_group_by_all(const std::vector<py::object>& groups) {
    py::object alias_cls = exp().attr("Alias");
    for (const auto& group : groups) {
        py::object select = group.attr("parent");
        if (!py::isinstance(select, exp().attr("Select")) || !arg(select, "group").is(group))
            continue;
        // ALL alone: nothing else grouped beside it.
        bool all_alone = true;
        for (auto entry : group.attr("args").attr("items")())
            if (str_of(entry[py::int_(0)]) != "all" && truth(entry[py::int_(1)])) all_alone = false;
        if (!has(group, "all") || !all_alone) continue;
        py::list keys;
        for (auto item : select.attr("expressions")) {
            py::object expression = py::isinstance(item, alias_cls) ? py::object(item.attr("this"))
                                                                    : item.cast<py::object>();
            if (!not_grouped(expression)) keys.append(expression.attr("copy")());
        }
        if (keys.size() == 0) continue;
        select.attr("set")("group", exp().attr("Group")("expressions"_a = keys));
    }
}

namespace {

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether the text holds the words BY and ALL (any case) with only blanks and comments between.
bool may_order_by_all(const std::string& text) {
    auto word_at = [&](std::size_t at, const char* word) {
        std::size_t n = std::char_traits<char>::length(word);
        if (at + n > text.size() || (at > 0 && word_char(text[at - 1]))) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
        return at + n == text.size() || !word_char(text[at + n]);
    };
    for (std::size_t at = 0; at + 2 <= text.size(); ++at) {
        if (!word_at(at, "by")) continue;
        std::size_t next = at + 2;
        for (;;) {
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
                ++next;
            if (text.compare(next, 2, "--") == 0) {
                next = text.find('\n', next);
                if (next == std::string::npos) return false;
            } else if (text.compare(next, 2, "/*") == 0) {
                next = text.find("*/", next + 2);
                if (next == std::string::npos) return false;
                next += 2;
            } else {
                break;
            }
        }
        if (word_at(next, "all")) return true;
    }
    return false;
}

bool orders_by_all(py::handle order) {
    py::object parent = order.attr("parent");
    if (!py::isinstance(parent, exp().attr("Select")) &&
        !py::isinstance(parent, exp().attr("Union")))
        return false;
    py::list ordered(order.attr("expressions"));
    if (ordered.size() != 1 || !py::isinstance(ordered[0], exp().attr("Ordered"))) return false;
    py::object column = ordered[0].attr("this");
    // A column of that name is quoted or qualified: `ORDER BY "all"`, `ORDER BY t.all`.
    if (!py::isinstance(column, exp().attr("Column")) || truth(arg(column, "table"))) return false;
    py::object name = arg(column, "this");
    return py::isinstance(name, exp().attr("Identifier")) && !truth(arg(name, "quoted")) &&
           lower(str_of(name.attr("name"))) == "all";
}

}  // namespace

std::vector<py::object> find_orders_by_all(py::handle tree, const std::string& text) {
    std::vector<py::object> out;
    if (!may_order_by_all(text)) return out;
    for (auto order : tree.attr("find_all")(exp().attr("Order")))
        if (orders_by_all(order)) out.push_back(py::reinterpret_borrow<py::object>(order));
    return out;
}

void mark_orders_by_all(const std::vector<py::object>& orders) {
    for (const auto& order : orders)
        order.attr("expressions")[py::int_(0)].attr("set")("this",
                                                           exp().attr("Var")("this"_a = "ALL"));
}

void spell_out_order_by_all(const std::vector<py::object>& orders) {
    py::object e = exp();
    py::object var_cls = e.attr("Var");
    for (const auto& order : orders) {
        py::object query = order.attr("parent");
        py::list ordered(order.attr("expressions"));
        if (query.is_none() || !arg(query, "order").is(order) || ordered.size() != 1 ||
            !py::isinstance(ordered[0].attr("this"), var_cls))
            continue;
        // A set operation's output columns are its first branch's.
        py::object select = query;
        while (py::isinstance(select, e.attr("Union"))) select = select.attr("this");
        while (py::isinstance(select, e.attr("Subquery")) ||
               py::isinstance(select, e.attr("Paren")))
            select = select.attr("this");
        if (!py::isinstance(select, e.attr("Select"))) continue;
        py::object all = ordered[0];
        py::list keys;
        for (auto item : select.attr("expressions")) {
            // A star left standing: which columns ALL orders by only the warehouse knows.
            if (py::isinstance(item, e.attr("Star")) || item.attr("is_star").cast<bool>()) {
                keys = py::list();
                break;
            }
            py::object name = e.attr("to_identifier")(item.attr("alias_or_name"));
            keys.append(e.attr("Ordered")("this"_a = e.attr("Column")("this"_a = name),
                                          "desc"_a = arg(all, "desc"),
                                          "nulls_first"_a = arg(all, "nulls_first")));
        }
        if (keys.size() > 0) order.attr("set")("expressions", keys);
    }
}

}  // namespace kv::cli::lineage::parse
