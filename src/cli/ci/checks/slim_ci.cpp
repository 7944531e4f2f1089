// The registration of kestrovan.cli.ci.checks.slim_ci: the build, the drop of the schemas it built
// into and the report, whose functions are defined by concern in src/cli/ci/checks/slim_ci/.
#include "cli/ci/checks/slim_ci.hpp"

#include <initializer_list>

#include "cli/hints.hpp"

namespace kv::cli::ci::checks::slim_ci {

// Sets the module attributes before binding the functions: the report reads ALL_EMOJIS back from
// this module, so the summary functions need it in place.
void register_slim_ci(py::module_& m) {
    m.attr("SUCCESS_EMOJI") = SUCCESS_EMOJI;
    m.attr("WARNING_EMOJI") = WARNING_EMOJI;
    m.attr("ERROR_EMOJI") = ERROR_EMOJI;
    py::list all;
    // Order matters: the summary drops marks from the front, so its rungs are every row, then
    // warning and error rows, then error rows alone.
    for (const char* mark : {SUCCESS_EMOJI, WARNING_EMOJI, ERROR_EMOJI}) all.append(mark);
    m.attr("ALL_EMOJIS") = all;
    m.attr("MAX_GITHUB_COMMENT_LENGTH") = MAX_GITHUB_COMMENT_LENGTH;
    m.attr("FULL_TRUNCATE_MSG") = FULL_TRUNCATE_MSG;
    m.attr("PARTIAL_TRUNCATE_MSG") = PARTIAL_TRUNCATE_MSG;
    m.attr("TRUNCATE_NOTIFICATION_HELPER") = TRUNCATE_NOTIFICATION_HELPER;
    m.attr("NOTHING_TO_BUILD_MSG") = NOTHING_TO_BUILD_MSG;
    m.attr("NO_RUN_RESULTS_REPORT") = NO_RUN_RESULTS_REPORT;

    using namespace hints;
    // retry defaults to True, so a loaded earlier run is retried on dbt 1.6 or later.
    m.def("run_slim_ci", typed<RunResult(Transition, Text, bool)>(&run_slim_ci), "transition"_a,
          "ci_schema"_a, "retry"_a = true);
    m.def("delete_ci_schemas", typed<RunResult(Project, Text)>(&delete_ci_schemas), "proj"_a,
          "ci_schema"_a);
    m.def("get_slim_ci_success", typed<bool(Transition)>(&get_slim_ci_success), "transition"_a);
    m.def("get_slim_ci_summary", typed<std::string(Transition, bool, bool)>(&get_slim_ci_summary),
          "transition"_a, "append_details"_a = true, "in_bytes"_a = false);
    m.def("get_slim_ci_summary_table",
          typed<std::string(Transition, Optional<py::typing::List<py::str>>)>(
              &get_slim_ci_summary_table),
          "transition"_a, "include"_a = all);
    m.def(
        "slim_ci_details_helper",
        [](Transition transition, const std::string& key, OptionalText name, bool tabular,
           Float cur_len) {
            // Called with in_bytes false, so lengths count characters. With the default cur_len of
            // 1e10, 1e10 plus any body length exceeds 65000, so the body becomes
            // FULL_TRUNCATE_MSG.
            return slim_ci_details_helper(transition, key, name, tabular,
                                          py::float_(cur_len).cast<double>());
        },
        "transition"_a, "key"_a, "name"_a = py::none(), "tabular"_a = true,
        "cur_len"_a = 10000000000.0);
}

}  // namespace kv::cli::ci::checks::slim_ci
