// Rows, or samples of rows, of a BigQuery project's dbt sources. With a row limit the storage
// statistics decide per table between the whole table, a block sample and a row limit. Every
// warehouse call goes through the client of the project's open dbt connection; table names reach
// SQL back-quoted and fully qualified.
#include "cli/preview/download.hpp"

#include <string>

#include "cli/hints.hpp"
#include "py/arguments.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::preview::download {

namespace {

// A name part that goes between back-quotes: nothing in it may end the quoting or escape.
std::string quoted(const std::string& part, const std::string& relation) {
    if (part.empty() || part.find_first_of("`\\\n\r") != std::string::npos)
        err::value_error("Cannot use relation name " + relation + " in a BigQuery query");
    return "`" + part + "`";
}

// The rows of the storage statistics of the profile target's project, region-us first.
py::object row_counts(py::object proj, py::object client) {
    py::tuple pair = proj.attr("get_profile_target")();
    std::string project = str_of(pair[1][py::str("project")]);
    py::list frames;
    for (const char* region : {"region-us", "region-eu"}) {
        std::string query =
            "select table_schema as dataset_id, table_name as table_id, total_rows from " +
            quoted(project, project) + "." + quoted(region, region) +
            ".INFORMATION_SCHEMA.TABLE_STORAGE";
        frames.append(client.attr("query")(query).attr("to_dataframe")());
    }
    return imports::pandas().attr("concat")(frames);
}

// The sampling share (limit / table rows), or None when the table has no usable count.
py::object sampling_share(py::object counts, const std::string& dataset, const std::string& table,
                          long long limit) {
    try {
        py::object matches =
            (counts[py::str("dataset_id")].attr("__eq__")(dataset))
                .attr("__and__")(counts[py::str("table_id")].attr("__eq__")(table));
        py::object rows = counts.attr("where")(matches).attr("dropna")();
        if (py::len(rows) != 1) return py::none();
        py::object total =
            imports::builtins().attr("int")(rows[py::str("total_rows")].attr("iloc")[py::int_(0)]);
        return py::int_(limit).attr("__truediv__")(total).attr("__float__")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

py::tuple download(py::object proj, py::object source_ids, py::object limit,
                   double max_sampling_percent) {
    py::list sources;
    if (source_ids.is_none() || py::len(source_ids) == 0) {
        proj.attr("mount_manifest")();
        for (auto key : proj.attr("manifest")[py::str("sources")]) sources.append(key);
    } else {
        for (auto id : source_ids) sources.append(id);
    }
    py::list frames;
    py::list relations;
    if (str_of(proj.attr("dialect")) != "bigquery") return py::make_tuple(frames, relations);

    proj.attr("get_dbt_connection")();
    py::object client = proj.attr("connection").attr("handle");
    bool limited = !limit.is_none() && py::bool_(limit).cast<bool>();
    long long row_limit = 0;
    if (limited) {
        try {
            row_limit = limit.cast<long long>();
        } catch (py::cast_error&) {
            arguments::refuse({"download", "limit"}, arguments::integer_range() + " or None", limit,
                              PyLong_Check(limit.ptr()) ? PyExc_ValueError : PyExc_TypeError);
        }
    }
    py::object counts = limited ? row_counts(proj, client) : py::none();
    py::object bigquery = imports::module("google.cloud.bigquery");

    for (auto id : sources) {
        py::object relation = proj.attr("get_relation_name")(id);
        if (relation.is_none() || py::len(relation) == 0)
            err::exception("Could not get relation name for node " + str_of(id));
        std::string name = str_of(relation);
        std::erase(name, '`');
        py::list parts = py::str(name).attr("split")(".");
        if (parts.size() != 3)
            err::value_error("Relation name " + name + " does not name project, dataset and table");
        std::string project = str_of(parts[0]), dataset = str_of(parts[1]),
                    table = str_of(parts[2]);
        std::string qualified =
            quoted(project, name) + "." + quoted(dataset, name) + "." + quoted(table, name);

        py::object share = py::none();
        if (limited) {
            share = sampling_share(counts, dataset, table, row_limit);
            if (share.is_none()) continue;
        }
        py::object table_obj = client.attr("get_table")(
            bigquery.attr("DatasetReference")(project, dataset).attr("table")(table));
        bool is_view = str_of(table_obj.attr("table_type")) == "VIEW";

        std::string clause;
        if (limited && share.cast<double>() < 1) {
            if (max_sampling_percent != 0 && share.cast<double>() < max_sampling_percent &&
                !is_view) {
                py::object percent =
                    imports::builtins().attr("round")(py::float_(share.cast<double>() * 100), 9);
                clause = "TABLESAMPLE SYSTEM (" + str_of(py::repr(percent)) + " PERCENT)";
            } else {
                clause = "limit " + std::to_string(row_limit);
            }
        }
        py::object frame;
        if (clause.empty() && !is_view) {
            frame = client.attr("list_rows")(table_obj).attr("to_dataframe")();
        } else {
            frame = client.attr("query")("select * from " + qualified + " " + clause)
                        .attr("to_dataframe")();
        }
        frames.append(frame);
        relations.append(py::make_tuple(project, dataset, table));
    }
    return py::make_tuple(frames, relations);
}

void register_download(py::module_& m) {
    using namespace hints;
    // The data frames, and the (project, dataset, table) of each source read, in the same order.
    using Samples = Tuple<py::typing::List<Named<"pandas.DataFrame">>,
                          py::typing::List<py::typing::Tuple<py::str, py::str, py::str>>>;
    m.def("download",
          typed<Samples(Project, Optional<py::typing::List<py::str>>, Optional<py::int_>, double)>(
              &download),
          "proj"_a, "source_ids"_a = py::none(), "limit"_a = py::none(),
          "max_sampling_percent"_a = 0.2);
}

}  // namespace kv::cli::preview::download
