// What the number of a CTE's rows decides elsewhere, though no column of it is read for that: a
// count of its rows (`count(*)`), and the rows of a query that joins it without a key, where each
// other row stands once for each of its rows. The columns that its clauses (WHERE, GROUP BY,
// HAVING, DISTINCT, join conditions, ...) read to keep its rows, through every CTE that it reads in
// turn, are parents there, read only to choose rows.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

using Kinds = std::set<std::string>;

bool row_kind(const std::string& kind) {
    return kind == "filter" || kind == "group_by" || kind == "having" || kind == "qualify" ||
           kind == "join_key";
}

// The names of the tables that a query reads in its own FROM and JOIN clauses.
std::vector<std::string> relations_of(py::handle query) {
    std::vector<std::string> out;
    py::object table_cls = exp().attr("Table");
    for (auto table : parse::sources_written(query))
        if (py::isinstance(table, table_cls)) out.push_back(str_of(table.attr("name")));
    return out;
}

class CountedRows {
  public:
    // `counting`: the source whose item counts, whose rows are not yet all known.
    CountedRows(const ColumnStyles& styles, const std::string& counting) : styles(styles) {
        seen[counting] = true;
    }

    // What chooses the rows of the source named `name`, and of each source it reads. `grouped`:
    // its rows are grouped on the way to what counts them, so that which of them stay decides how
    // many groups there are, or how many rows each holds.
    void add(const std::string& name, bool grouped = false) {
        auto [at, first_time] = seen.try_emplace(name, grouped);
        if (!first_time) {
            if (at->second || !grouped) return;
            at->second = true;
        }
        bool groups = false;
        std::vector<std::string> read;
        bool first = true;
        Reads common;
        for (auto source : styles.sources) {
            if (str_of(source[py::int_(0)]) != name) continue;
            py::object query = source[py::int_(1)];
            if (py::isinstance(query, exp().attr("Select")))
                for (auto& relation : relations_of(query)) read.push_back(std::move(relation));
            groups = groups || groups_rows(query);
            // What chooses a query's rows chooses those of each of its columns.
            for (auto item : source[py::int_(2)]) {
                if (py::isinstance(item, exp().attr("Star")) || item.attr("is_star").cast<bool>())
                    continue;
                py::str node(output_node(source[py::int_(0)], item, styles.style));
                if (!styles.graph.attr("has_node")(node).cast<bool>()) continue;
                Reads own;
                for (auto edge : styles.graph.attr("out_edges")(node, "data"_a = true)) {
                    // What picks which rows stay (an ORDER BY under a LIMIT) keeps as many,
                    // until they are grouped.
                    bool which_apart = which_reads && !grouped;
                    auto which = which_apart ? which_only_kinds(edge[py::int_(2)]) : Kinds();
                    for (auto kind : edge[py::int_(2)][py::str("ntype")]) {
                        std::string used = str_of(kind);
                        if (!row_kind(used) || which.contains(used)) continue;
                        if (!which_apart) {
                            own[str_of(edge[py::int_(1)])].insert(used);
                            continue;
                        }
                        for (const auto& read : counted_reads(styles.graph, edge[py::int_(1)]))
                            own[read].insert(used);
                    }
                }
                if (first) {
                    common = std::move(own);
                    first = false;
                    continue;
                }
                for (auto it = common.begin(); it != common.end();) {
                    auto there = own.find(it->first);
                    if (there == own.end()) {
                        it = common.erase(it);
                    } else {
                        it->second.insert(there->second.begin(), there->second.end());
                        ++it;
                    }
                }
            }
        }
        for (auto& [column, kinds] : common) reads[column].insert(kinds.begin(), kinds.end());
        for (const auto& relation : read)
            if (is_source(relation)) add(relation, grouped || groups);
    }

    bool is_source(const std::string& name) const {
        return styles.source_names.contains(py::str(name));
    }

    // Whether every branch of the source named `name` gives one row, whatever it reads.
    bool gives_one_row(const std::string& name) const {
        bool found = false;
        for (auto source : styles.sources) {
            if (str_of(source[py::int_(0)]) != name) continue;
            py::object query = source[py::int_(1)];
            if (!py::isinstance(query, exp().attr("Select")) || !one_row(query)) return false;
            found = true;
        }
        return found;
    }

    Reads reads;

  private:
    const ColumnStyles& styles;
    // The sources met, each with whether it was met grouped.
    std::map<std::string, bool> seen;
    bool which_reads = holds_which_reads(styles.graph);
};

// Whether an aggregate counts rows without reading a value: `count(*)`, `count(1)`, `count()`.
bool counts_rows(py::handle aggregate) {
    py::object read = aggregate.attr("args").attr("get")("this");
    if (!read.is_none() && !py::isinstance(read, exp().attr("Star")) &&
        !py::isinstance(read, exp().attr("Literal")))
        return false;
    return aggregate.attr("find")(exp().attr("Column")).is_none();
}

// The query whose rows an aggregate of a select item counts: the nearest one around it, or the
// source's own query.
py::object counting_query(py::handle aggregate, py::handle item, py::handle query) {
    py::object select_cls = exp().attr("Select");
    for (py::object up = aggregate.attr("parent"); !up.is_none() && !up.is(item);
         up = up.attr("parent"))
        if (py::isinstance(up, select_cls)) return up;
    return py::reinterpret_borrow<py::object>(query);
}

// Whether a join pairs each of its relation's rows with every row before it: no USING, and an ON
// that reads no column (none, or ON TRUE).
bool keyless(py::handle join) {
    if (truth(join.attr("args").attr("get")("using"))) return false;
    py::object on = join.attr("args").attr("get")("on");
    return on.is_none() || on.attr("find")(exp().attr("Column")).is_none();
}

}  // namespace

Reads keyless_join_reads(py::handle query, py::handle k, const ColumnStyles& styles) {
    if (py::len(styles.source_names) < 2 || !py::isinstance(query, exp().attr("Select"))) return {};
    py::object joins = query.attr("args").attr("get")("joins");
    if (joins.is_none()) return {};
    bool any = false;
    for (auto join : joins) any = any || keyless(join);
    if (!any) return {};
    // Each relation's rows stand once for each row of the others, but for one that gives one row.
    CountedRows counted(styles, str_of(k));
    for (const auto& relation : relations_of(query))
        if (counted.is_source(relation) && !counted.gives_one_row(relation)) counted.add(relation);
    return counted.reads;
}

void add_counted_rows(py::object g, const std::string& from, py::handle k, py::handle item,
                      py::handle query, const std::vector<py::object>& aggregates,
                      py::handle filters, const ColumnStyles& styles) {
    // Without CTEs the model's only sources are its own query's branches.
    if (styles.graph.is_none() || styles.source_names.is_none() || py::len(styles.source_names) < 2)
        return;
    CountedRows counted(styles, str_of(k));
    for (const auto& aggregate : aggregates) {
        // An aggregate that reads a column of what it counts reaches its rows through it.
        if (!counts_rows(aggregate)) continue;
        py::object counting = counting_query(aggregate, item, query);
        if (!py::isinstance(counting, exp().attr("Select"))) continue;
        // A count for each group counts rows that which of them stay may move between groups.
        bool grouped = groups_rows(counting);
        for (const auto& relation : relations_of(counting))
            if (counted.is_source(relation)) counted.add(relation, grouped);
    }
    for (const auto& [column, kinds] : counted.reads)
        for (const auto& kind : kinds)
            if (wants(filters, filter_word(kind).c_str()))
                add_subquery_edge(g, from, py::str(column), kind.c_str());
}

}  // namespace kv::cli::lineage::lineage
