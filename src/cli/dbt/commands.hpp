// Which dbt sub-commands accept deferral, which run without a target path and which write artifacts
// whatever they are told, and which sub-command a dbt command line names, found as dbt's own parser
// finds it (kestrovan.cli.dbt.commands).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/common.hpp"

namespace kv::cli::dbt::commands {

inline constexpr std::array<std::string_view, 5> DEFER_ELIGIBLE = {"run", "test", "build",
                                                                   "compile", "snapshot"};
inline constexpr std::array<std::string_view, 3> NOT_TARGET_ELIGIBLE = {"debug", "deps", "init"};

// dbt before 1.5 refuses --target-path ("unrecognized arguments") on every sub-command but these
// and "docs generate"; from 1.5 on every sub-command but those of NOT_TARGET_ELIGIBLE takes it.
inline constexpr std::array<std::string_view, 6> TARGET_ELIGIBLE_BEFORE_1_5 = {
    "run", "compile", "build", "test", "seed", "parse"};

// The sub-commands on which dbt rewrites JSON artifacts of the target directory even when told to
// write none (--no-write-json): each that builds the project's graph writes graph_summary.json,
// "source freshness" sources.json, "docs generate" the catalog (and the manifest when it compiles),
// and "parse" may be asked for its performance record.
inline constexpr std::array<std::string_view, 13> ARTIFACT_WRITERS = {
    "build", "run",  "test", "seed",  "snapshot", "compile", "parse",
    "ls",    "list", "show", "clone", "retry",    "source"};

// How a dbt release reads its command line: dbt 1.3 and 1.4 with argparse, whose options are fixed
// with those releases; from 1.5 on with click, whose options are read from the dbt installed here.
enum class Grammar { argparse_1_3, argparse_1_4, click };

// The dbt sub-command of a command line, as dbt's parser reads the line: the options before it
// (dbt's global options, of which some take a value, as "--log-level debug" or "-t dev") are passed
// over, and so are those between "docs" and its own sub-command. `word` is the sub-command and
// `next_word` the word after it ("generate" of "docs generate"; empty when none follows).
//
// Not `known` where dbt's parser cannot be followed: an option before it that the table of dbt's
// options does not hold (one of a later release, or a mistake that dbt refuses), or whose value
// may be left out. The run is then taken for the worst case: one that may rewrite every artifact,
// "docs generate" included (both words are empty).
struct SubCommand {
    std::string word;
    std::string next_word;
    bool known = true;
};
// Nothing when the line names no sub-command: all its words are options and their values.
std::optional<SubCommand> sub_command_of(py::handle words, Grammar grammar);

bool is_defer_eligible(std::string_view command);
// Whether a run of this sub-command may rewrite an artifact whatever its JSON flag says; "docs"
// only with "generate" (serving the docs writes nothing, and never ends). Any run whose
// sub-command is not known may.
bool writes_artifacts(const SubCommand& command);
// Whether `words` set dbt's on-off flag `name` either way ("--<name>" or "--no-<name>").
bool sets_flag(py::handle words, std::string_view name);
// The folders that the --target-path options among `words` name, in order ("--target-path X" or
// "--target-path=X"; an empty text for one that no word follows).
std::vector<std::string> target_paths_in(py::handle words);
// Whether dbt takes --target-path after this sub-command; `next_word` is the word that follows it
// on the command line (the second word of a two-word sub-command such as "docs generate").
bool is_target_eligible(std::string_view command, std::string_view next_word, bool dbt1_5);

void register_commands(py::module_& m);

}  // namespace kv::cli::dbt::commands
