// BigQuery column listings and dry runs through the client held by dbt's BigQuery connection. The
// client library is loaded only for a dry run; a column listing takes the client from dbt.
#include "cli/preview/_bq_helper.hpp"

#include <string>

#include "cli/hints.hpp"
#include "py/imports.hpp"

namespace kv::cli::preview::bq_helper {

std::string bq_error_parse(py::handle error) {
    std::string text = py::str(error);
    auto blank = text.find("\n\n");
    if (blank != std::string::npos) text = text.substr(0, blank);
    const std::string marker = "prettyPrint=false: ";
    auto last = text.rfind(marker);
    if (last != std::string::npos) text = text.substr(last + marker.size());
    return text;
}

py::tuple bq_dry_run(py::object proj, py::object query) {
    proj.attr("get_dbt_connection")();
    py::object bigquery = imports::module("google.cloud.bigquery");
    if (query.is_none() || py::str(query).cast<std::string>().empty())
        return py::make_tuple("No compiled sql found.", py::none(), py::none());
    py::object config =
        bigquery.attr("QueryJobConfig")("dry_run"_a = true, "use_query_cache"_a = false);
    try {
        py::object client = proj.attr("connection").attr("handle");
        py::object job = client.attr("query")(query, "job_config"_a = config);
        py::object bytes = job.attr("total_bytes_processed");
        // The integer product first, then the rate: 5 per 10**12 bytes.
        py::object cost = (bytes * py::int_(5)) * py::float_(1e-12);
        return py::make_tuple(py::none(), bytes, cost);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::make_tuple(bq_error_parse(e.value()), py::none(), py::none());
    }
}

py::tuple bq_describe(py::object proj, const std::string& relation_name) {
    try {
        proj.attr("get_dbt_connection")();
        std::string path = relation_name;
        std::erase(path, '`');
        py::object table = proj.attr("connection").attr("handle").attr("get_table")(path);
        py::list columns;
        for (auto field : table.attr("schema")) {
            py::dict entry;
            entry["name"] = field.attr("name");
            entry["type"] = field.attr("field_type");
            columns.append(entry);
        }
        return py::make_tuple(py::str(""), columns);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::make_tuple(bq_error_parse(e.value()), py::none());
    }
}

void register_bq_helper(py::module_& m) {
    using namespace hints;
    m.def("bq_error_parse", typed<std::string(Named<"Exception">)>(&bq_error_parse), "error"_a);
    // The error message, the bytes processed and the cost, each none where it has none.
    using DryRun = Tuple<py::typing::Optional<py::str>, py::typing::Optional<py::int_>,
                         py::typing::Optional<py::float_>>;
    m.def("bq_dry_run", typed<DryRun(Project, OptionalText)>(&bq_dry_run), "proj"_a, "query"_a);
    // The error text ("" when none) and the columns, none when they could not be read.
    m.def("bq_describe",
          typed<Tuple<py::str, py::typing::Optional<py::typing::List<ColumnEntry>>>(
              Project, const std::string&)>(&bq_describe),
          "proj"_a, "relation_name"_a);
}

}  // namespace kv::cli::preview::bq_helper
