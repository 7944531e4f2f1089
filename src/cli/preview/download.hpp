// Rows, or samples of rows, of a BigQuery project's dbt sources as data frames
// (kestrovan.cli.preview.download).
#pragma once

#include "py/common.hpp"

namespace kv::cli::preview::download {

// (data frames, (project, dataset, table) triples), one per source read, in the same order.
py::tuple download(py::object proj, py::object source_ids, py::object limit,
                   double max_sampling_percent);

void register_download(py::module_& m);

}  // namespace kv::cli::preview::download
