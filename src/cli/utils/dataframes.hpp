// One-line HTML tables of data frames (kestrovan.cli.utils.dataframes).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cli::utils::dataframes {

// Replace every line feed inside text cells by "<br>" (html) or "<br />", in place.
void fix_multiline_df_cells(py::object df, bool html = false);

// The frame as one line of HTML (line feeds in cells become "<br>"; the frame is changed).
std::string generate_html_table(py::object df, bool index = false);

void register_dataframes(py::module_& m);

}  // namespace kv::cli::utils::dataframes
