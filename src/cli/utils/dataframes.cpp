// One-line HTML tables of data frames.
#include "cli/utils/dataframes.hpp"

#include "cli/utils/strings.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::dataframes {

void fix_multiline_df_cells(py::object df, bool html) {
    // pandas takes an in-place change of a frame that only one reference holds for a change through
    // a temporary (chained assignment) and warns on standard error; a frame handed over from C++
    // can be held that thinly, so a second reference is kept for the call.
    py::object held = df;
    held.attr("replace")("\\n", html ? "<br>" : "<br />", "regex"_a = true, "inplace"_a = true);
}

std::string generate_html_table(py::object df, bool index) {
    fix_multiline_df_cells(df, true);
    std::string html = py::str(df.attr("to_html")("na_rep"_a = " ", "border"_a = 0,
                                                  "index"_a = index, "escape"_a = false));
    std::string out;
    for (const auto& line : strings::splitlines(html)) out += strings::strip(line);
    return out;
}

void register_dataframes(py::module_& m) {
    using Frame = typing::Named<"pandas.DataFrame">;
    m.def(
        "fix_multiline_df_cells", [](Frame df, bool html) { fix_multiline_df_cells(df, html); },
        "df"_a, "html"_a = false);
    m.def(
        "generate_html_table", [](Frame df, bool index) { return generate_html_table(df, index); },
        "df"_a, "index"_a = false);
}

}  // namespace kv::cli::utils::dataframes
